#include "gui/widgets/markdown_picture.h"

#include <cmath>

#include <QAbstractTextDocumentLayout>
#include <QPainter>
#include <QQuickWindow>
#include <QSGImageNode>
#include <QSGTexture>
#include <QTextDocument>
#include <QTextOption>
#include <QThread>

#include "gui/modules/serial_pool.h"
#include "gui/modules/theme_palette.h"
#include "gui/widgets/markdown_images.h"
#include "gui/widgets/markdown_styler.h"
#include "gui/widgets/markdown_table_grid.h"

namespace tovalin::gui {

MarkdownPictureDrawn draw_markdown_picture(const MarkdownPictureKey& key, const std::optional<std::filesystem::path>& image_root) {
    MarkdownPictureDrawn drawn;
    drawn.key = key;
    if (key.markdown.isEmpty() || key.width <= 0) return drawn;
    const ReadMarkdown read = read_markdown(key.markdown, key.font, image_root, QThread::currentThread());
    if (!read.document) return drawn;
    QTextDocument& document = *read.document;
    // As a text view lays it out: no margin of its own, wrapped between words, `width` wide.
    document.setDocumentMargin(0);
    QTextOption option = document.defaultTextOption();
    option.setWrapMode(QTextOption::WordWrap);
    document.setDefaultTextOption(option);
    document.setTextWidth(key.width);
    const QSizeF size = document.size();
    // As a text view gives it: the width the text takes, which a wide table may take past `width`.
    drawn.content_width = document.idealWidth();
    drawn.height = std::ceil(size.height()) + key.top_padding;
    const qreal ratio = key.device_pixel_ratio > 0 ? key.device_pixel_ratio : 1;
    const qint64 columns = static_cast<qint64>(std::ceil(std::max(size.width(), key.width) * ratio));
    const qint64 rows = static_cast<qint64>(std::ceil(drawn.height * ratio));
    if (columns <= 0 || rows <= 0) return drawn;
    if (columns * rows > kMaxMarkdownPicturePixels) {
        drawn.too_large = true;
        return drawn;
    }
    drawn.image = QImage(static_cast<int>(columns), static_cast<int>(rows), QImage::Format_ARGB32_Premultiplied);
    drawn.image.setDevicePixelRatio(ratio);
    drawn.image.fill(Qt::transparent);
    QPainter painter(&drawn.image);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.translate(0, key.top_padding);
    QAbstractTextDocumentLayout::PaintContext context;
    context.palette.setColor(QPalette::Text, key.color);
    document.documentLayout()->draw(&painter, context);
    // The grid and the quotes' bars over the text, as a view's MarkdownTableGrid draws them.
    QColor grid;
    if (const auto argb = palette_argb("GREY_600")) grid = QColor::fromRgba(*argb);
    for (const QRectF& line : markdown_table_lines(document)) painter.fillRect(line, grid);
    QColor bar;
    if (const auto argb = palette_argb("GREY_500")) bar = QColor::fromRgba(*argb);
    for (const QRectF& rect : markdown_quote_bars(document)) painter.fillRect(rect, bar);
    return drawn;
}

MarkdownPicture::MarkdownPicture(QQuickItem* parent) : QQuickItem(parent) {
    setFlag(ItemHasContents);
    wanted_.color = Qt::black;
    connect(&drawer_, &QFutureWatcherBase::finished, this, &MarkdownPicture::drawn_on_worker);
}

void MarkdownPicture::set_markdown(const QString& markdown) {
    if (markdown == wanted_.markdown) return;
    wanted_.markdown = markdown;
    Q_EMIT markdownChanged();
    request();
}

void MarkdownPicture::set_font(const QFont& font) {
    if (font == wanted_.font) return;
    wanted_.font = font;
    Q_EMIT fontChanged();
    request();
}

void MarkdownPicture::set_color(const QColor& color) {
    if (color == wanted_.color) return;
    wanted_.color = color;
    Q_EMIT colorChanged();
    request();
}

void MarkdownPicture::set_top_padding(qreal padding) {
    if (padding == wanted_.top_padding) return;
    wanted_.top_padding = padding;
    Q_EMIT topPaddingChanged();
    request();
}

void MarkdownPicture::componentComplete() {
    QQuickItem::componentComplete();
    request();
}

void MarkdownPicture::geometryChange(const QRectF& new_geometry, const QRectF& old_geometry) {
    QQuickItem::geometryChange(new_geometry, old_geometry);
    if (new_geometry.width() != old_geometry.width()) request();
}

void MarkdownPicture::itemChange(ItemChange change, const ItemChangeData& value) {
    QQuickItem::itemChange(change, value);
    // A new window may draw at another pixel ratio; an item leaving its window has nothing to draw for.
    if ((change == ItemSceneChange && value.window) || change == ItemDevicePixelRatioHasChanged) request();
}

void MarkdownPicture::request() {
    if (!isComponentComplete()) return;
    wanted_.width = width();
    wanted_.device_pixel_ratio = window() ? window()->effectiveDevicePixelRatio() : 1;
    const Drawn& coming = waiting_ ? waiting_ : shown_;
    if (coming && coming->key == wanted_) return;
    if (drawing_) return;  // drawn_on_worker asks again
    if (!coming || (coming->image.isNull() && !coming->too_large)) {
        // Nothing shown yet: drawn at once, so the item has its height from its first frame.
        waiting_.reset();
        show(std::make_shared<const MarkdownPictureDrawn>(draw_markdown_picture(wanted_, local_image_root())));
        return;
    }
    drawing_ = true;
    run_in(markdown_reader_pool(), drawer_, [key = wanted_, root = local_image_root()]() {
        return std::make_shared<const MarkdownPictureDrawn>(draw_markdown_picture(key, root));
    });
}

void MarkdownPicture::drawn_on_worker() {
    drawing_ = false;
    if (drawer_.future().resultCount() > 0) waiting_ = drawer_.result();
    show_waiting();
    // What changed meanwhile is drawn next, while the window draws this.
    request();
}

void MarkdownPicture::show_waiting() {
    if (!waiting_ || frame_wait_.holding()) return;
    Drawn drawn = std::move(waiting_);
    waiting_.reset();
    show(std::move(drawn));
}

void MarkdownPicture::show(Drawn drawn) {
    shown_ = std::move(drawn);
    setImplicitWidth(shown_->content_width);
    setImplicitHeight(shown_->height);
    texture_stale_ = true;
    update();
    Q_EMIT pictureChanged();
    // Told after the change that made it: the caller may take the Markdown away in its answer.
    if (shown_->too_large) QMetaObject::invokeMethod(this, &MarkdownPicture::tooLarge, Qt::QueuedConnection);
    // The next picture waits for the frame that draws this one.
    if (!shown_->image.isNull()) frame_wait_.hold(window());
}

QSGNode* MarkdownPicture::updatePaintNode(QSGNode* old, UpdatePaintNodeData*) {
    if (!shown_ || shown_->image.isNull()) {
        delete old;
        return nullptr;
    }
    auto* node = static_cast<QSGImageNode*>(old);
    if (!node) {
        node = window()->createImageNode();
        texture_stale_ = true;
    }
    if (texture_stale_ || !node->texture()) {
        // The old texture is let go here, whether or not a node deletes the one it replaces.
        QSGTexture* before = node->texture();
        node->setOwnsTexture(false);
        node->setTexture(window()->createTextureFromImage(shown_->image));
        node->setOwnsTexture(true);
        delete before;
        texture_stale_ = false;
    }
    node->setRect(QRectF(QPointF(0, 0), shown_->image.deviceIndependentSize()));
    return node;
}

}  // namespace tovalin::gui

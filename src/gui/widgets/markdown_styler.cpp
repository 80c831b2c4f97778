#include "gui/widgets/markdown_styler.h"

#include <algorithm>

#include <QCache>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include "gui/modules/theme_palette.h"
#include "gui/widgets/markdown_images.h"

namespace tovalin::gui {

void style_markdown_code(QTextDocument* document) {
    if (!document) return;
    const QColor code_background = QColor::fromRgba(*palette_argb("GREY_900"));
    const QColor inline_code = QColor::fromRgba(*palette_argb("ORANGE_300"));
    QTextCursor cursor(document);
    cursor.beginEditBlock();
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        const QTextBlockFormat format = block.blockFormat();
        if (format.hasProperty(QTextFormat::BlockCodeFence) || format.nonBreakableLines()) {
            QTextBlockFormat code;
            code.setBackground(code_background);
            code.setLeftMargin(8);
            code.setRightMargin(8);
            cursor.setPosition(block.position());
            cursor.mergeBlockFormat(code);
            // Text nodes draw character backgrounds, so the block's lines carry the colour as well.
            QTextCharFormat chars;
            chars.setBackground(code_background);
            cursor.setPosition(block.position() + std::max(block.length() - 1, 0), QTextCursor::KeepAnchor);
            cursor.mergeCharFormat(chars);
            continue;
        }
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            if (!fragment.isValid() || !fragment.charFormat().fontFixedPitch()) continue;
            QTextCharFormat format;
            format.setForeground(inline_code);
            format.setBackground(code_background);
            cursor.setPosition(fragment.position());
            cursor.setPosition(fragment.position() + fragment.length(), QTextCursor::KeepAnchor);
            cursor.mergeCharFormat(format);
        }
    }
    cursor.endEditBlock();
}

namespace {

QString without_remote_images(const QString& markdown) {
    const QByteArray utf8 = markdown.toUtf8();
    const std::string cleaned =
        markdown_without_remote_images(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())),
                                       local_image_root());
    return QString::fromStdString(cleaned);
}

}  // namespace

QString markdown_view_html(const QString& markdown, const QFont& font) {
    if (markdown.isEmpty()) return {};
    // The finished message shows the blocks its streamed bubble has just shown: the last texts
    // made are kept (by size, up to about 4 MB of text).
    thread_local QCache<QString, QString> made(2 * 1024 * 1024);
    const QString key = font.key() + QChar(0x1f) + markdown;
    if (const QString* html = made.object(key)) return *html;
    // A document whose layout was never asked for has none, so the import's many small inserts
    // cost no layout at all; the view lays the result out once.
    QTextDocument document;
    document.setDefaultFont(font);
    document.setMarkdown(without_remote_images(markdown));
    style_markdown_code(&document);
    QString html = document.toHtml();
    made.insert(key, new QString(html), static_cast<qsizetype>(key.size() + html.size()));
    return html;
}

MarkdownStyler::MarkdownStyler(QObject* parent) : QObject(parent) {}

void MarkdownStyler::set_markdown(const QString& markdown) {
    if (markdown == markdown_) return;
    markdown_ = markdown;
    Q_EMIT markdownChanged();
    if (!taken_once_) {
        taken_once_ = true;
        take_markdown();
        return;
    }
    if (take_posted_) return;
    take_posted_ = true;
    // Queued on this object: dropped if the view goes first.
    QMetaObject::invokeMethod(this, &MarkdownStyler::take_markdown, Qt::QueuedConnection);
}

void MarkdownStyler::set_font(const QFont& font) {
    if (font == font_) return;
    font_ = font;
    Q_EMIT fontChanged();
    html_made_ = false;
    Q_EMIT htmlChanged();
}

QString MarkdownStyler::html() {
    if (!html_made_) {
        html_ = markdown_view_html(taken_, font_);
        html_made_ = true;
    }
    return html_;
}

void MarkdownStyler::take_markdown() {
    take_posted_ = false;
    if (taken_ == markdown_) return;
    taken_ = markdown_;
    html_made_ = false;
    Q_EMIT htmlChanged();
}

}  // namespace tovalin::gui

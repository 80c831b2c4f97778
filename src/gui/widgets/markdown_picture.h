#pragma once
// A Markdown table drawn as a picture that is made off the GUI thread.
//
// A text view lays a whole table out again whenever its text changes, and makes new text nodes
// for every cell. While an answer streams, its growing table changes with nearly every piece.
// Each of those layouts, and the frame that drew the new nodes, took most of a frame on the GUI
// thread. This item reads, lays out and paints the table on the Markdown reader's thread, with
// the same formats and grid as a view. The window then draws one picture.
//
// The first picture is made at once, so the item has its height from its first frame; later
// ones are made on the worker. A new picture is taken at most once a frame.
//
//   MarkdownPicture { width: 600; markdown: "| a | b |\n|---|---|\n| 1 | 2 |"
//                     font.pixelSize: 14; color: "white" }

#include <filesystem>
#include <memory>
#include <optional>

#include <QColor>
#include <QFont>
#include <QFutureWatcher>
#include <QImage>
#include <QQuickItem>
#include <QtQml/qqmlregistration.h>

#include "gui/widgets/frame_wait.h"

namespace tovalin::gui {

// What a picture shows, and how: a different key draws again.
struct MarkdownPictureKey {
    QString markdown;
    QFont font;
    QColor color;
    qreal width = 0;
    qreal top_padding = 0;
    qreal device_pixel_ratio = 1;
    bool operator==(const MarkdownPictureKey& other) const = default;
};

// A drawn picture. `image` is null for empty Markdown, and also when the table is too large
// (`too_large`).
struct MarkdownPictureDrawn {
    MarkdownPictureKey key;
    QImage image;
    qreal content_width = 0;  // the laid-out document's width (a wide table can pass `width`)
    qreal height = 0;         // the document's height and the padding above it
    bool too_large = false;
};

// The most pixels a picture holds (32 MB). A larger table is shown as text.
inline constexpr qint64 kMaxMarkdownPicturePixels = 8 * 1024 * 1024;

// Reads `key.markdown` as a Markdown view does (its images under `image_root`), lays it out at
// `key.width` and paints it with the table grid. This runs on any thread.
MarkdownPictureDrawn draw_markdown_picture(const MarkdownPictureKey& key, const std::optional<std::filesystem::path>& image_root);

class MarkdownPicture : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString markdown READ markdown WRITE set_markdown NOTIFY markdownChanged)
    Q_PROPERTY(QFont font READ font WRITE set_font NOTIFY fontChanged)
    Q_PROPERTY(QColor color READ color WRITE set_color NOTIFY colorChanged)
    Q_PROPERTY(qreal topPadding READ top_padding WRITE set_top_padding NOTIFY topPaddingChanged)
    Q_PROPERTY(qreal contentWidth READ content_width NOTIFY pictureChanged)
    // The Markdown the picture shown was drawn from.
    Q_PROPERTY(QString shownMarkdown READ shown_markdown NOTIFY pictureChanged)

public:
    explicit MarkdownPicture(QQuickItem* parent = nullptr);

    QString markdown() const { return wanted_.markdown; }
    void set_markdown(const QString& markdown);
    QFont font() const { return wanted_.font; }
    void set_font(const QFont& font);
    QColor color() const { return wanted_.color; }
    void set_color(const QColor& color);
    qreal top_padding() const { return wanted_.top_padding; }
    void set_top_padding(qreal padding);
    qreal content_width() const { return shown_ ? shown_->content_width : 0; }
    QString shown_markdown() const { return shown_ ? shown_->key.markdown : QString(); }

Q_SIGNALS:
    void markdownChanged();
    void fontChanged();
    void colorChanged();
    void topPaddingChanged();
    void pictureChanged();
    // The table is too large for a picture: the item shows nothing, and the caller shows text.
    void tooLarge();

protected:
    void componentComplete() override;
    void geometryChange(const QRectF& new_geometry, const QRectF& old_geometry) override;
    void itemChange(ItemChange change, const ItemChangeData& value) override;
    QSGNode* updatePaintNode(QSGNode* old, UpdatePaintNodeData* data) override;

private:
    using Drawn = std::shared_ptr<const MarkdownPictureDrawn>;
    // Draws what is wanted, unless it is shown, waiting to be shown, or being drawn.
    void request();
    void drawn_on_worker();
    // Shows `waiting_`, unless the frame that draws the last picture is still to come.
    void show_waiting();
    void show(Drawn drawn);

    MarkdownPictureKey wanted_;
    Drawn shown_;
    Drawn waiting_;  // drawn, not shown yet
    bool drawing_ = false;
    bool texture_stale_ = false;
    QFutureWatcher<Drawn> drawer_;
    // A new picture is taken at most once a frame.
    FrameWait frame_wait_{this, [this] { return waiting_ != nullptr; }, [this] { show_waiting(); }};
};

}  // namespace tovalin::gui

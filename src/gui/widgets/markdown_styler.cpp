#include "gui/widgets/markdown_styler.h"

#include <algorithm>

#include <QQuickTextDocument>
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

MarkdownStyler::MarkdownStyler(QObject* parent) : QObject(parent) {}

QString MarkdownStyler::safe(const QString& markdown) const {
    const QByteArray utf8 = markdown.toUtf8();
    const std::string cleaned =
        markdown_without_remote_images(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())),
                                       local_image_root());
    return QString::fromStdString(cleaned);
}

void MarkdownStyler::style(QQuickTextDocument* document) {
    if (styling_ || !document) return;
    styling_ = true;
    style_markdown_code(document->textDocument());
    styling_ = false;
}

}  // namespace tovalin::gui

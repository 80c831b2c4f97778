/*
 * Answers QML's lookups of colours, icon glyphs, fonts and drawing metrics, and adjusts two
 * application-wide Qt settings, the palette and the cursor flash time. Colours go through
 * palette_argb and glyphs through material_icon_text; a failed lookup warns and returns a visible
 * substitute. The flash time saved by take_over_cursor_blink is shared with cursorBlinkInterval
 * through a file-level variable.
 */
#include "gui/modules/theme.h"

#include <algorithm>

#include <QFontDatabase>
#include <QGuiApplication>
#include <QPalette>
#include <QStyleHints>

#include "gui/modules/material_icons.h"
#include "gui/modules/software_highlights.h"
#include "gui/modules/qt_json.h"
#include "gui/modules/theme_palette.h"

namespace tovalin::gui {

void install_dark_palette() {
    QPalette palette = QGuiApplication::palette();
    // The lookup is dereferenced unchecked, so each name used below must exist in the palette
    // table.
    auto rgba = [](const char* name) { return QColor::fromRgba(*palette_argb(name)); };
    palette.setColor(QPalette::Link, rgba("BLUE_300"));
    palette.setColor(QPalette::LinkVisited, rgba("PURPLE_200"));
    palette.setColor(QPalette::Highlight, rgba("BLUE_400"));
    palette.setColor(QPalette::HighlightedText, rgba("WHITE"));
    QGuiApplication::setPalette(palette);
}

namespace {
// The platform's flash time once taken over; -1 while Qt still blinks.
int g_platform_flash_time = -1;
}  // namespace

void take_over_cursor_blink() {
    // A second run would read back the 0 set below and lose the platform's rate.
    if (g_platform_flash_time >= 0) return;
    QStyleHints* hints = QGuiApplication::styleHints();
    g_platform_flash_time = std::max(0, hints->cursorFlashTime());
    hints->setCursorFlashTime(0);
}

Theme::Theme(QObject* parent) : QObject(parent) {}

QColor Theme::color(const QString& name) const {
    const auto argb = palette_argb(sstr(name));
    if (!argb) {
        qWarning("Theme: unknown palette colour '%s'", qPrintable(name));
        return QColor(0xFF, 0x00, 0xFF);
    }
    // fromRgba keeps the alpha byte, which the plain QColor(QRgb) constructor drops: BLACK12 would
    // turn opaque.
    return QColor::fromRgba(*argb);
}

QColor Theme::withOpacity(const QString& name, double opacity) const {
    QColor c = color(name);
    // Replaces the colour's own alpha instead of multiplying it: BLACK12 at 0.5 is half opaque.
    c.setAlphaF(static_cast<float>(std::clamp(opacity, 0.0, 1.0)));
    return c;
}

QString Theme::icon(const QString& name) const {
    if (name.isEmpty()) return {};  // an entry without an icon
    const std::string glyph = material_icon_text(sstr(name));
    if (glyph.empty()) {
        qWarning("Theme: unknown icon '%s'", qPrintable(name));
        return QStringLiteral("?");
    }
    return qstr(glyph);
}

qreal Theme::hairline() const { return scene_graph_is_software() ? 1.0 : 0.5; }

int Theme::cursorBlinkInterval() const {
    const int flash = g_platform_flash_time >= 0 ? g_platform_flash_time : QGuiApplication::styleHints()->cursorFlashTime();
    return flash > 0 ? flash / 2 : 0;
}

QString Theme::iconFont() const { return QString::fromUtf8(kMaterialIconFamily.data(), kMaterialIconFamily.size()); }

QString Theme::monoFont() const {
    // Resolved once, at the first call; fonts added later are not considered.
    static const QString family = [] {
        const QStringList families = QFontDatabase::families();
        for (const auto& wanted : {QStringLiteral("Consolas"), QStringLiteral("Monaco")}) {
            if (families.contains(wanted)) return wanted;
        }
        return QFontDatabase::systemFont(QFontDatabase::FixedFont).family();
    }();
    return family;
}

}  // namespace tovalin::gui

#pragma once
// Icons of the Material icon font (family "Material Icons", from the system's icon-font package) by
// name. Names are the font's own (check_circle) or the interface's upper-case form (CHECK_CIRCLE);
// the outlined variants the interface names (SETTINGS_OUTLINED, ...) map to the closest glyph the
// font has, since this font carries one style only.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovalin::gui {

inline constexpr std::string_view kMaterialIconFamily = "Material Icons";

// The glyph's code point, or nullopt for a name the table does not hold.
std::optional<char32_t> material_icon_codepoint(std::string_view name);
// The glyph as UTF-8 text ("" for an unknown name).
std::string material_icon_text(std::string_view name);

// Every font name the table holds, with its code point (tests check them against the font's list).
std::vector<std::pair<std::string_view, char32_t>> material_icon_table();

}  // namespace tovalin::gui

/*
 * Turns an icon name into its code point in the Material icon font, or into the UTF-8 text of that
 * glyph. A name is lowercased, passed through the alias table and then searched for in the icon
 * table; the text form builds on the code point lookup. The tables are constant, so calls share no
 * changing state.
 */
#include "gui/modules/material_icons.h"

#include <cctype>

namespace tovalin::gui {
namespace {

struct Icon {
    std::string_view name;
    char32_t codepoint;
};

// Code points as the font's codepoint list gives them.
constexpr Icon kIcons[] = {
    {"account_circle", 0xe853},
    {"add", 0xe145},
    {"arrow_drop_down", 0xe5c5},
    {"arrow_right", 0xe5df},
    {"bug_report", 0xe868},
    {"cancel", 0xe5c9},
    {"bookmark", 0xe866},
    {"bookmark_border", 0xe867},
    {"chat_bubble", 0xe0ca},
    {"chat_bubble_outline", 0xe0cb},
    {"check", 0xe5ca},
    {"check_circle", 0xe86c},
    {"chevron_left", 0xe5cb},
    {"chevron_right", 0xe5cc},
    {"circle", 0xef4a},
    {"clear_all", 0xe0b8},
    {"close", 0xe5cd},
    {"code", 0xe86f},
    {"content_copy", 0xe14d},
    {"data_object", 0xead3},
    {"delete", 0xe872},
    {"delete_outline", 0xe92e},
    {"description", 0xe873},
    {"download", 0xf090},
    {"edit", 0xe3c9},
    {"error", 0xe000},
    {"error_outline", 0xe001},
    {"expand_less", 0xe5ce},
    {"expand_more", 0xe5cf},
    {"extension", 0xe87b},
    {"folder", 0xe2c7},
    {"folder_open", 0xe2c8},
    {"handyman", 0xf10b},
    {"hourglass_empty", 0xe88b},
    {"image", 0xe3f4},
    {"info", 0xe88e},
    {"info_outline", 0xe88f},
    {"insert_drive_file", 0xe24d},
    {"install_desktop", 0xeb71},
    {"javascript", 0xeb7c},
    {"list", 0xe896},
    {"login", 0xea77},
    {"logout", 0xe9ba},
    {"menu", 0xe5d2},
    {"model_training", 0xf0cf},
    {"more_vert", 0xe5d4},
    {"open_in_new", 0xe89e},
    {"person", 0xe7fd},
    {"picture_as_pdf", 0xe415},
    {"radio_button_unchecked", 0xe836},
    {"refresh", 0xe5d5},
    {"restart_alt", 0xf053},
    {"search", 0xe8b6},
    {"send", 0xe163},
    {"settings", 0xe8b8},
    {"shopping_cart", 0xe8cc},
    {"smart_toy", 0xf06c},
    {"stop", 0xe047},
    {"system_update", 0xe62a},
    {"title", 0xe264},
    {"token", 0xea25},
    {"visibility", 0xe8f4},
    {"visibility_off", 0xe8f5},
    {"warning", 0xe002},
    {"warning_amber", 0xf083},
};

// Interface names the font does not have under that name.
constexpr std::pair<std::string_view, std::string_view> kAliases[] = {
    {"account_circle_outlined", "account_circle"},
    {"settings_outlined", "settings"},
    {"shopping_cart_outlined", "shopping_cart"},
    {"circle_outlined", "radio_button_unchecked"},
    {"info_outlined", "info_outline"},
    {"error_outlined", "error_outline"},
    {"warning_outlined", "warning_amber"},
    {"folder_outlined", "folder_open"},
    {"robot", "smart_toy"},
};

// The cast to `unsigned char` matters: `std::tolower` is undefined for a negative `char`, which a
// byte of non-ASCII text can be.
std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

// "SETTINGS_OUTLINED" becomes "settings_outlined", then "settings" by its alias, and yields
// 0xe8b8.
std::optional<char32_t> material_icon_codepoint(std::string_view raw) {
    std::string name = lower(raw);
    // The loop goes on after a match, so an alias whose target is itself a later alias would be
    // followed too. A new target must also stand in `kIcons`, or the alias finds nothing.
    for (const auto& [alias, target] : kAliases) {
        if (alias == name) name = std::string(target);
    }
    for (const auto& icon : kIcons) {
        if (icon.name == name) return icon.codepoint;
    }
    return std::nullopt;
}

std::string material_icon_text(std::string_view name) {
    const auto cp = material_icon_codepoint(name);
    if (!cp) return {};
    // For check_circle (0xE86C) the three bytes are 0xEE, 0xA1 and 0xAC: the top four bits, the
    // middle six and the low six.
    std::string out;
    // Every glyph of the font lies in the Basic Multilingual Plane's private use area: three bytes.
    out += static_cast<char>(0xE0 | (*cp >> 12));
    out += static_cast<char>(0x80 | ((*cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (*cp & 0x3F));
    return out;
}

// The names are views of string literals, so the returned table may outlive the call.
std::vector<std::pair<std::string_view, char32_t>> material_icon_table() {
    std::vector<std::pair<std::string_view, char32_t>> out;
    for (const auto& icon : kIcons) out.emplace_back(icon.name, icon.codepoint);
    return out;
}

}  // namespace tovalin::gui

/*
 * Turns a colour name into a packed ARGB number, or into the hex text of that number. palette_argb
 * does the lookup, first in a constant table and then by computing the BLACK and WHITE names that
 * end in an opacity percentage. palette_hex calls it and only formats the result, so both accept
 * exactly the same names. Nothing here changes after compilation, so calls need no order or setup.
 */
#include "gui/modules/theme_palette.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace tovalin::gui {
namespace {

// The value is packed as 0xAARRGGBB, alpha in the top byte. Names must be written in upper case,
// because the lookup raises only the caller's text and then compares exactly: a lower-case entry
// would never be found.
struct Entry {
    std::string_view name;
    std::uint32_t argb;
};

// The Material Design 2014 palette, 50 to 900, plus each colour's 500 shade under its bare name.
constexpr Entry kPalette[] = {
    {"RED", 0xFFF44336u},
    {"RED_50", 0xFFFFEBEEu},
    {"RED_100", 0xFFFFCDD2u},
    {"RED_200", 0xFFEF9A9Au},
    {"RED_300", 0xFFE57373u},
    {"RED_400", 0xFFEF5350u},
    {"RED_500", 0xFFF44336u},
    {"RED_600", 0xFFE53935u},
    {"RED_700", 0xFFD32F2Fu},
    {"RED_800", 0xFFC62828u},
    {"RED_900", 0xFFB71C1Cu},
    {"PINK", 0xFFE91E63u},
    {"PINK_50", 0xFFFCE4ECu},
    {"PINK_100", 0xFFF8BBD0u},
    {"PINK_200", 0xFFF48FB1u},
    {"PINK_300", 0xFFF06292u},
    {"PINK_400", 0xFFEC407Au},
    {"PINK_500", 0xFFE91E63u},
    {"PINK_600", 0xFFD81B60u},
    {"PINK_700", 0xFFC2185Bu},
    {"PINK_800", 0xFFAD1457u},
    {"PINK_900", 0xFF880E4Fu},
    {"PURPLE", 0xFF9C27B0u},
    {"PURPLE_50", 0xFFF3E5F5u},
    {"PURPLE_100", 0xFFE1BEE7u},
    {"PURPLE_200", 0xFFCE93D8u},
    {"PURPLE_300", 0xFFBA68C8u},
    {"PURPLE_400", 0xFFAB47BCu},
    {"PURPLE_500", 0xFF9C27B0u},
    {"PURPLE_600", 0xFF8E24AAu},
    {"PURPLE_700", 0xFF7B1FA2u},
    {"PURPLE_800", 0xFF6A1B9Au},
    {"PURPLE_900", 0xFF4A148Cu},
    {"INDIGO", 0xFF3F51B5u},
    {"INDIGO_50", 0xFFE8EAF6u},
    {"INDIGO_100", 0xFFC5CAE9u},
    {"INDIGO_200", 0xFF9FA8DAu},
    {"INDIGO_300", 0xFF7986CBu},
    {"INDIGO_400", 0xFF5C6BC0u},
    {"INDIGO_500", 0xFF3F51B5u},
    {"INDIGO_600", 0xFF3949ABu},
    {"INDIGO_700", 0xFF303F9Fu},
    {"INDIGO_800", 0xFF283593u},
    {"INDIGO_900", 0xFF1A237Eu},
    {"BLUE", 0xFF2196F3u},
    {"BLUE_50", 0xFFE3F2FDu},
    {"BLUE_100", 0xFFBBDEFBu},
    {"BLUE_200", 0xFF90CAF9u},
    {"BLUE_300", 0xFF64B5F6u},
    {"BLUE_400", 0xFF42A5F5u},
    {"BLUE_500", 0xFF2196F3u},
    {"BLUE_600", 0xFF1E88E5u},
    {"BLUE_700", 0xFF1976D2u},
    {"BLUE_800", 0xFF1565C0u},
    {"BLUE_900", 0xFF0D47A1u},
    {"LIGHT_BLUE", 0xFF03A9F4u},
    {"LIGHT_BLUE_50", 0xFFE1F5FEu},
    {"LIGHT_BLUE_100", 0xFFB3E5FCu},
    {"LIGHT_BLUE_200", 0xFF81D4FAu},
    {"LIGHT_BLUE_300", 0xFF4FC3F7u},
    {"LIGHT_BLUE_400", 0xFF29B6F6u},
    {"LIGHT_BLUE_500", 0xFF03A9F4u},
    {"LIGHT_BLUE_600", 0xFF039BE5u},
    {"LIGHT_BLUE_700", 0xFF0288D1u},
    {"LIGHT_BLUE_800", 0xFF0277BDu},
    {"LIGHT_BLUE_900", 0xFF01579Bu},
    {"CYAN", 0xFF00BCD4u},
    {"CYAN_50", 0xFFE0F7FAu},
    {"CYAN_100", 0xFFB2EBF2u},
    {"CYAN_200", 0xFF80DEEAu},
    {"CYAN_300", 0xFF4DD0E1u},
    {"CYAN_400", 0xFF26C6DAu},
    {"CYAN_500", 0xFF00BCD4u},
    {"CYAN_600", 0xFF00ACC1u},
    {"CYAN_700", 0xFF0097A7u},
    {"CYAN_800", 0xFF00838Fu},
    {"CYAN_900", 0xFF006064u},
    {"TEAL", 0xFF009688u},
    {"TEAL_50", 0xFFE0F2F1u},
    {"TEAL_100", 0xFFB2DFDBu},
    {"TEAL_200", 0xFF80CBC4u},
    {"TEAL_300", 0xFF4DB6ACu},
    {"TEAL_400", 0xFF26A69Au},
    {"TEAL_500", 0xFF009688u},
    {"TEAL_600", 0xFF00897Bu},
    {"TEAL_700", 0xFF00796Bu},
    {"TEAL_800", 0xFF00695Cu},
    {"TEAL_900", 0xFF004D40u},
    {"GREEN", 0xFF4CAF50u},
    {"GREEN_50", 0xFFE8F5E9u},
    {"GREEN_100", 0xFFC8E6C9u},
    {"GREEN_200", 0xFFA5D6A7u},
    {"GREEN_300", 0xFF81C784u},
    {"GREEN_400", 0xFF66BB6Au},
    {"GREEN_500", 0xFF4CAF50u},
    {"GREEN_600", 0xFF43A047u},
    {"GREEN_700", 0xFF388E3Cu},
    {"GREEN_800", 0xFF2E7D32u},
    {"GREEN_900", 0xFF1B5E20u},
    {"YELLOW", 0xFFFFEB3Bu},
    {"YELLOW_50", 0xFFFFFDE7u},
    {"YELLOW_100", 0xFFFFF9C4u},
    {"YELLOW_200", 0xFFFFF59Du},
    {"YELLOW_300", 0xFFFFF176u},
    {"YELLOW_400", 0xFFFFEE58u},
    {"YELLOW_500", 0xFFFFEB3Bu},
    {"YELLOW_600", 0xFFFDD835u},
    {"YELLOW_700", 0xFFFBC02Du},
    {"YELLOW_800", 0xFFF9A825u},
    {"YELLOW_900", 0xFFF57F17u},
    {"AMBER", 0xFFFFC107u},
    {"AMBER_50", 0xFFFFF8E1u},
    {"AMBER_100", 0xFFFFECB3u},
    {"AMBER_200", 0xFFFFE082u},
    {"AMBER_300", 0xFFFFD54Fu},
    {"AMBER_400", 0xFFFFCA28u},
    {"AMBER_500", 0xFFFFC107u},
    {"AMBER_600", 0xFFFFB300u},
    {"AMBER_700", 0xFFFFA000u},
    {"AMBER_800", 0xFFFF8F00u},
    {"AMBER_900", 0xFFFF6F00u},
    {"ORANGE", 0xFFFF9800u},
    {"ORANGE_50", 0xFFFFF3E0u},
    {"ORANGE_100", 0xFFFFE0B2u},
    {"ORANGE_200", 0xFFFFCC80u},
    {"ORANGE_300", 0xFFFFB74Du},
    {"ORANGE_400", 0xFFFFA726u},
    {"ORANGE_500", 0xFFFF9800u},
    {"ORANGE_600", 0xFFFB8C00u},
    {"ORANGE_700", 0xFFF57C00u},
    {"ORANGE_800", 0xFFEF6C00u},
    {"ORANGE_900", 0xFFE65100u},
    {"DEEP_ORANGE", 0xFFFF5722u},
    {"DEEP_ORANGE_50", 0xFFFBE9E7u},
    {"DEEP_ORANGE_100", 0xFFFFCCBCu},
    {"DEEP_ORANGE_200", 0xFFFFAB91u},
    {"DEEP_ORANGE_300", 0xFFFF8A65u},
    {"DEEP_ORANGE_400", 0xFFFF7043u},
    {"DEEP_ORANGE_500", 0xFFFF5722u},
    {"DEEP_ORANGE_600", 0xFFF4511Eu},
    {"DEEP_ORANGE_700", 0xFFE64A19u},
    {"DEEP_ORANGE_800", 0xFFD84315u},
    {"DEEP_ORANGE_900", 0xFFBF360Cu},
    {"GREY", 0xFF9E9E9Eu},
    {"GREY_50", 0xFFFAFAFAu},
    {"GREY_100", 0xFFF5F5F5u},
    {"GREY_200", 0xFFEEEEEEu},
    {"GREY_300", 0xFFE0E0E0u},
    {"GREY_400", 0xFFBDBDBDu},
    {"GREY_500", 0xFF9E9E9Eu},
    {"GREY_600", 0xFF757575u},
    {"GREY_700", 0xFF616161u},
    {"GREY_800", 0xFF424242u},
    {"GREY_900", 0xFF212121u},
    {"BLUE_GREY", 0xFF607D8Bu},
    {"BLUE_GREY_50", 0xFFECEFF1u},
    {"BLUE_GREY_100", 0xFFCFD8DCu},
    {"BLUE_GREY_200", 0xFFB0BEC5u},
    {"BLUE_GREY_300", 0xFF90A4AEu},
    {"BLUE_GREY_400", 0xFF78909Cu},
    {"BLUE_GREY_500", 0xFF607D8Bu},
    {"BLUE_GREY_600", 0xFF546E7Au},
    {"BLUE_GREY_700", 0xFF455A64u},
    {"BLUE_GREY_800", 0xFF37474Fu},
    {"BLUE_GREY_900", 0xFF263238u},
    {"WHITE", 0xFFFFFFFFu},
    {"BLACK", 0xFF000000u},
    {"TRANSPARENT", 0x00000000u},
};

}  // namespace

// Works on an upper-case copy, so case does not matter: "grey_800" finds GREY_800 and gives
// 0xFF424242. A name that is neither in the table nor a valid percentage form, the empty name
// included, gives nullopt, and the caller decides how to report it.
std::optional<std::uint32_t> palette_argb(std::string_view raw) {
    std::string name(raw);
    // toupper is undefined for negative values other than EOF, which a non-ASCII byte in a signed
    // char would be; hence the cast to unsigned char first.
    for (auto& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The whole name must match, so "RED" does not stop at RED_50. Plain BLACK and WHITE are found
    // here, fully opaque, before the percentage forms are tried.
    for (const auto& e : kPalette) {
        if (e.name == name) return e.argb;
    }
    // BLACK12, WHITE10: the colour at that percentage of opacity.
    for (const auto& [prefix, rgb] : {std::pair<std::string_view, std::uint32_t>{"BLACK", 0x000000u},
                                      std::pair<std::string_view, std::uint32_t>{"WHITE", 0xFFFFFFu}}) {
        // Accepts the prefix followed by one or two digits and nothing else: "BLACK100" is too
        // long and "WHITE_5" has a character that is no digit, so both end as unknown.
        if (name.size() > prefix.size() && name.size() <= prefix.size() + 2 && name.compare(0, prefix.size(), prefix) == 0 &&
            std::all_of(name.begin() + static_cast<long>(prefix.size()), name.end(),
                        [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
            // Cannot throw, since the test above leaves only one or two digits; the percentage is
            // 0 to 99.
            const int percent = std::stoi(name.substr(prefix.size()));
            // Adding 50 before the division rounds to the nearest step. BLACK12: 12 * 255 + 50 =
            // 3110, and 3110 / 100 = 31 (0x1F), so the result is 0x1F000000. WHITE10 gives 26
            // (0x1A), so 0x1AFFFFFF. The largest, 99, gives 252, so alpha always fits its byte.
            const auto alpha = static_cast<std::uint32_t>((percent * 255 + 50) / 100);
            return (alpha << 24) | rgb;
        }
    }
    return std::nullopt;
}

// An unknown name gives an empty string, with no warning. Otherwise the text has six digits for an
// opaque colour and eight for one with transparency, so a caller must not assume a fixed length.
std::string palette_hex(std::string_view name) {
    const auto argb = palette_argb(name);
    if (!argb) return {};
    char buf[16];
    // A full alpha byte is left out and masked off: BLUE_400 (0xFF42A5F5) becomes "#42A5F5".
    if ((*argb >> 24) == 0xFF) {
        std::snprintf(buf, sizeof buf, "#%06X", *argb & 0xFFFFFFu);
    } else {
        // Alpha comes first, as in QColor's #AARRGGBB, while CSS expects it last. BLACK12 becomes
        // "#1F000000"; the padding to eight digits keeps the leading zeros, so TRANSPARENT becomes
        // "#00000000".
        std::snprintf(buf, sizeof buf, "#%08X", *argb);
    }
    return buf;
}

}  // namespace tovalin::gui

#pragma once
// The Material colour palette by the names the interface uses: a colour and a shade ("BLUE_400",
// "GREY_800"), a colour alone for its 500 shade ("ORANGE"), WHITE, BLACK, TRANSPARENT, and black or
// white at a percentage of opacity ("BLACK12" is black at 12 %). Names are case-insensitive.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovalin::gui {

// 0xAARRGGBB, or nullopt for a name the palette does not have (GREY_850, for one).
std::optional<std::uint32_t> palette_argb(std::string_view name);

// "#RRGGBB" for opaque colours, "#AARRGGBB" otherwise (Qt's colour text forms); "" for an unknown name.
std::string palette_hex(std::string_view name);

}  // namespace tovalin::gui

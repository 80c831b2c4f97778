#pragma once
// Turning a fetched page's bytes into UTF-8 text: the charset named by the Content-Type header, else by
// a byte-order mark or the page's own <meta> declaration, else UTF-8 when the bytes are valid UTF-8,
// else windows-1252 (what browsers assume for an undeclared page).

#include <string>
#include <string_view>

namespace tovalin::skill {

// The charset a page declares (lower case), or "" when it declares none.
std::string declared_charset(std::string_view content_type, std::string_view body);

// `bytes` converted from `charset` to UTF-8; undecodable bytes become U+FFFD. An unknown or empty
// charset is read as UTF-8 (with the windows-1252 fallback above).
std::string decode_to_utf8(std::string_view bytes, std::string_view charset);

}  // namespace tovalin::skill

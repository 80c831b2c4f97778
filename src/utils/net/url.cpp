/*
 * Encodes data byte by byte before joining it, so a "&", "=" or "/" inside a value never acts as a
 * separator.
 */
#include "utils/net/url.h"

namespace tovalin::net {

std::string percent_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // Unsigned keeps bytes from 0x80 up positive, so both table indexes stay within 0 to 15: 0xE9
    // gives "%E9".
    for (unsigned char c : text) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

std::string path_segment(std::string_view text) {
    // percent_encode leaves dots alone, so these two whole segments need their own case.
    if (text == ".") return "%2E";
    if (text == "..") return "%2E%2E";
    return percent_encode(text);
}

std::string query_string(const QueryParams& params) {
    std::string out;
    for (const auto& [key, value] : params) {
        // Even an empty key and value write "=", so `out` is empty only before the first pair.
        if (!out.empty()) out.push_back('&');
        out += percent_encode(key);
        out.push_back('=');
        out += percent_encode(value);
    }
    return out;
}

std::string with_query(std::string url, const QueryParams& params) {
    if (params.empty()) return url;
    url.push_back(url.find('?') == std::string::npos ? '?' : '&');
    url += query_string(params);
    return url;
}

}  // namespace tovalin::net

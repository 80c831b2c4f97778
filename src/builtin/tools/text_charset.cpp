/*
 * Finds out which charset a fetched page is in and converts its bytes to UTF-8. declared_charset
 * yields a lower-case name or an empty string, and decode_to_utf8 takes that name: iconv handles
 * the other charsets, while UTF-8 is only checked and repaired. An empty name matters, as it alone
 * opens the way to the windows-1252 guess.
 */
#include "builtin/tools/text_charset.h"

#include <iconv.h>

#include <cerrno>
#include <string>

#include "utils/regex.h"
#include "utils/text.h"

namespace tovalin::skill {

namespace {

// Converts with iconv; false when the charset is unknown to it.
bool iconv_to_utf8(std::string_view bytes, const std::string& charset, std::string& out) {
    iconv_t cd = ::iconv_open("UTF-8", charset.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    out.clear();
    out.reserve(bytes.size() + bytes.size() / 2);
    char* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    std::string buffer(16 * 1024, '\0');
    // Each round converts at most one buffer of output, and iconv moves `in` and `in_left` past
    // what it consumed. UTF-16LE bytes 41 00 42 give `A`, then U+FFFD for the lone last byte.
    while (in_left > 0) {
        char* dst = buffer.data();
        std::size_t dst_left = buffer.size();
        const std::size_t rc = ::iconv(cd, &in, &in_left, &dst, &dst_left);
        out.append(buffer.data(), buffer.size() - dst_left);
        if (rc != static_cast<std::size_t>(-1)) continue;
        // The output buffer was full, not the input bad: go on with an emptied buffer.
        if (errno == E2BIG) continue;
        // An invalid or cut-off sequence: mark it and go on with the next byte.
        out += "\xEF\xBF\xBD";
        ++in;
        --in_left;
        ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    ::iconv_close(cd);
    return true;
}

}  // namespace

std::string declared_charset(std::string_view content_type, std::string_view body) {
    static const utils::Regex header_charset(R"(charset\s*=\s*["']?([A-Za-z0-9_\-:.]+))", utils::kIgnoreCase);
    if (auto m = header_charset.search(content_type)) return utils::ascii_lower(m->str(1));
    if (body.substr(0, 3) == "\xEF\xBB\xBF") return "utf-8";
    if (body.substr(0, 2) == "\xFF\xFE") return "utf-16le";
    if (body.substr(0, 2) == "\xFE\xFF") return "utf-16be";
    // The declaration must stand near the top of the page; only that part is looked at.
    const std::string head = utils::to_valid_utf8(body.substr(0, 4096));
    static const utils::Regex meta_charset(R"(<meta[^>]+charset\s*=\s*["']?\s*([A-Za-z0-9_\-:.]+))",
                                           utils::kIgnoreCase);
    if (auto m = meta_charset.search(head)) return utils::ascii_lower(m->str(1));
    return {};
}

std::string decode_to_utf8(std::string_view bytes, std::string_view charset) {
    const std::string name = utils::ascii_lower(charset);
    std::string out;
    if (!name.empty() && name != "utf-8" && name != "utf8" && iconv_to_utf8(bytes, name, out)) return out;
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
    // A lone byte E9 becomes `é` when no charset was declared, but U+FFFD when the page declared
    // UTF-8 or a name iconv does not know.
    if (name.empty() && !utils::is_valid_utf8(bytes) && iconv_to_utf8(bytes, "WINDOWS-1252", out)) return out;
    return utils::to_valid_utf8(bytes);
}

}  // namespace tovalin::skill

/*
 * Text helpers that rest on one UTF-8 check: sequence_length decides what a valid sequence is, and
 * the code that counts, cuts, decodes and writes JSON strings steps through text with it, taking
 * an invalid byte as one code point of its own. Grapheme cuts first find a code point edge, then
 * ask a per-thread ICU iterator to move it back to a cluster edge. JSON is parsed behind a nesting
 * check and written in Python's style. Stored times are wall-clock values at UTC+8 that carry no
 * zone, so they must pass through to_stored and from_stored to meet the system clock.
 */
#include "utils/text.h"
#include "utils/confusable.h"
#include "utils/digest.h"

#include <array>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/uspoof.h>
#include <unicode/utext.h>


namespace tovalin::utils {

namespace {

// Length of the valid UTF-8 sequence starting at text[i], or 0 when the bytes there are not one.
std::size_t sequence_length(std::string_view text, std::size_t i) {
    // Bytes are compared as unsigned: where char is signed, 0xE2 would be negative and pass the
    // ASCII test below. The caller must give an i inside the text, as the first byte is read
    // without a check.
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = byte(i);
    if (c < 0x80) return 1;
    std::size_t n;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) { n = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { n = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { n = 4; cp = c & 0x07; }
    else return 0;
    // A sequence cut off by the end of the text is invalid, and this test also keeps the loop
    // below from reading past the end.
    if (i + n > text.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not valid UTF-8.
    static constexpr std::uint32_t min_for_length[] = {0, 0, 0x80, 0x800, 0x10000};
    // The table is indexed by the length n. C0 80, for example, decodes to 0 with n = 2, which is
    // below 0x80, so the two bytes are refused.
    if (cp < min_for_length[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

// Byte offset of code point number `index` (or text.size() when the text is shorter).
std::size_t byte_offset(std::string_view text, std::size_t index) {
    std::size_t i = 0;
    while (index > 0 && i < text.size()) {
        const std::size_t n = sequence_length(text, i);
        // An invalid byte moves on by one and still uses up one of the index, which keeps this in
        // step with cp_length.
        i += n == 0 ? 1 : n;
        --index;
    }
    return i;
}

// Decodes without checking: n must be the nonzero result of sequence_length for the same i. For E2
// 82 AC the lead byte leaves 0x2, the next makes it 0x82, and the last makes it 0x20AC.
std::uint32_t decode_at(std::string_view text, std::size_t i, std::size_t n) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (n == 1) return c;
    std::uint32_t cp = c & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    return cp;
}

void append_u_escape(std::string& out, std::uint32_t unit) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(unit));
    out += buf;
}

// Writes one quoted JSON string. The result is valid UTF-8 whatever the input holds, since a byte
// outside a valid sequence comes out as U+FFFD, either escaped or as its three bytes.
void append_json_string(std::string& out, std::string_view raw, bool ensure_ascii) {
    out += '"';
    std::size_t i = 0;
    while (i < raw.size()) {
        std::size_t n = sequence_length(raw, i);
        std::uint32_t cp;
        if (n == 0) {  // invalid byte: written as U+FFFD, as a lossy decode would
            cp = 0xFFFD;
            n = 1;
        } else {
            cp = decode_at(raw, i, n);
        }
        switch (cp) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (cp < 0x20 || (ensure_ascii && cp >= 0x7F)) {
                    if (cp > 0xFFFF) {
                        const std::uint32_t v = cp - 0x10000;
                        append_u_escape(out, 0xD800 + (v >> 10));
                        append_u_escape(out, 0xDC00 + (v & 0x3FF));
                    } else {
                        append_u_escape(out, cp);
                    }
                } else if (sequence_length(raw, i) == 0) {
                    // The length is asked again because cp alone cannot tell an invalid byte from
                    // a real U+FFFD in the input; the real one has length 3 and is copied below.
                    out += "\xEF\xBF\xBD";
                } else {
                    out.append(raw.substr(i, n));
                }
        }
        i += n;
    }
    out += '"';
}

// A float as Python's repr writes it: shortest round-trip digits, fixed notation while the decimal
// point falls within 16 places, otherwise d.ddde+XX.
void append_python_float(std::string& out, double v) {
    // JSON has no spelling for these values; the words are the ones Python's json module writes.
    // They must be handled first, because the code below relies on finding an 'e' in the digits.
    if (std::isnan(v)) { out += "NaN"; return; }
    if (std::isinf(v)) { out += v < 0 ? "-Infinity" : "Infinity"; return; }
    char buf[64];
    // Without a precision, to_chars gives the fewest digits that read back as the same double, so
    // 123.45 arrives as 1.2345e+02.
    const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    bool negative = false;
    if (!sci.empty() && sci.front() == '-') { negative = true; sci.remove_prefix(1); }
    const auto e_pos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_pos)) if (c != '.') digits += c;
    int exponent = 0;
    // from_chars accepts a minus sign but not a plus, so a '+' after the 'e' is stepped over
    // first.
    std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    // For 123.45 the digits are 12345 and the exponent is 2, so the point stands after 3 digits.
    const int decpt = exponent + 1;  // position of the decimal point relative to the digits

    if (negative) out += '-';
    // The limits are those of Python's repr: 0.0001 has decpt -3 and stays fixed, while 0.00001
    // has -4 and becomes 1e-05. At the upper end 1e16 has decpt 17 and is written 1e+16.
    if (decpt > -4 && decpt <= 16) {
        // For 0.0001 this writes "0.", then three zeros, then the digit 1.
        if (decpt <= 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-decpt), '0');
            out += digits;
        } else if (static_cast<std::size_t>(decpt) >= digits.size()) {
            out += digits;
            out.append(static_cast<std::size_t>(decpt) - digits.size(), '0');
            // A whole number keeps ".0", so it reads back as a float and not as an integer: 100.0
            // has the single digit 1 and decpt 3, which gives two more zeros and then the ending.
            out += ".0";
        } else {
            out += digits.substr(0, static_cast<std::size_t>(decpt));
            out += '.';
            out += digits.substr(static_cast<std::size_t>(decpt));
        }
    } else {
        out += digits[0];
        if (digits.size() > 1) {
            out += '.';
            out += digits.substr(1);
        }
        char exp_buf[16];
        // The exponent has at least two digits, as in Python, so 1e-5 becomes 1e-05.
        std::snprintf(exp_buf, sizeof exp_buf, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
        out += exp_buf;
    }
}

// Writes a value by calling itself for each member, with depth counting the containers around it.
// An indent of 0 still puts every member on its own line, only without leading spaces; a negative
// indent puts everything on one line.
template <typename Json>
void dump_value(std::string& out, const Json& v, const JsonTextOptions& opt, int depth) {
    const bool pretty = opt.indent >= 0;
    const auto newline = [&](int level) {
        out += '\n';
        out.append(static_cast<std::size_t>(opt.indent * level), ' ');
    };
    switch (v.type()) {
        case nlohmann::json::value_t::object: {
            // An empty container is written closed up even when indenting, where the general path
            // would put a line break between the brackets.
            if (v.empty()) { out += "{}"; return; }
            out += '{';
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                // When indenting, the line break follows the comma directly, so no space is left
                // at the end of the line; on one line the separator is a comma and a space,
                // Python's default.
                if (!first) out += pretty ? "," : ", ";
                first = false;
                if (pretty) newline(depth + 1);
                append_json_string(out, it.key(), opt.ensure_ascii);
                out += ": ";
                dump_value(out, it.value(), opt, depth + 1);
            }
            if (pretty) newline(depth);
            out += '}';
            return;
        }
        case nlohmann::json::value_t::array: {
            if (v.empty()) { out += "[]"; return; }
            out += '[';
            bool first = true;
            for (const auto& item : v) {
                if (!first) out += pretty ? "," : ", ";
                first = false;
                if (pretty) newline(depth + 1);
                dump_value(out, item, opt, depth + 1);
            }
            if (pretty) newline(depth);
            out += ']';
            return;
        }
        case nlohmann::json::value_t::string:
            append_json_string(out, v.template get_ref<const std::string&>(), opt.ensure_ascii);
            return;
        case nlohmann::json::value_t::boolean: out += v.template get<bool>() ? "true" : "false"; return;
        case nlohmann::json::value_t::number_integer: out += std::to_string(v.template get<std::int64_t>()); return;
        case nlohmann::json::value_t::number_unsigned: out += std::to_string(v.template get<std::uint64_t>()); return;
        case nlohmann::json::value_t::number_float: append_python_float(out, v.template get<double>()); return;
        case nlohmann::json::value_t::binary:  // never produced by our code; written like Python would fail to
        case nlohmann::json::value_t::discarded:
        case nlohmann::json::value_t::null: out += "null"; return;
    }
}

// The fixed offset of stored times from UTC. Both conversions use it, so changing it would shift
// the meaning of every value already stored.
constexpr auto kUtc8 = std::chrono::hours(8);

}  // namespace

// Counts code points, not clusters: "e" followed by a combining accent counts as 2, and each
// invalid byte counts as 1.
std::size_t cp_length(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++count) {
        const std::size_t n = sequence_length(text, i);
        i += n == 0 ? 1 : n;
    }
    return count;
}

std::string cp_cut(std::string_view text, std::size_t max_chars) {
    return std::string(text.substr(0, byte_offset(text, max_chars)));
}

// A start past the end gives an empty string. The count is measured on what is left after start,
// so the second walk does not go over the skipped part again.
std::string cp_substr(std::string_view text, std::size_t start, std::size_t count) {
    const std::size_t begin = byte_offset(text, start);
    const std::string_view rest = text.substr(begin);
    if (count == std::string_view::npos) return std::string(rest);
    return std::string(rest.substr(0, byte_offset(rest, count)));
}

std::string exception_text(std::exception_ptr error) noexcept {
    // Rethrowing a null exception_ptr is undefined behaviour, so no error is answered with an
    // empty text here.
    if (!error) return {};
    try {
        // The inner handlers build strings, which can itself throw. The outer try catches that, as
        // an exception leaving a noexcept function would end the program.
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            return e.what();
        } catch (...) {
            return "unknown error";
        }
    } catch (...) {
        return {};  // the text itself could not be allocated
    }
}

// The suffix comes on top of max_chars: "abcdef" cut to 3 with "..." gives "abc...", six code
// points. grapheme_truncate, by contrast, makes room for the suffix within its limit.
std::string cp_truncate(std::string_view text, std::size_t max_chars, std::string_view suffix) {
    const std::size_t cut = byte_offset(text, max_chars);
    if (cut >= text.size()) return std::string(text);
    std::string out(text.substr(0, cut));
    out += suffix;
    return out;
}

namespace {

// One character break iterator per thread, pointed at each text in turn (opening one loads its rules).
class CharacterBreaks {
public:
    CharacterBreaks() {
        UErrorCode status = U_ZERO_ERROR;
        iterator_ = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
        // A failed open leaves the object usable but empty: over then returns null on each call,
        // and the destructor has nothing to close.
        if (U_FAILURE(status)) iterator_ = nullptr;
    }
    ~CharacterBreaks() {
        if (iterator_) ubrk_close(iterator_);
    }
    // The object owns the ICU iterator, and a copy would close it a second time.
    CharacterBreaks(const CharacterBreaks&) = delete;
    CharacterBreaks& operator=(const CharacterBreaks&) = delete;

    // The iterator over `text`, or null when none can be had (no break rules, a text past the
    // iterator's 32-bit offsets): callers then cut between code points. Valid until the next call.
    UBreakIterator* over(std::string_view text) {
        // The offsets handed to and from the iterator are 32-bit, so a longer text could not be
        // addressed.
        if (!iterator_ || text.size() > static_cast<std::size_t>(INT32_MAX)) return nullptr;
        UErrorCode status = U_ZERO_ERROR;
        UText utext = UTEXT_INITIALIZER;
        // The text is read in place, not copied, so its bytes must stay alive and unchanged while
        // the iterator is in use. Offsets are therefore byte offsets in the UTF-8 text, which the
        // callers rely on.
        utext_openUTF8(&utext, text.data(), static_cast<std::int64_t>(text.size()), &status);
        ubrk_setUText(iterator_, &utext, &status);  // keeps a shallow copy of its own
        utext_close(&utext);
        return U_SUCCESS(status) ? iterator_ : nullptr;
    }

private:
    UBreakIterator* iterator_ = nullptr;
};

UBreakIterator* character_breaks(std::string_view text) {
    // Each thread has its own iterator, since pointing it at a text changes its state; no lock is
    // needed. A second call on the same thread points the same iterator at another text.
    thread_local CharacterBreaks breaks;
    return breaks.over(text);
}

// The start of the code point that byte `at` belongs to (an invalid byte is one of its own).
std::size_t code_point_start(std::string_view text, std::size_t at) {
    // A sequence has at most four bytes, so its lead byte lies no more than three back. In "a"
    // followed by E2 82 AC, offset 3 passes the continuation byte at 2 and finds the lead at 1.
    for (std::size_t back = 1; back <= 3 && back <= at; ++back) {
        const std::size_t start = at - back;
        const auto c = static_cast<unsigned char>(text[start]);
        if ((c & 0xC0) != 0x80) {
            const std::size_t n = sequence_length(text, start);
            // The lead byte counts only if its sequence reaches as far as at. With n = 3 and back
            // = 2 it does; a complete sequence that ends just before at has n equal to back and
            // leaves at as it is.
            return n > back ? start : at;
        }
    }
    return at;
}

}  // namespace

// Gives the length in the unit that limits are stated in: bytes as they are, or code points
// counted by cp_length.
std::size_t text_length(std::string_view text, TextUnit unit) {
    return unit == TextUnit::utf8_bytes ? text.size() : cp_length(text);
}

bool is_grapheme_boundary(std::string_view text, std::size_t at) {
    // The start and the end of the text are boundaries and offsets past the end are not; an empty
    // text has its one boundary at 0.
    if (at == 0 || at >= text.size()) return at == 0 || at == text.size();
    // An offset inside a code point is refused before ICU is asked, so code points stay whole even
    // when there is no iterator and the answer below is simply true.
    if (code_point_start(text, at) != at) return false;
    UBreakIterator* breaks = character_breaks(text);
    return !breaks || ubrk_isBoundary(breaks, static_cast<std::int32_t>(at)) != 0;
}

// Returns a byte offset whatever the unit of the limit. With a nonzero limit and a text that is
// not empty the result is at least 1, so a caller that takes off one head after another moves
// forward each time.
std::size_t grapheme_head(std::string_view text, std::size_t limit, TextUnit unit) {
    if (limit == 0 || text.empty()) return 0;
    // The furthest end within the limit that does not split a code point.
    std::size_t end;
    if (unit == TextUnit::utf8_bytes) {
        if (limit >= text.size()) return text.size();
        end = code_point_start(text, limit);
    } else {
        end = byte_offset(text, limit);
        if (end >= text.size()) return text.size();
    }
    // This arises only with a byte limit. A limit of 2 on E2 82 AC falls inside the first code
    // point, and the result is 3, more than the limit, because half a code point would be invalid
    // UTF-8.
    if (end == 0) {  // a first code point longer than the limit: taken whole
        const std::size_t n = sequence_length(text, 0);
        return n == 0 ? 1 : n;
    }
    UBreakIterator* breaks = character_breaks(text);
    if (!breaks) return end;
    const auto at = static_cast<std::int32_t>(end);
    if (ubrk_isBoundary(breaks, at)) return end;
    // Steps back to the last cluster edge before the cut. For "a", "e", a combining acute (CC 81)
    // and "b" with a limit of 2 bytes, offset 2 would part the accent from its letter, so the
    // result is 1.
    const std::int32_t before = ubrk_preceding(breaks, at);
    // A first cluster longer than the limit is the one case where a cut falls inside a cluster.
    return before == UBRK_DONE || before <= 0 ? end : static_cast<std::size_t>(before);
}

// A text within the limit comes back unchanged and without the suffix.
std::string grapheme_truncate(std::string_view text, std::size_t limit, std::string_view suffix, TextUnit unit) {
    if (text_length(text, unit) <= limit) return std::string(text);
    const std::size_t suffix_length = text_length(suffix, unit);
    // When the suffix alone is longer than the limit it is dropped, and the whole limit goes to
    // the text.
    if (suffix_length > limit) return std::string(text.substr(0, grapheme_head(text, limit, unit)));
    // With a limit of 10 and a suffix of length 3, the text gets 7. A suffix exactly as long as
    // the limit leaves 0 for the text, so only the suffix is returned.
    std::string out(text.substr(0, grapheme_head(text, limit - suffix_length, unit)));
    out += suffix;
    return out;
}

bool is_valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        // Runs of ASCII, the bulk of most texts, are passed eight bytes at a time.
        while (i + 8 <= text.size()) {
            std::uint64_t word;
            // memcpy reads the eight bytes without asking for alignment. The mask tests the top
            // bit of each byte, so the machine's byte order makes no difference.
            std::memcpy(&word, text.data() + i, 8);
            if (word & 0x8080808080808080ULL) break;
            i += 8;
        }
        // The run of ASCII may have ended exactly at the end of the text, where sequence_length
        // would read past it.
        if (i >= text.size()) break;
        const std::size_t n = sequence_length(text, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

// Each invalid byte gets its own U+FFFD, so a cut-off E2 82 becomes two marks. A mark takes three
// bytes, so the result can be longer than the input.
std::string to_valid_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = sequence_length(text, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
    return out;
}

// Gives one element for each code point as cp_length counts them, so an index into the result is a
// code point number in the text.
std::u32string utf8_to_u32(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = sequence_length(text, i);
        if (n == 0) {
            out.push_back(U'\uFFFD');
            ++i;
        } else {
            out.push_back(static_cast<char32_t>(decode_at(text, i, n)));
            i += n;
        }
    }
    return out;
}

void append_utf8(std::string& out, char32_t cp) {
    // Surrogates and values past U+10FFFF have no valid UTF-8 form; replacing them first means
    // that what is appended passes sequence_length.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = U'\uFFFD';
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        // U+20AC comes here: 0x20AC >> 12 is 2, which gives E2, and the next two groups of six
        // bits give 82 and AC.
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string utf8_from_u32(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char32_t cp : text) append_utf8(out, cp);
    return out;
}

// Object keys are written in the order the value holds them, here and in the overload below;
// nlohmann::json holds its keys sorted.
std::string json_dumps(const ordered_json& value, JsonTextOptions options) {
    std::string out;
    dump_value(out, value, options, 0);
    return out;
}

std::string json_dumps(const nlohmann::json& value, JsonTextOptions options) {
    std::string out;
    dump_value(out, value, options, 0);
    return out;
}

namespace {

// Offset of the bracket that opens deeper than `max_depth`, or npos when none does.
std::size_t first_too_deep(std::string_view text, std::size_t max_depth) {
    std::size_t depth = 0;
    // Brackets inside strings are not nesting, so strings are followed along with their backslash
    // escapes; otherwise an escaped quote would seem to end the string.
    bool in_string = false, escaped = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '{' || c == '[') {
            // The depth is raised before it is compared, so max_depth levels are allowed: with a
            // maximum of 2, "[[[" returns offset 2.
            if (++depth > max_depth) return i;
        } else if ((c == '}' || c == ']') && depth > 0) {
            // A closing bracket without an opener leaves the depth at 0 instead of wrapping the
            // unsigned count. Whether brackets match in kind is left to the parser.
            --depth;
        }
    }
    return std::string_view::npos;
}


// Measures the nesting before the parser builds anything. dump_value calls itself once for each
// level, so this bound also limits the stack needed to write a parsed value back.
template <typename Json>
Json parse_or_throw(std::string_view text) {
    if (const auto at = first_too_deep(text, kMaxJsonDepth); at != std::string_view::npos) {
        // The library's own exception type is thrown, so callers handle excess depth and bad
        // syntax in the same way. The position is at + 1 because the library counts bytes from 1.
        throw nlohmann::json::parse_error::create(101, at + 1, "JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels", nullptr);
    }
    return Json::parse(text.begin(), text.end());
}

template <typename Json>
std::optional<Json> parse_or_nullopt(std::string_view text, std::string* error) {
    try {
        return parse_or_throw<Json>(text);
    } catch (const nlohmann::json::exception& e) {
        if (error) *error = e.what();
        return std::nullopt;
    }
}

// Collects the texts of message content: a string is one text, and an array gives its strings and
// its objects of type "text". Other parts are skipped, and content that is neither a string nor an
// array gives an empty list.
template <typename Json>
std::vector<std::string> part_texts(const Json& content) {
    std::vector<std::string> out;
    if (content.is_string()) {
        out.push_back(content.template get<std::string>());
        return out;
    }
    if (!content.is_array()) return out;
    for (const auto& part : content) {
        if (part.is_string()) {
            out.push_back(part.template get<std::string>());
            continue;
        }
        if (!part.is_object()) continue;
        const auto type = part.find("type");
        if (type == part.end() || !type->is_string() || type->template get_ref<const std::string&>() != "text") continue;
        const auto text = part.find("text");
        // A text part whose "text" is missing or not a string still adds an empty entry, which
        // shows up as an extra separator when the entries are joined.
        out.push_back(text != part.end() && text->is_string() ? text->template get<std::string>() : std::string());
    }
    return out;
}

// Unlike part_texts, this gives exactly one entry for each item of an array and does not look at
// "type". An object without "text" gives an empty entry, and a number or a nested array is written
// out as JSON.
template <typename Json>
std::vector<std::string> every_part_text(const Json& content) {
    if (!content.is_array()) return part_texts(content);
    std::vector<std::string> out;
    for (const auto& part : content) {
        if (part.is_string()) {
            out.push_back(part.template get<std::string>());
        } else if (part.is_object()) {
            const auto text = part.find("text");
            if (text == part.end() || text->is_null()) out.emplace_back();
            else if (text->is_string()) out.push_back(text->template get<std::string>());
            else out.push_back(json_dumps(*text));
        } else {
            out.push_back(json_dumps(part));
        }
    }
    return out;
}

// Compares plain characters, so the answer does not depend on the locale and a byte of a
// multi-byte sequence is not taken for a space.
bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Changes only A to Z; bytes of multi-byte sequences keep their values, so UTF-8 text stays valid
// after lowering.
char lower_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool json_depth_within(std::string_view text, std::size_t max_depth) {
    return first_too_deep(text, max_depth) == std::string_view::npos;
}

std::optional<ordered_json> json_parse(std::string_view text, std::string* error) {
    return parse_or_nullopt<ordered_json>(text, error);
}

std::optional<nlohmann::json> json_parse_unordered(std::string_view text, std::string* error) {
    return parse_or_nullopt<nlohmann::json>(text, error);
}

ordered_json json_parse_or_throw(std::string_view text) { return parse_or_throw<ordered_json>(text); }

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = lower_char(c);
    return out;
}

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (auto& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

// Ignores case for ASCII letters only; accented letters that differ in case are unequal, as their
// bytes are compared unchanged.
bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower_char(a[i]) != lower_char(b[i])) return false;
    }
    return true;
}

// Returns a view into the caller's text, which must outlive it. A text of nothing but spaces gives
// an empty view.
std::string_view trim(std::string_view text) {
    while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
    return text;
}

namespace {

// White space as Python's str.isspace() sees it.
bool is_py_space(std::uint32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

// Strips from both ends by whole code points and stops at the first invalid byte. For U+3000, "hi"
// and a space (E3 80 80 68 69 20), begin becomes 3 and end becomes 5, leaving "hi".
std::string_view py_strip_view(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const std::size_t n = sequence_length(text, begin);
        if (n == 0 || !is_py_space(decode_at(text, begin, n))) break;
        begin += n;
    }
    std::size_t end = text.size();
    while (end > begin) {
        const std::size_t start = code_point_start(text, end - 1);
        const std::size_t n = sequence_length(text, start);
        // The sequence found must end exactly at end. Otherwise the last byte is a stray one, and
        // stripping stops there.
        if (n == 0 || start + n != end || !is_py_space(decode_at(text, start, n))) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::string py_strip(std::string_view text) {
    // A text with an invalid byte anywhere is returned whole, not even stripped at a good end;
    // py_strip_view itself does strip such a text as far as it can.
    if (!is_valid_utf8(text)) return std::string(text);
    return std::string(py_strip_view(text));
}

// Empty parts are kept: "a..b" gives "a", "" and "b", "a." gives "a" and "", and an empty path
// gives one empty part.
std::vector<std::string> split_dotted(std::string_view key_path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const auto dot = key_path.find('.', start);
        if (dot == std::string_view::npos) {
            parts.emplace_back(key_path.substr(start));
            return parts;
        }
        parts.emplace_back(key_path.substr(start, dot - start));
        start = dot + 1;
    }
}

std::string without_url_credentials(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    for (std::size_t scheme_end = text.find("://"); scheme_end != std::string_view::npos;
         scheme_end = text.find("://", scheme_end + 3)) {
        const std::size_t authority = scheme_end + 3;
        std::size_t end = authority;
        while (end < text.size() && std::string_view("/?#\"' \t\r\n<>").find(text[end]) == std::string_view::npos) ++end;
        // The last '@' before the end of the authority is the one that counts, so a password that
        // holds an '@' itself is removed whole.
        const std::size_t at = text.substr(authority, end - authority).rfind('@');
        if (at == std::string_view::npos) continue;
        // Copies everything since the last removal, including the "://", and moves the mark past
        // the '@'. Addresses without an '@' are skipped above and go out with the next piece
        // copied.
        out.append(text.substr(copied, authority - copied));
        copied = authority + at + 1;
    }
    out.append(text.substr(copied));
    return out;
}

std::vector<std::string> content_part_texts(const ordered_json& content) { return part_texts(content); }
std::vector<std::string> content_part_texts(const nlohmann::json& content) { return part_texts(content); }

// Entries that are empty are joined as well, so the choice of parts also affects how many
// separators appear.
std::string content_text(const ordered_json& content, std::string_view separator, ContentParts parts) {
    return join(parts == ContentParts::text_only ? part_texts(content) : every_part_text(content), separator);
}

std::string content_text(const nlohmann::json& content, std::string_view separator, ContentParts parts) {
    return join(parts == ContentParts::text_only ? part_texts(content) : every_part_text(content), separator);
}

// Fills "{name}" marks, while doubled braces stand for single ones: "{a} {{b}}" with a = 1 gives
// "1 {b}". A value that was put in is not searched for marks again.
std::string format_named(std::string_view templ, const std::map<std::string, std::string, std::less<>>& values,
                         bool keep_missing) {
    std::string out;
    out.reserve(templ.size());
    for (std::size_t i = 0; i < templ.size();) {
        const char c = templ[i];
        // Doubled braces must be tested before the single one, or "{{" would be read as the start
        // of a name.
        if (c == '{' && i + 1 < templ.size() && templ[i + 1] == '{') { out += '{'; i += 2; continue; }
        if (c == '}' && i + 1 < templ.size() && templ[i + 1] == '}') { out += '}'; i += 2; continue; }
        if (c == '{') {
            const auto close = templ.find('}', i + 1);
            if (close == std::string_view::npos) throw FormatError("unmatched '{' in format text");
            const std::string_view name = templ.substr(i + 1, close - i - 1);
            if (const auto it = values.find(name); it != values.end()) {
                out += it->second;
            } else if (keep_missing) {
                // Keeps the mark with its braces, so a later pass can still fill it.
                out.append(templ.substr(i, close - i + 1));
            } else {
                throw FormatError("no value for placeholder '" + std::string(name) + "'");
            }
            i = close + 1;
            continue;
        }
        // A single '}' that closes nothing is copied as it is, whereas a '{' without a '}' after
        // it throws.
        out += c;
        ++i;
    }
    return out;
}

StoredTime to_stored(std::chrono::system_clock::time_point utc) {
    // The clock may tick finer than a microsecond; the rest is cut off, so from_stored may not
    // give back the very same time point. Midnight UTC is stored as 08:00.
    const auto us = std::chrono::time_point_cast<std::chrono::microseconds>(utc) + kUtc8;
    return StoredTime(us.time_since_epoch());
}

std::chrono::system_clock::time_point from_stored(StoredTime t) {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(t.time_since_epoch() - kUtc8));
}

StoredTime now_stored() { return to_stored(std::chrono::system_clock::now()); }

namespace {

struct Parts {
    int year;
    unsigned month, day, hour, minute, second;
    long long micro;
};

Parts split(std::chrono::microseconds since_epoch) {
    using namespace std::chrono;
    // floor rounds down also before 1970, so the rest of the day is not negative: -1 microsecond
    // becomes 1969-12-31 with 23:59:59.999999 left, where a plain cast would pick 1970-01-01.
    const auto day_start = floor<days>(since_epoch);
    const year_month_day ymd{sys_days(day_start)};
    const auto rest = since_epoch - day_start;
    const auto h = duration_cast<hours>(rest);
    const auto m = duration_cast<minutes>(rest - h);
    const auto s = duration_cast<seconds>(rest - h - m);
    const auto us = rest - h - m - s;
    return {int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()), unsigned(h.count()),
            unsigned(m.count()), unsigned(s.count()), static_cast<long long>(us.count())};
}

std::string format_parts(const Parts& p, char sep, bool always_fraction) {
    char buf[40];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02u%c%02u:%02u:%02u", p.year, p.month, p.day, sep, p.hour,
                          p.minute, p.second);
    // The fraction is written over the terminating zero, at the length the first call returned.
    // Without always_fraction a zero fraction is left out, as Python's isoformat does.
    if (always_fraction || p.micro != 0) std::snprintf(buf + n, sizeof buf - n, ".%06lld", p.micro);
    return buf;
}

}  // namespace

// The fraction is always there, so for four-digit years the text is 26 characters long and sorts
// in the order of time.
std::string format_stored(StoredTime t) { return format_parts(split(t.time_since_epoch()), ' ', true); }

std::string isoformat_stored(StoredTime t) { return format_parts(split(t.time_since_epoch()), 'T', false); }

// Reads both forms written above, with ' ' or 'T' and with or without a fraction. It applies no
// zone shift, and text such as "+00:00" at the end is refused.
std::optional<StoredTime> parse_stored(std::string_view text) {
    using namespace std::chrono;
    int y = 0;
    unsigned mo = 0, d = 0, h = 0, mi = 0, s = 0;
    // A field of plain digits is read inline (a long history reads two times a row); anything else
    // (a sign) goes through from_chars as ever.
    const auto number = [&](std::size_t pos, std::size_t len, auto& out) {
        if (pos + len > text.size()) return false;
        // Six digits at most keep the value below a million, so the sum cannot overflow.
        if (len <= 6) {
            unsigned value = 0;
            std::size_t k = 0;
            for (; k < len; ++k) {
                // A character below '0' wraps round to a large unsigned number, so the single test
                // against 9 refuses characters on both sides of the digits.
                const unsigned digit = static_cast<unsigned char>(text[pos + k]) - '0';
                if (digit > 9) break;
                value = value * 10 + digit;
            }
            if (k == len) {
                out = static_cast<std::remove_reference_t<decltype(out)>>(value);
                return true;
            }
        }
        const auto r = std::from_chars(text.data() + pos, text.data() + pos + len, out);
        return r.ec == std::errc{} && r.ptr == text.data() + pos + len;
    };
    // The length is tested first, because the separators are then read at fixed places up to
    // offset 16.
    if (text.size() < 19 || text[4] != '-' || text[7] != '-' || (text[10] != ' ' && text[10] != 'T') ||
        text[13] != ':' || text[16] != ':')
        return std::nullopt;
    if (!number(0, 4, y) || !number(5, 2, mo) || !number(8, 2, d) || !number(11, 2, h) || !number(14, 2, mi) ||
        !number(17, 2, s))
        return std::nullopt;
    long long micro = 0;
    if (text.size() > 19) {
        // One to six digits may follow the point: 26 characters are the 19 of the date and time,
        // the point and six digits. A point with nothing after it is refused.
        if (text[19] != '.' || text.size() == 20 || text.size() > 26) return std::nullopt;
        const std::string_view frac = text.substr(20);
        if (!number(20, frac.size(), micro)) return std::nullopt;
        // The digits are a decimal fraction, so ".12" reads as 12 and is multiplied by ten four
        // times to give 120000 microseconds.
        for (std::size_t k = frac.size(); k < 6; ++k) micro *= 10;
    }
    const year_month_day ymd{year(y), month(mo), day(d)};
    // The fields were only read as numbers so far; ok() refuses dates such as 30 February, and a
    // leap second written as 60 is refused too.
    if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;
    const auto since = sys_days(ymd).time_since_epoch() + hours(h) + minutes(mi) + seconds(s) + microseconds(micro);
    return StoredTime(duration_cast<microseconds>(since));
}

// Formats the time as UTC without the eight-hour shift of stored times, and says so with the
// offset at the end.
std::string iso8601_utc(std::chrono::system_clock::time_point t) {
    const auto us = std::chrono::time_point_cast<std::chrono::microseconds>(t);
    return format_parts(split(us.time_since_epoch()), 'T', false) + "+00:00";
}

std::string iso8601_utc_now() { return iso8601_utc(std::chrono::system_clock::now()); }

std::string uuid4() {
    std::array<unsigned char, 16> b{};
    secure_random_bytes(b.data(), b.size());
    // Sets the version and variant bits of a random UUID. The first digit of the third group is
    // then 4, and the first digit of the fourth is 8, 9, a or b; the other 122 bits stay random.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < b.size(); ++i) {
        // The hyphens fall before bytes 4, 6, 8 and 10, which makes groups of 8, 4, 4, 4 and 12
        // digits: 32 digits and 4 hyphens fill the 36 reserved characters.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += hex[b[i] >> 4];
        out += hex[b[i] & 0x0F];
    }
    return out;
}

// The separator goes only between parts, so an empty list gives an empty string and a single part
// comes back alone.
std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += separator;
        out += parts[i];
    }
    return out;
}

// ---- look-alike texts ------------------------------------------------------------------------------

namespace {

// One checker for the process: made once, then only read, which ICU allows from any thread.
const USpoofChecker* spoof_checker() {
    // The language makes the first call of a local static's initializer run once, even with
    // several threads. A failed open is remembered as null and not tried again.
    static const USpoofChecker* checker = [] {
        UErrorCode status = U_ZERO_ERROR;
        USpoofChecker* made = uspoof_open(&status);
        if (U_FAILURE(status)) {
            if (made) uspoof_close(made);
            return static_cast<USpoofChecker*>(nullptr);
        }
        return made;
    }();
    return checker;
}

}  // namespace

// Gives a form meant for comparing, not for showing: two texts that look alike have the same
// skeleton. Invisible characters, such as a zero-width space, are taken out first so that they
// cannot make two texts differ.
std::string confusable_skeleton(std::string_view text) {
    std::string shown;
    for (const char32_t c : utf8_to_u32(text))
        if (!u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_DEFAULT_IGNORABLE_CODE_POINT)) append_utf8(shown, c);
    const USpoofChecker* checker = spoof_checker();
    // The size bound keeps the buffer length of twice the size plus 16 within the 32-bit lengths
    // ICU takes. Without a checker the text is returned with only its invisible characters
    // removed.
    if (!checker || shown.size() > static_cast<std::size_t>(INT32_MAX / 8)) return shown;
    std::string out(shown.size() * 2 + 16, '\0');
    for (int tries = 0; tries < 2; ++tries) {
        UErrorCode status = U_ZERO_ERROR;
        const int32_t length = uspoof_getSkeletonUTF8(checker, 0, shown.data(), static_cast<int32_t>(shown.size()), out.data(),
                                                      static_cast<int32_t>(out.size()), &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            // On overflow ICU reports the length it needs, so the second try has room for the
            // skeleton and its terminating zero.
            out.assign(static_cast<std::size_t>(length) + 1, '\0');
            continue;
        }
        if (U_FAILURE(status)) return shown;
        out.resize(static_cast<std::size_t>(length));
        return out;
    }
    return shown;
}

}  // namespace tovalin::utils

/*
 * Fills named values into a text by Python's str.format and % rules, and renders JSON values as
 * Python's str and repr would. py_format and py_percent scan the text from left to right, copy
 * literal characters and pass each field to format_value or percent_one. Those build a body, where
 * numbers are formatted as magnitudes and signed_body puts the sign in front, and use pad to bring
 * it to its width. A bad text or missing value throws PyFormatError with a Python exception name,
 * and the output built so far is dropped. Widths and text precisions count code points, not bytes.
 */
#include "gui/i18n/py_format.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <optional>
#include <vector>

#include "utils/regex.h"
#include "utils/text.h"

namespace tovalin::gui {
namespace {

// Python's str.isprintable() for one code point: other (C*) and separator (Z*) categories are not
// printable, except the ASCII space.
bool is_printable(char32_t cp) {
    if (cp == U' ') return true;
    // ASCII is settled by comparisons, so only code points from 0x7F up ever reach the regular
    // expression, which is compiled once and kept.
    if (cp < 0x20 || cp == 0x7F) return false;
    if (cp < 0x7F) return true;
    static const utils::Regex non_printable(R"([\p{C}\p{Z}])");
    std::string one;
    utils::append_utf8(one, cp);
    return !non_printable.match(one).has_value();
}

std::string hex(unsigned long value, int width) {
    char buf[16];
    // The width is a minimum padded with zeros: 7 at width 2 gives "07". Callers pass at most 8,
    // for a full code point, which fits the buffer with its terminator.
    std::snprintf(buf, sizeof buf, "%0*lx", width, value);
    return buf;
}

std::string repr_text(std::string_view s) {
    const bool has_single = s.find('\'') != std::string_view::npos;
    const bool has_double = s.find('"') != std::string_view::npos;
    // Double quotes are chosen only when the text holds a single quote and no double one, so it's
    // is shown as "it's". With both kinds present, single quotes are used and the inner single
    // ones get a backslash.
    const char quote = has_single && !has_double ? '"' : '\'';
    std::string out(1, quote);
    // Bytes that are not UTF-8 show as U+FFFD, as a lossy decode would show them.
    for (const char32_t cp : utils::utf8_to_u32(s)) {
        // The quote, backslash, tab and line-break tests must come before the general ones;
        // otherwise a tab would come out as \x09 instead of \t.
        if (cp == static_cast<char32_t>(quote) || cp == U'\\') {
            out += '\\';
            out += static_cast<char>(cp);
        } else if (cp == U'\t') {
            out += "\\t";
        } else if (cp == U'\n') {
            out += "\\n";
        } else if (cp == U'\r') {
            out += "\\r";
        } else if (is_printable(cp)) {
            utils::append_utf8(out, cp);
        } else if (cp < 0x100) {
            out += "\\x" + hex(cp, 2);
        } else if (cp < 0x10000) {
            out += "\\u" + hex(cp, 4);
        } else {
            out += "\\U" + hex(cp, 8);
        }
    }
    out += quote;
    return out;
}

std::string float_str(double v) {
    // These values have no JSON number form, so they are spelled out before the JSON writer is
    // asked.
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    return utils::json_dumps(ordered_json(v));  // json.dumps writes floats with float.__repr__
}

std::size_t cp_count(std::string_view s) { return utils::cp_length(s); }

// ---- shared padding -----------------------------------------------------------------------------------

std::string pad(std::string body, std::size_t width, char align, const std::string& fill) {
    // A body already at or over the width comes back whole; padding never shortens it.
    const std::size_t len = cp_count(body);
    if (len >= width) return body;
    const std::size_t n = width - len;
    auto rep = [&](std::size_t k) {
        std::string r;
        // The fill is a string because one fill character may take several bytes, yet it counts as
        // one position.
        for (std::size_t i = 0; i < k; ++i) r += fill;
        return r;
    };
    switch (align) {
        case '<': return body + rep(n);
        // An odd remainder goes to the right: three missing positions become one before the body
        // and two after it.
        case '^': return rep(n / 2) + body + rep(n - n / 2);
        case '=': {
            // The fill goes between sign and digits, so "-5" at width 4 with fill "0" becomes
            // "-005" rather than "00-5".
            std::size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
            return body.substr(0, sign) + rep(n) + body.substr(sign);
        }
        default: return rep(n) + body;
    }
}

std::string group_thousands(const std::string& digits, char sep) {
    std::string out;
    const std::size_t n = digits.size();
    for (std::size_t i = 0; i < n; ++i) {
        // A separator goes in wherever the digits still to come are a multiple of three. For
        // "1234567" that is before index 1, with six left, and index 4, with three left, giving
        // "1,234,567". The input must be bare digits, so callers keep sign and fraction out.
        if (i > 0 && (n - i) % 3 == 0) out += sep;
        out += digits[i];
    }
    return out;
}

std::string c_format(char type, int precision, double v) {
    // The format is built from a fixed conversion letter only; the caller's text never reaches printf.
    char fmt[16];
    std::snprintf(fmt, sizeof fmt, "%%.%d%c", precision, type);
    // The first call only measures. The string then gets one extra byte for the terminator that
    // snprintf writes, and the resize cuts it off again.
    const int n = std::snprintf(nullptr, 0, fmt, v);
    if (n <= 0) return {};
    std::string out(static_cast<std::size_t>(n) + 1, '\0');
    std::snprintf(out.data(), out.size(), fmt, v);
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Widths and precisions beyond this are refused rather than filled: a stray digit run in a text must
// not ask for gigabytes of padding.
constexpr std::size_t kMaxField = 100000;

// Moves i past the digits and answers 0 when there are none, so callers compare i before and after
// to tell "no number" from a written 0.
std::size_t read_number(std::string_view s, std::size_t& i) {
    std::size_t n = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        n = n * 10 + static_cast<std::size_t>(s[i++] - '0');
        // Checked after each digit, so n cannot overflow however long the run is: 100000 passes
        // and 100001 throws.
        if (n > kMaxField) throw PyFormatError("ValueError", "Too many decimal digits in format string");
    }
    return n;
}

// Booleans count as numbers, as in Python, where True acts as 1 and False as 0.
bool is_number(const ordered_json& v) { return v.is_number() || v.is_boolean(); }
double as_double(const ordered_json& v) { return v.is_boolean() ? (v.get<bool>() ? 1.0 : 0.0) : v.get<double>(); }
long long as_int(const ordered_json& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    // Fractions are dropped toward zero: 3.9 gives 3 and -3.9 gives -3.
    if (v.is_number_float()) return static_cast<long long>(std::trunc(v.get<double>()));
    return v.get<long long>();
}
bool is_integral(const ordered_json& v) { return v.is_boolean() || v.is_number_integer(); }

// ---- str.format ----------------------------------------------------------------------------------------

struct Spec {
    std::string fill = " ";
    // Zero means that no alignment was written; format_value then puts text to the left and
    // numbers to the right.
    char align = 0;
    char sign = '-';
    bool alternate = false;
    bool zero = false;
    std::optional<std::size_t> width;
    char grouping = 0;
    std::optional<int> precision;
    char type = 0;
};

// Reads the parts in their fixed order, each optional: fill and alignment, sign, #, 0, width,
// grouping, precision, type. "*^+10,.2f" gives fill *, centred, sign +, width 10, grouping by
// commas, precision 2 and type f. A part out of order is left over at the end and throws.
Spec parse_spec(std::string_view s) {
    Spec spec;
    std::size_t i = 0;
    auto is_align = [](char c) { return c == '<' || c == '>' || c == '^' || c == '='; };
    if (!s.empty()) {
        // Counts the UTF-8 continuation bytes after the first one, so a fill character of several
        // bytes is taken whole.
        std::size_t first_len = 1;
        while (first_len < s.size() && (static_cast<unsigned char>(s[first_len]) & 0xC0) == 0x80) ++first_len;
        // Fill plus alignment is tried before alignment alone, so "<<5" means fill < aligned left,
        // while "<5" has no fill and aligns left at width 5.
        if (first_len < s.size() && is_align(s[first_len])) {
            spec.fill = std::string(s.substr(0, first_len));
            spec.align = s[first_len];
            i = first_len + 1;
        } else if (is_align(s[0])) {
            spec.align = s[0];
            i = 1;
        }
    }
    if (i < s.size() && (s[i] == '+' || s[i] == '-' || s[i] == ' ')) spec.sign = s[i++];
    if (i < s.size() && s[i] == '#') { spec.alternate = true; ++i; }
    // A leading zero is a flag and not part of the width: "05" sets the flag and a width of 5.
    if (i < s.size() && s[i] == '0') { spec.zero = true; ++i; }
    const std::size_t width_start = i;
    const std::size_t w = read_number(s, i);
    if (i > width_start) spec.width = w;
    if (i < s.size() && (s[i] == ',' || s[i] == '_')) spec.grouping = s[i++];
    if (i < s.size() && s[i] == '.') {
        ++i;
        const std::size_t precision_start = i;
        const std::size_t p = read_number(s, i);
        if (i == precision_start) throw PyFormatError("ValueError", "Format specifier missing precision");
        spec.precision = static_cast<int>(p);
    }
    // Whatever character stands here is accepted as the type; format_value decides whether it
    // suits the value.
    if (i < s.size()) spec.type = s[i++];
    if (i < s.size()) throw PyFormatError("ValueError", "Invalid format specifier");
    return spec;
}

// Only whether negative_flag is below zero matters. With the default sign '-', a number that is
// not negative gets no mark at all.
std::string signed_body(double negative_flag, const std::string& digits, char sign) {
    if (negative_flag < 0) return "-" + digits;
    if (sign == '+') return "+" + digits;
    if (sign == ' ') return " " + digits;
    return digits;
}

std::string format_value(const ordered_json& v, std::string_view spec_text) {
    // Lists, objects and null can be shown only through this exit; with any written spec they
    // reach the TypeError at the end.
    if (spec_text.empty()) return py_str(v);
    const Spec spec = parse_spec(spec_text);
    char align = spec.align;
    std::string fill = spec.fill;
    // The zero flag is shorthand for filling with zeros after the sign, so -7 with "05" becomes
    // "-0007". A written alignment wins, and then the flag has no effect.
    if (spec.zero && !spec.align) { fill = "0"; align = '='; }
    const std::size_t width = spec.width.value_or(0);

    if (v.is_string()) {
        if (spec.type != 0 && spec.type != 's') {
            throw PyFormatError("ValueError", std::string("Unknown format code '") + spec.type +
                                                  "' for object of type 'str'");
        }
        if (spec.sign != '-') throw PyFormatError("ValueError", "Sign not allowed in string format specifier");
        if (align == '=') throw PyFormatError("ValueError", "'=' alignment not allowed in string format specifier");
        std::string body = v.get<std::string>();
        // The cut comes before the padding, so "abcd" with "6.2" becomes "ab" followed by four
        // spaces.
        if (spec.precision) body = utils::cp_cut(body, static_cast<std::size_t>(*spec.precision));
        return pad(body, width, align ? align : '<', fill);
    }
    if (is_number(v)) {
        char type = spec.type;
        std::string body;
        // Integers stay in this branch for no type, d, n and the base conversions, while the
        // floating types send them to the next one. A float with d fits neither and throws.
        if (is_integral(v) && (type == 0 || type == 'd' || type == 'n' || type == 'x' || type == 'X' ||
                               type == 'o' || type == 'b')) {
            if (spec.precision) throw PyFormatError("ValueError", "Precision not allowed in integer format specifier");
            const long long n = as_int(v);
            // Negating in unsigned arithmetic gives the smallest long long its correct magnitude,
            // where a signed negation would overflow.
            const unsigned long long mag = n < 0 ? 0ULL - static_cast<unsigned long long>(n) : n;
            std::string digits;
            if (type == 'x' || type == 'X' || type == 'o' || type == 'b') {
                const int base = type == 'o' ? 8 : type == 'b' ? 2 : 16;
                unsigned long long m = mag;
                // Digits come out lowest first and are inserted at the front: 10 in base 2 yields
                // 0, 1, 0, 1 and reads "1010". The body runs at least once, so zero gives "0"
                // rather than an empty string.
                do {
                    digits.insert(digits.begin(), "0123456789abcdef"[m % base]);
                    m /= base;
                } while (m);
                if (type == 'X') for (auto& c : digits) c = static_cast<char>(std::toupper(c));
                // The prefix goes on before the sign is added, so -255 with "#x" becomes "-0xff".
                if (spec.alternate) digits = std::string("0") + (type == 'o' ? 'o' : type == 'b' ? 'b' : type) + digits;
            } else {
                digits = std::to_string(mag);
                if (spec.grouping) digits = group_thousands(digits, spec.grouping);
            }
            body = signed_body(n < 0 ? -1 : 1, digits, spec.sign);
        } else if (type == 0 || type == 'f' || type == 'F' || type == 'e' || type == 'E' || type == 'g' ||
                   type == 'G' || type == '%') {
            if (is_integral(v) && type == 0) {
                body = py_str(v);
            } else {
                const double d = as_double(v);
                const double mag = std::fabs(d);
                std::string digits;
                // With neither type nor precision a float keeps its shortest repr form. A
                // precision alone selects the g conversion, so 3.14159 with ".3" gives "3.14".
                if (type == 0 && !spec.precision) {
                    digits = float_str(mag);
                } else if (type == '%') {
                    // The value is scaled before rounding, so 0.256 with ".1%" gives "25.6%".
                    digits = c_format('f', spec.precision.value_or(6), mag * 100) + "%";
                } else {
                    const char t = type == 0 ? 'g' : type;
                    digits = c_format(t, spec.precision.value_or(6), mag);
                }
                if (spec.grouping) {
                    // Only the leading digits are grouped; the rest, from the point or exponent
                    // on, is put back as it was. 1234.5 with ",.2f" is split into "1234" and ".50"
                    // and becomes "1,234.50". For "inf" the leading part is empty and nothing
                    // changes.
                    const auto dot = digits.find_first_not_of("0123456789");
                    digits = group_thousands(digits.substr(0, dot), spec.grouping) +
                             (dot == std::string::npos ? "" : digits.substr(dot));
                }
                // The sign comes from the sign bit and not from a comparison, so negative zero
                // keeps its minus.
                body = signed_body(std::signbit(d) ? -1 : 1, digits, spec.sign);
            }
        } else {
            throw PyFormatError("ValueError", std::string("Unknown format code '") + type + "' for object of type '" +
                                                  py_type_name(v) + "'");
        }
        return pad(body, width, align ? align : '>', fill);
    }
    // Lists, objects and None only take an empty format in Python.
    throw PyFormatError("TypeError", "unsupported format string passed to " + py_type_name(v) + ".__format__");
}

// ---- % formatting -----------------------------------------------------------------------------------

std::string percent_one(const ordered_json& v, char conv, const std::string& flags, std::optional<std::size_t> width,
                        std::optional<int> precision) {
    const bool left = flags.find('-') != std::string::npos;
    // The - flag cancels 0, since zeros added on the right would change the number shown.
    const bool zero = flags.find('0') != std::string::npos && !left;
    const char sign = flags.find('+') != std::string::npos ? '+' : flags.find(' ') != std::string::npos ? ' ' : '-';
    std::string body;
    // Set by the number conversions alone, so the 0 flag pads them with zeros while "%05s" is
    // padded with spaces.
    bool numeric = false;
    switch (conv) {
        case 's': body = py_str(v); break;
        case 'r':
        case 'a': body = py_repr(v); break;
        case 'd':
        case 'i':
        case 'u': {
            if (!is_number(v)) {
                throw PyFormatError("TypeError", std::string("%") + conv + " format: a real number is required, not " +
                                                     py_type_name(v));
            }
            // %d takes floats too and drops the fraction, so 3.9 prints as 3; the base conversions
            // below insist on an integer or a boolean.
            const long long n = as_int(v);
            const unsigned long long mag = n < 0 ? 0ULL - static_cast<unsigned long long>(n) : n;
            std::string digits = std::to_string(mag);
            // For integers the precision is a least number of digits, not counting the sign:
            // "%.3d" gives "005" for 5 and "-005" for -5.
            if (precision && digits.size() < static_cast<std::size_t>(*precision)) {
                digits.insert(0, static_cast<std::size_t>(*precision) - digits.size(), '0');
            }
            body = signed_body(n < 0 ? -1 : 1, digits, sign);
            numeric = true;
            break;
        }
        case 'x':
        case 'X':
        case 'o': {
            if (!is_integral(v)) {
                throw PyFormatError("TypeError", std::string("%") + conv + " format: an integer is required, not " +
                                                     py_type_name(v));
            }
            const long long n = as_int(v);
            unsigned long long m = n < 0 ? 0ULL - static_cast<unsigned long long>(n) : n;
            const int base = conv == 'o' ? 8 : 16;
            std::string digits;
            do {
                digits.insert(digits.begin(), "0123456789abcdef"[m % base]);
                m /= base;
            } while (m);
            if (conv == 'X') for (auto& c : digits) c = static_cast<char>(std::toupper(c));
            if (flags.find('#') != std::string::npos) digits = std::string("0") + conv + digits;
            body = signed_body(n < 0 ? -1 : 1, digits, sign);
            numeric = true;
            break;
        }
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G': {
            if (!is_number(v)) {
                throw PyFormatError("TypeError", std::string("must be real number, not ") + py_type_name(v));
            }
            const double d = as_double(v);
            body = signed_body(std::signbit(d) ? -1 : 1,
                               c_format(conv, precision.value_or(6), std::fabs(d)), sign);
            numeric = true;
            break;
        }
        case 'c': {
            // Accepts a text of exactly one code point, whatever its byte length, or an integer
            // within the Unicode range, which is written as that character.
            if (v.is_string() && cp_count(v.get_ref<const std::string&>()) == 1) {
                body = v.get<std::string>();
            } else if (is_integral(v) && as_int(v) >= 0 && as_int(v) <= 0x10FFFF) {
                utils::append_utf8(body, static_cast<char32_t>(as_int(v)));
            } else {
                throw PyFormatError("TypeError", "%c requires int or char");
            }
            break;
        }
        // Not reached from py_percent, which refuses a letter without a case here. A conversion
        // added to this switch must also be added to the letter list there.
        default: break;
    }
    // For text conversions the precision is a greatest length in code points, applied before
    // padding.
    if ((conv == 's' || conv == 'r' || conv == 'a') && precision) {
        body = utils::cp_cut(body, static_cast<std::size_t>(*precision));
    }
    const std::size_t w = width.value_or(0);
    if (left) return pad(body, w, '<', " ");
    if (zero && numeric) return pad(body, w, '=', "0");
    return pad(body, w, '>', " ");
}

}  // namespace

std::string py_strip(std::string_view text) { return utils::py_strip(text); }

// Goes by emptiness for text, lists and objects, so the text "0" is true and an empty list is
// false. NaN differs from zero and so counts as true.
bool py_truthy(const ordered_json& v) {
    switch (v.type()) {
        case ordered_json::value_t::null: return false;
        case ordered_json::value_t::boolean: return v.get<bool>();
        case ordered_json::value_t::number_integer: return v.get<long long>() != 0;
        case ordered_json::value_t::number_unsigned: return v.get<unsigned long long>() != 0;
        case ordered_json::value_t::number_float: return v.get<double>() != 0.0;
        case ordered_json::value_t::string: return !v.get_ref<const std::string&>().empty();
        case ordered_json::value_t::array:
        case ordered_json::value_t::object: return !v.empty();
        default: return false;
    }
}

std::string py_type_name(const ordered_json& v) {
    if (v.is_string()) return "str";
    if (v.is_boolean()) return "bool";
    if (v.is_number_integer()) return "int";
    if (v.is_number_float()) return "float";
    if (v.is_null()) return "NoneType";
    if (v.is_array()) return "list";
    return "dict";
}

std::string py_str(const ordered_json& v) {
    if (v.is_string()) return v.get<std::string>();
    // Only a top-level string appears bare. Strings inside a list or object go through py_repr and
    // keep their quotes, so a list holding a shows as ['a'].
    return py_repr(v);
}

std::string py_repr(const ordered_json& v) {
    switch (v.type()) {
        case ordered_json::value_t::string: return repr_text(v.get_ref<const std::string&>());
        case ordered_json::value_t::boolean: return v.get<bool>() ? "True" : "False";
        case ordered_json::value_t::null: return "None";
        case ordered_json::value_t::number_integer: return std::to_string(v.get<long long>());
        // Kept apart from the signed case so that values above the signed 64-bit maximum print
        // correctly.
        case ordered_json::value_t::number_unsigned: return std::to_string(v.get<unsigned long long>());
        case ordered_json::value_t::number_float: return float_str(v.get<double>());
        case ordered_json::value_t::array: {
            std::string out = "[";
            bool first = true;
            for (const auto& item : v) {
                if (!first) out += ", ";
                first = false;
                out += py_repr(item);
            }
            return out + "]";
        }
        case ordered_json::value_t::object: {
            std::string out = "{";
            bool first = true;
            // ordered_json keeps insertion order, so entries appear in the order they were added,
            // as in a Python dict.
            for (const auto& [key, item] : v.items()) {
                if (!first) out += ", ";
                first = false;
                out += repr_text(key) + ": " + py_repr(item);
            }
            return out + "}";
        }
        default: return "None";
    }
}

std::string py_format(std::string_view text, const ordered_json& values) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (c == '}') {
            // A doubled brace stands for one literal brace. A closing brace met here is outside
            // any field, so a lone one is an error.
            if (i + 1 < text.size() && text[i + 1] == '}') { out += '}'; i += 2; continue; }
            throw PyFormatError("ValueError", "Single '}' encountered in format string");
        }
        if (c != '{') { out += c; ++i; continue; }
        if (i + 1 < text.size() && text[i + 1] == '{') { out += '{'; i += 2; continue; }
        if (i + 1 >= text.size()) throw PyFormatError("ValueError", "Single '{' encountered in format string");
        // The field runs to the brace that closes it; braces inside a format spec nest.
        std::size_t j = i + 1;
        int depth = 1;
        // Stops at the brace that brings the depth back to zero. In "{x:{w}}" the inner pair goes
        // up to 2 and down to 1, so the field is "x:{w}".
        while (j < text.size()) {
            if (text[j] == '{') ++depth;
            else if (text[j] == '}' && --depth == 0) break;
            ++j;
        }
        if (j >= text.size()) throw PyFormatError("ValueError", "expected '}' before end of string");
        const std::string_view field = text.substr(i + 1, j - i - 1);
        // Moved on before the field is taken apart, so the next round starts after the closing
        // brace.
        i = j + 1;

        // The first ! or : ends the name. In "price!r:>10" that is index 5, the conversion is r,
        // and the spec starts three characters later as ">10".
        std::size_t name_end = field.find_first_of("!:");
        const std::string_view name_part = field.substr(0, name_end);
        char conversion = 0;
        std::string_view spec;
        if (name_end != std::string_view::npos && field[name_end] == '!') {
            if (name_end + 1 >= field.size()) {
                throw PyFormatError("ValueError", "end of string while looking for conversion specifier");
            }
            conversion = field[name_end + 1];
            if (name_end + 2 < field.size() && field[name_end + 2] != ':') {
                throw PyFormatError("ValueError", "expected ':' after conversion specifier");
            }
            if (name_end + 2 < field.size()) spec = field.substr(name_end + 3);
        } else if (name_end != std::string_view::npos) {
            spec = field.substr(name_end + 1);
        }
        const std::size_t attr = name_part.find_first_of(".[");
        const std::string_view name = name_part.substr(0, attr);
        // Values are passed by name only, so an empty or numbered field has nothing to refer to
        // and is reported as an index out of range.
        if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) {
            const std::string index = name.empty() ? "0" : std::string(name);
            throw PyFormatError("IndexError", "Replacement index " + index + " out of range for positional args tuple");
        }
        const auto it = values.is_object() ? values.find(std::string(name)) : values.end();
        if (!values.is_object() || it == values.end()) throw PyFormatError("KeyError", repr_text(name));
        // The base name is looked up first, so "{user.name}" is a KeyError when user is missing
        // and an AttributeError when it is there.
        if (attr != std::string_view::npos) {
            throw PyFormatError("AttributeError", "'" + py_type_name(*it) + "' object has no attribute or item " +
                                                      std::string(name_part.substr(attr)));
        }
        if (spec.find('{') != std::string_view::npos) spec = {};  // nested specs are not used by our texts
        // Works on a copy because a conversion replaces the value with text. From then on the spec
        // follows the rules for strings: a number with !s is aligned to the left by default.
        ordered_json value = *it;
        if (conversion == 'r' || conversion == 'a') {
            value = py_repr(value);
        } else if (conversion == 's') {
            value = py_str(value);
        } else if (conversion != 0) {
            throw PyFormatError("ValueError", std::string("Unknown conversion specifier ") + conversion);
        }
        out += format_value(value, spec);
    }
    return out;
}

std::string py_percent(std::string_view text, const ordered_json& values) {
    std::string out;
    out.reserve(text.size());
    bool first_conversion = true;
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] != '%') { out += text[i++]; continue; }
        ++i;
        std::optional<ordered_json> arg;
        if (i < text.size() && text[i] == '(') {
            int depth = 1;
            std::size_t j = i + 1;
            while (j < text.size() && depth > 0) {
                if (text[j] == '(') ++depth;
                else if (text[j] == ')') --depth;
                // j stays on the closing parenthesis instead of passing it, so reaching the end of
                // the text means the key was never closed. Nested parentheses belong to the key.
                if (depth > 0) ++j;
            }
            if (j >= text.size()) throw PyFormatError("ValueError", "incomplete format key");
            const std::string key(text.substr(i + 1, j - i - 1));
            const auto it = values.is_object() ? values.find(key) : values.end();
            if (!values.is_object() || it == values.end()) throw PyFormatError("KeyError", repr_text(key));
            arg = *it;
            i = j + 1;
        }
        std::string flags;
        while (i < text.size() && std::string_view("-+ #0").find(text[i]) != std::string_view::npos) flags += text[i++];
        std::optional<std::size_t> width;
        if (i < text.size() && text[i] == '*') throw PyFormatError("TypeError", "* wants int");
        const std::size_t width_start = i;
        const std::size_t w = read_number(text, i);
        if (i > width_start) width = w;
        std::optional<int> precision;
        if (i < text.size() && text[i] == '.') {
            ++i;
            if (i < text.size() && text[i] == '*') throw PyFormatError("TypeError", "* wants int");
            // A point without digits means precision 0 here, unlike in a str.format spec, where it
            // is an error.
            precision = static_cast<int>(read_number(text, i));
        }
        while (i < text.size() && (text[i] == 'h' || text[i] == 'l' || text[i] == 'L')) ++i;
        if (i >= text.size()) throw PyFormatError("ValueError", "incomplete format");
        const char conv = text[i];
        // A literal percent sign uses no argument and leaves first_conversion alone, so a "%s"
        // without a key may still follow it.
        if (conv == '%') {
            out += '%';
            ++i;
            continue;
        }
        if (std::string_view("sradiuoxXeEfFgGc").find(conv) == std::string_view::npos) {
            std::size_t index = 0;
            // Counts the bytes that start a character, so the position reported is in characters
            // and not in bytes.
            for (std::size_t k = 0; k < i; ++k) index += (static_cast<unsigned char>(text[k]) & 0xC0) != 0x80;
            char hexbuf[8];
            std::snprintf(hexbuf, sizeof hexbuf, "%x", static_cast<unsigned char>(conv));
            throw PyFormatError("ValueError", std::string("unsupported format character '") + conv + "' (0x" + hexbuf +
                                                  ") at index " + std::to_string(index));
        }
        if (!arg) {
            // Without a key the mapping itself is the one positional argument, usable once and only first.
            if (!first_conversion) throw PyFormatError("TypeError", "not enough arguments for format string");
            // A first "%s" without a key therefore prints the whole object. After any earlier
            // conversion, with or without a key, it throws instead.
            arg = values;
        }
        first_conversion = false;
        out += percent_one(*arg, conv, flags, width, precision);
        ++i;
    }
    return out;
}

}  // namespace tovalin::gui

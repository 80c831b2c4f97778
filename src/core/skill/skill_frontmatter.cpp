/*
 * Cuts a leading dash-fenced YAML block off a text, turns YAML into ordered JSON, and writes such
 * JSON back as block-style YAML. Reading runs through YAML::Load into YamlConverter, which walks
 * the node tree and hands plain scalars to resolve_plain. Writing runs through emit_map, where
 * scalar picks plain or double-quoted form. The two directions are tied together: needs_quotes
 * asks resolve_plain what a plain text would read back as, so changing the accepted number or
 * keyword forms also changes what the writer quotes.
 */
#include "core/skill/skill_frontmatter.h"

#include <yaml-cpp/yaml.h>

#include "utils/regex.h"
#include "utils/text.h"

namespace tovalin::skill {

namespace {

// Both limits are checked in YamlConverter::convert with a strict greater-than: node 20000 and
// depth 64 still pass, and the root counts as depth 0.
constexpr std::size_t kMaxNodes = 20000;
constexpr int kMaxYamlDepth = 64;

// At least three dashes must start the line, and only blanks may follow, so "-----" is a fence
// while "--- x" and an indented "---" are not. Accepting '\r' makes files with CRLF line ends
// work, since lines are cut at '\n' alone.
bool is_dash_line(std::string_view line) {
    std::size_t n = 0;
    while (n < line.size() && line[n] == '-') ++n;
    if (n < 3) return false;
    for (std::size_t i = n; i < line.size(); ++i)
        if (line[i] != ' ' && line[i] != '\t' && line[i] != '\r') return false;
    return true;
}

// Plain-scalar resolution of a YAML 1.1 reader: null, booleans (yes/no/on/off too), integers and
// floats (a float needs its dot); everything else is text.
ordered_json resolve_plain(const std::string& s) {
    static const utils::Regex null_re("^(?:~|null|Null|NULL|)$");
    static const utils::Regex true_re("^(?:yes|Yes|YES|true|True|TRUE|on|On|ON)$");
    static const utils::Regex false_re("^(?:no|No|NO|false|False|FALSE|off|Off|OFF)$");
    static const utils::Regex int_re("^[-+]?(?:0|[1-9][0-9_]*)$");
    static const utils::Regex bin_re("^[-+]?0b[0-1_]+$");
    static const utils::Regex hex_re("^[-+]?0x[0-9a-fA-F_]+$");
    static const utils::Regex oct_re("^[-+]?0[0-7_]+$");
    static const utils::Regex sexagesimal_int_re("^[-+]?[1-9][0-9_]*(?::[0-5]?[0-9])+$");
    static const utils::Regex float_re(
        R"(^(?:[-+]?(?:[0-9][0-9_]*)\.[0-9_]*(?:[eE][-+][0-9]+)?|\.[0-9][0-9_]*(?:[eE][-+][0-9]+)?)$)");
    static const utils::Regex inf_re(R"(^[-+]?\.(?:inf|Inf|INF)$)");
    static const utils::Regex nan_re(R"(^\.(?:nan|NaN|NAN)$)");
    // Only these first characters can start a non-text scalar.
    if (!s.empty() && std::string_view("~nNtTfFyYoO0123456789+-.").find(s[0]) == std::string_view::npos) return s;
    // The length test also keeps long prose that happens to start with one of those characters
    // away from the patterns below.
    if (s.size() > 64) return s;  // longer than any number or keyword
    if (null_re.match(s)) return nullptr;
    if (true_re.match(s)) return true;
    if (false_re.match(s)) return false;
    auto digits = [&](std::string t) {
        std::string out;
        for (char c : t)
            if (c != '_') out.push_back(c);
        return out;
    };
    // Signed forms with a prefix: std::stoll does not take "-0x1F" or "-0b1" with its base.
    auto with_base = [&](std::size_t prefix, int base) {
        // For "-0x1F" the sign is noted and removed, the two prefix characters are skipped, and
        // "1F" in base 16 gives 31, returned as -31.
        std::string d = digits(s);
        const bool negative = d[0] == '-';
        if (d[0] == '-' || d[0] == '+') d.erase(0, 1);
        const long long v = std::stoll(d.substr(prefix), nullptr, base);
        return negative ? -v : v;
    };
    try {
        // Plain decimals are tried before octal: "0" is decimal zero, "017" fails int_re and
        // becomes octal 15, and "08" fits neither and ends up as text.
        if (int_re.match(s)) return std::stoll(digits(s));
        if (bin_re.match(s)) return with_base(2, 2);
        if (hex_re.match(s)) return with_base(2, 16);
        if (oct_re.match(s)) return with_base(1, 8);
        if (sexagesimal_int_re.match(s)) {  // 1:30 is 90
            std::string d = digits(s);
            const bool negative = d[0] == '-';
            if (d[0] == '-' || d[0] == '+') d.erase(0, 1);
            // For "1:30:05", v goes 1, then 1*60+30 = 90, then 90*60+5 = 5405. After the last part
            // start is one past d.size(), which ends the loop.
            long long v = 0;
            std::size_t start = 0;
            while (start <= d.size()) {
                auto colon = d.find(':', start);
                if (colon == std::string::npos) colon = d.size();
                v = v * 60 + std::stoll(d.substr(start, colon - start));
                start = colon + 1;
            }
            return negative ? -v : v;
        }
        // The exponent needs an explicit sign: "1.5e+3" is 1500, while "1.5e3" and the dotless
        // "1e5" stay text.
        if (float_re.match(s)) return std::stod(digits(s));
    } catch (const std::out_of_range&) {
        return s;  // too large for 64 bits: keep the text
    }
    if (inf_re.match(s)) return s[0] == '-' ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    if (nan_re.match(s)) return std::numeric_limits<double>::quiet_NaN();
    return s;
}

// JSON object keys must be text, so a YAML key that was resolved to another type is turned back
// here: the key 007 is read as the number 7 and becomes "7".
std::string key_text(const ordered_json& k) {
    if (k.is_string()) return k.get<std::string>();
    // As a JSON writer names such keys.
    if (k.is_null()) return "null";
    if (k.is_boolean()) return k.get<bool>() ? "true" : "false";
    return utils::json_dumps(k);
}

// Use a fresh converter for each document, because nodes accumulates over the whole walk. An
// aliased node is visited again at each reference, so the counter bounds the expanded size rather
// than the size of the source text.
struct YamlConverter {
    std::size_t nodes = 0;

    ordered_json convert(const YAML::Node& n, int depth) {
        if (++nodes > kMaxNodes) throw FrontMatterError("too many YAML nodes");
        if (depth > kMaxYamlDepth) throw FrontMatterError("YAML nesting too deep");
        switch (n.Type()) {
            case YAML::NodeType::Null:
            case YAML::NodeType::Undefined:
                return nullptr;
            case YAML::NodeType::Scalar: {
                const std::string& tag = n.Tag();
                // yaml-cpp gives a quoted scalar the tag "!", so "123" in quotes stays text while
                // a bare 123 becomes a number.
                if (tag == "!" || tag == "tag:yaml.org,2002:str") return n.Scalar();
                return resolve_plain(n.Scalar());
            }
            case YAML::NodeType::Sequence: {
                ordered_json arr = ordered_json::array();
                for (const auto& e : n) arr.push_back(convert(e, depth + 1));
                return arr;
            }
            case YAML::NodeType::Map: {
                ordered_json obj = ordered_json::object();
                // Keys are converted nodes too and count towards the limits. Keys that come out as
                // the same text, such as 1 and "1", share one entry, and the later value replaces
                // the earlier.
                for (const auto& kv : n) obj[key_text(convert(kv.first, depth + 1))] = convert(kv.second, depth + 1);
                return obj;
            }
        }
        return nullptr;
    }
};

// Three tests run in turn: whether the text would change type in resolve_plain, whether it
// contains YAML syntax or control characters, and whether it merely looks numeric. The last
// catches "1e5" and "08", which resolve_plain leaves as text.
bool needs_quotes(const std::string& s) {
    if (s.empty()) return true;
    if (!resolve_plain(s).is_string()) return true;  // would read back as null, bool or number
    static const utils::Regex special(R"(^[\s\-?:,\[\]{}#&*!|>'"%@`]|\s$|: |\s#|:$|[\x00-\x1f\x7f\x{85}\x{2028}\x{2029}\x{feff}])");
    if (special.search(s)) return true;
    // Forms other readers resolve as dates, times or octal-like numbers.
    static const utils::Regex other(R"(^[-+.0-9][-+.:0-9_eE]*$|^[0-9]{4}-[0-9]{1,2}-[0-9]{1,2})");
    return other.search(s).has_value();
}

std::string quoted(const std::string& s) {
    std::string out = "\"";
    const std::string v = utils::to_valid_utf8(s);
    for (std::size_t i = 0; i < v.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(v[i]);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case 0: out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\x%02X", c);
                    out += buf;
                } else if (v.compare(i, 2, "\xC2\x85") == 0) {
                    out += "\\N";
                    ++i;
                } else if (v.compare(i, 3, "\xE2\x80\xA8") == 0) {
                    out += "\\L";
                    i += 2;
                } else if (v.compare(i, 3, "\xE2\x80\xA9") == 0) {
                    out += "\\P";
                    i += 2;
                } else if (v.compare(i, 3, "\xEF\xBB\xBF") == 0) {
                    out += "\\uFEFF";
                    i += 2;
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    return out + "\"";
}

std::string scalar(const ordered_json& v) {
    if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        return needs_quotes(s) ? quoted(s) : s;
    }
    if (v.is_null()) return "null";
    if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
    return v.dump();
}

// List items sit at the indent of their key and nested maps two columns deeper: {"a":{"b":["x"]}}
// gives "a:", "  b:", "  - x". Keys pass through scalar as well, so a key like "on" is quoted.
// Empty containers need {} or [], because a bare "key:" would read back as null.
void emit_map(const ordered_json& map, int indent, std::string& out) {
    const std::string pad(static_cast<std::size_t>(indent), ' ');
    for (const auto& [k, v] : map.items()) {
        out += pad;
        out += scalar(ordered_json(k));
        out += ':';
        if (v.is_object()) {
            if (v.empty()) {
                out += " {}\n";
            } else {
                out += "\n";
                emit_map(v, indent + 2, out);
            }
        } else if (v.is_array()) {
            if (v.empty()) {
                out += " []\n";
            } else {
                out += "\n";
                for (const auto& e : v) {
                    out += pad;
                    out += "- ";
                    out += scalar(e);
                    out += '\n';
                }
            }
        } else {
            out += ' ';
            out += scalar(v);
            out += '\n';
        }
    }
}

}  // namespace

// Without an opening fence, or without a closing one, yaml stays unset and body is the whole text
// unchanged. An empty block between two fences still sets yaml, to an empty string, so callers can
// tell the cases apart.
FrontMatter split_front_matter(std::string_view text) {
    FrontMatter fm;
    auto first_end = text.find('\n');
    std::string_view first = text.substr(0, first_end);
    if (!is_dash_line(first)) {
        fm.body = std::string(text);
        return fm;
    }
    if (first_end == std::string_view::npos) {
        fm.body = std::string(text);
        return fm;
    }
    std::size_t pos = first_end + 1;
    while (pos <= text.size()) {
        auto end = text.find('\n', pos);
        std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        if (is_dash_line(line)) {
            // The line break before the closing fence is dropped. In "---\nname: x\n---\n",
            // first_end is 3 and pos is 12, so 12-3-2 = 7 characters are taken: "name: x". When
            // the fences are adjacent, the subtraction would wrap below zero, hence the explicit
            // 0.
            fm.yaml = std::string(text.substr(first_end + 1, pos > first_end + 1 ? pos - first_end - 2 : 0));
            fm.body = end == std::string_view::npos ? std::string() : std::string(text.substr(end + 1));
            return fm;
        }
        if (end == std::string_view::npos) break;
        pos = end + 1;
    }
    fm.body = std::string(text);
    return fm;
}

// Parser errors are rethrown as FrontMatterError, the type convert also throws for its limits, so
// callers have one type to catch for both. Empty input yields a JSON null, not an empty object.
ordered_json yaml_to_json(std::string_view yaml) {
    YAML::Node root;
    try {
        root = YAML::Load(std::string(yaml));
    } catch (const YAML::Exception& e) {
        throw FrontMatterError(e.what());
    }
    YamlConverter c;
    return c.convert(root, 0);
}

std::string json_to_yaml(const ordered_json& map) {
    std::string out;
    emit_map(map, 0, out);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

}  // namespace tovalin::skill

/*
 * Turns the outcome of a tool call into a JSON observation and keeps the running state of a skill
 * run. build_observation extracts files, entities, dependencies and URLs, grades the call with a
 * task signal, and marks what it saw in the state's seen sets and last error.
 * update_from_observation then logs the observation and merges its file and dependency lists,
 * which the two projections report. Errors are normalised before hashing, so that two reports of
 * one failure compare equal. The turn, tool call and repeated action counts are read here but not
 * changed.
 */
#include "core/skill/react_state.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cwctype>
#include <locale>

#include "utils/digest.h"
#include "utils/regex.h"
#include "utils/text.h"

namespace tovalin::skill {
namespace {

using utils::Regex;

// Python's truthiness of a JSON value (the `a or b` of optional keys).
bool truthy(const ordered_json& v) {
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number_integer()) return v.get<long long>() != 0;
    if (v.is_number_float()) return v.get<double>() != 0.0;
    if (v.is_string()) return !v.get_ref<const std::string&>().empty();
    // Arrays and objects count as true when they hold at least one element.
    return !v.empty();
}

// The first truthy value among `keys` of a record, or null.
ordered_json first_of(const ordered_json& record, std::initializer_list<const char*> keys) {
    if (!record.is_object()) return nullptr;
    for (const char* key : keys) {
        auto it = record.find(key);
        // A key that is present but empty is passed over: {"result": "", "output": "ok"} yields
        // "ok" for the keys result and output.
        if (it != record.end() && truthy(*it)) return *it;
    }
    return nullptr;
}

// A value as text: a text is itself, nothing is empty, anything else its JSON text.
std::string as_text(const ordered_json& v) {
    if (v.is_null()) return {};
    if (v.is_string()) return v.get<std::string>();
    return utils::json_dumps(v);
}

// Keeps the order of first appearance, which the "last five" views of the state depend on.
void push_unique(std::vector<std::string>& list, const std::string& item) {
    if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
}

// Copies the value into nlohmann::json, whose objects keep their keys sorted, at every depth.
// {"b":1,"a":2} and {"a":2,"b":1} therefore give one text and one hash. Arrays keep their order.
nlohmann::json to_sorted(const ordered_json& v) {
    switch (v.type()) {
        case ordered_json::value_t::object: {
            nlohmann::json out = nlohmann::json::object();
            for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = to_sorted(it.value());
            return out;
        }
        case ordered_json::value_t::array: {
            nlohmann::json out = nlohmann::json::array();
            for (const auto& item : v) out.push_back(to_sorted(item));
            return out;
        }
        case ordered_json::value_t::string: return v.get<std::string>();
        case ordered_json::value_t::boolean: return v.get<bool>();
        case ordered_json::value_t::number_integer: return v.get<std::int64_t>();
        case ordered_json::value_t::number_unsigned: return v.get<std::uint64_t>();
        case ordered_json::value_t::number_float: return v.get<double>();
        // Null comes here, as does any kind without a case above.
        default: return nullptr;
    }
}

std::string sorted_json_text(const ordered_json& v) { return utils::json_dumps(to_sorted(v)); }

// The lower-cased extension of a path's last component, as os.path.splitext gives it (".bashrc" has none).
std::string extension_of(std::string_view path) {
    const std::string name = file_name_of(path);
    // Leading dots belong to the name, so the search for an extension starts after them. A name of
    // dots alone has none; "archive.tar.gz" gives ".gz".
    std::size_t start = name.find_first_not_of('.');
    if (start == std::string::npos) return {};
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot < start) return {};
    return utils::ascii_lower(std::string_view(name).substr(dot));
}

// Lower case over all of Unicode (simple mappings), as Python's str.lower does for error texts in any
// language; ASCII only when the C.UTF-8 locale is missing.
std::string unicode_lower(std::string_view text) {
    // The locale is built once, on first use, and its constructor throws when the system does not
    // have it. It stays alive for the whole program, which the facet reference below needs.
    static const std::locale utf8 = [] {
        try {
            return std::locale("C.UTF-8");
        } catch (const std::exception&) {
            return std::locale::classic();
        }
    }();
    static const auto& facet = std::use_facet<std::ctype<wchar_t>>(utf8);
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
            ++i;
            continue;
        }
        // The lead byte gives the length of the sequence. A stray continuation byte, or a sequence
        // cut off by the end of the text, is copied byte by byte, so broken UTF-8 passes through
        // without a read past the end.
        const std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        if (len == 1 || i + len > text.size()) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        // The lead byte's payload bits come first, then six bits from each following byte. "É" is
        // C3 89: (3 << 6) | 9 = 0xC9, which lowers to 0xE9 and is written back as C3 A9.
        char32_t cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        const auto lower = static_cast<char32_t>(facet.tolower(static_cast<wchar_t>(cp)));
        // An unchanged character keeps its original bytes. One that lowers into ASCII, as the
        // Kelvin sign does to "k", needs a single byte.
        if (lower == cp || lower < 0x80) {
            if (lower < 0x80) out.push_back(static_cast<char>(lower));
            else out.append(text.substr(i, len));
        } else if (lower < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (lower >> 6)));
            out.push_back(static_cast<char>(0x80 | (lower & 0x3F)));
        } else if (lower < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (lower >> 12)));
            out.push_back(static_cast<char>(0x80 | ((lower >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (lower & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (lower >> 18)));
            out.push_back(static_cast<char>(0x80 | ((lower >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((lower >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (lower & 0x3F)));
        }
        // Steps by the length read, since the lower-case form may take a different number of
        // bytes.
        i += len;
    }
    return out;
}

const Regex& line_number_re() { static const Regex re(R"(line\s+\d+)"); return re; }
// A path stops at a colon, so in "/tmp/a.py:12" the 12 is left for the number pattern.
const Regex& path_re() { static const Regex re(R"(/[^\s:"']+)"); return re; }
const Regex& single_quoted_re() { static const Regex re(R"('[^']+')"); return re; }
const Regex& double_quoted_re() { static const Regex re(R"("[^"]+")"); return re; }
const Regex& number_word_re() { static const Regex re(R"(\b\d+\b)"); return re; }
const Regex& white_space_re() { static const Regex re(R"(\s+)"); return re; }

}  // namespace

std::string normalise_error(std::string_view error, bool quotes) {
    std::string text = unicode_lower(error);
    text = line_number_re().sub(text, "line <n>");
    text = path_re().sub(text, "<path>");
    if (quotes) {
        text = single_quoted_re().sub(text, "'<var>'");
        text = double_quoted_re().sub(text, "\"<str>\"");
    }
    text = number_word_re().sub(text, "<n>");
    text = white_space_re().sub(text, " ");
    return std::string(utils::trim(text));
}

namespace {

// The error-change fingerprint (no quote replacement, full signature).
std::string error_change_fingerprint(std::string_view error) {
    // Quoted names are kept, so an error about 'foo' and one about 'bar' differ here, while
    // error_record_fingerprint treats them as the same.
    const std::string text = normalise_error(error, /*quotes=*/false);
    return action_signature("error", std::string_view(text));
}

// Writes a text as Python's repr would for ASCII. Single quotes are used unless the text holds a
// single quote and no double one: it's becomes "it's", and with both kinds present the inner
// single quotes are escaped.
std::string python_str_repr(std::string_view s) {
    const bool has_single = s.find('\'') != std::string_view::npos;
    const bool has_double = s.find('"') != std::string_view::npos;
    const char quote = (has_single && !has_double) ? '"' : '\'';
    std::string out(1, quote);
    // The bytes are read as unsigned, so UTF-8 bytes from 0x80 up do not fall below 0x20 and are
    // copied unescaped.
    for (unsigned char c : s) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c == static_cast<unsigned char>(quote)) {
                    out += '\\';
                    out += static_cast<char>(c);
                } else if (c < 0x20 || c == 0x7f) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\x%02x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += quote;
    return out;
}

std::vector<std::string> last_names(const std::vector<std::string>& paths, std::size_t n) {
    std::vector<std::string> names;
    // The size is compared first because the subtraction is unsigned and would wrap for a list
    // shorter than n.
    const std::size_t from = paths.size() > n ? paths.size() - n : 0;
    for (std::size_t i = from; i < paths.size(); ++i) names.push_back(file_name_of(paths[i]));
    return names;
}

// Duplicates are looked for after trimming, so "a.md" and " a.md " become one entry.
std::vector<std::string> cleaned(const std::vector<std::string>& items) {
    std::vector<std::string> out;
    for (const auto& item : items) {
        const std::string t(utils::trim(item));
        if (!t.empty()) push_unique(out, t);
    }
    return out;
}

// Seconds since the epoch with a fraction; the constructor falls back on this when it is given no
// clock.
double now_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// ProgressPolicy::observe and build_observation compare these returned words literally, so they
// must change together. A tool in neither set is "mixed", which the policy gives its limit for
// other tools.
std::string_view tool_category(std::string_view tool_name) {
    static const std::set<std::string, std::less<>> observation = {"grep", "list_dir", "read_file", "search_web",
                                                                   "fetch_webpage"};
    static const std::set<std::string, std::less<>> effect = {"bash", "file_create", "python_repl", "edit_file_by_lines"};
    if (observation.count(tool_name)) return "observation";
    if (effect.count(tool_name)) return "effect";
    return "mixed";
}

// Both slash kinds separate, and trailing ones are ignored: "out/report/" gives "report". A lone
// "/" is not stripped and gives an empty name.
std::string file_name_of(std::string_view path) {
    while (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
    const std::size_t slash = path.find_last_of("/\\");
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string py_list_repr(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += python_str_repr(items[i]);
    }
    return out + "]";
}

// ---- ReActState -----------------------------------------------------------------------------------

ReActState::ReActState(std::string query_, std::optional<ordered_json> params_, int max_turns_,
                       std::optional<std::string> preferred, WallClock clock)
    : query(std::move(query_)),
      params(std::move(params_)),
      max_turns(max_turns_),
      preferred_core_extension(std::move(preferred)),
      clock_(clock ? std::move(clock) : WallClock(now_seconds)) {}

// Entries are in lower case with their dot, the form extension_of returns; an entry written
// otherwise would never match.
const std::set<std::string, std::less<>>& ReActState::CORE_ARTIFACT_EXTENSIONS() {
    static const std::set<std::string, std::less<>> set = {".db",   ".go",   ".js",   ".rs",   ".ts",     ".css", ".csv",
                                                           ".yml",  ".html", ".java", ".json", ".yaml",   ".sqlite",
                                                           ".md",   ".py",   ".pdf",  ".docx", ".pptx",   ".xlsx"};
    return set;
}

// The file with the preferred extension wins however late it was locked; otherwise the first core
// artifact registered is taken, and without any there is no primary.
std::optional<std::string> ReActState::get_primary_artifact() const {
    if (preferred_core_extension) {
        for (const auto& [ext, path] : core_artifacts)
            if (ext == *preferred_core_extension) return path;
    }
    if (!core_artifacts.empty()) return core_artifacts.front().second;
    return std::nullopt;
}

// Every new path enters all_artifacts, but core_artifacts holds at most one path for each
// extension, the first one locked. With ".pdf" preferred, locking a.md, b.pdf and c.py registers
// a.md and b.pdf; c.py is only listed, and b.pdf is the primary.
void ReActState::lock_artifact(const std::string& path) {
    if (std::find(all_artifacts.begin(), all_artifacts.end(), path) != all_artifacts.end()) return;
    all_artifacts.push_back(path);
    const std::string ext = extension_of(path);
    if (!CORE_ARTIFACT_EXTENSIONS().count(ext)) return;
    auto registered = [this](const std::string& e) {
        return std::any_of(core_artifacts.begin(), core_artifacts.end(), [&](const auto& kv) { return kv.first == e; });
    };
    // Once the preferred extension is registered, no other extension can join the core list.
    if (preferred_core_extension && ext != *preferred_core_extension && registered(*preferred_core_extension)) return;
    if (registered(ext)) return;
    core_artifacts.emplace_back(ext, path);
}

// Logs the observation before looking at its delta, so one without a usable delta still counts in
// the outcome statistics. The observation must be a JSON object, because value() throws on other
// types.
void ReActState::update_from_observation(const ordered_json& observation) {
    observation_log.push_back(observation);
    const auto delta = observation.value("state_delta", ordered_json::object());
    if (!delta.is_object()) return;
    // Merges one list of the delta into the state. A missing key, a value that is no array and
    // items that are no text are skipped, and a known item keeps its first position.
    auto take = [&](const char* key, std::vector<std::string>& into) {
        const auto it = delta.find(key);
        if (it == delta.end() || !it->is_array()) return;
        for (const auto& item : *it)
            if (item.is_string()) push_unique(into, item.get<std::string>());
    };
    take("created_files", created_files);
    take("updated_files", updated_files);
    take("installed_deps", installed_deps);
}

void ReActState::update_scratchpad(std::string_view content) {
    const std::string entry = "[Turn " + std::to_string(turn_count) + "] " + std::string(utils::trim(content));
    scratchpad = scratchpad.empty() ? entry : scratchpad + "\n" + entry;
    const std::size_t length = utils::cp_length(scratchpad);
    // Only the tail is kept, so the newest notes survive. The cut is made by length and may fall
    // inside an older entry.
    if (length > 2000) scratchpad = utils::cp_substr(scratchpad, length - 2000);
}

// Writes the state as text for reading and changes nothing. Files are shown by name without their
// folders, and each list is limited to its last five entries to keep the text short.
std::string ReActState::build_progress_projection() const {
    std::string out = "## Current Execution Progress\n";
    out += "- Turns: " + std::to_string(turn_count) + "\n";
    out += "- Tool calls: " + std::to_string(tool_calls_count) + "\n";
    out += "- Primary artifact: " + get_primary_artifact().value_or("<none>") + "\n";
    out += "- Created files: " + py_list_repr(last_names(created_files, 5)) + "\n";
    out += "- Updated files: " + py_list_repr(last_names(updated_files, 5)) + "\n";
    const std::size_t from = installed_deps.size() > 5 ? installed_deps.size() - 5 : 0;
    out += "- Installed deps: " +
           py_list_repr(std::vector<std::string>(installed_deps.begin() + static_cast<std::ptrdiff_t>(from), installed_deps.end())) +
           "\n";
    if (!scratchpad.empty()) out += "\n## Scratchpad (persistent notes - NEVER ignore these)\n" + scratchpad + "\n";
    return out;
}

// Gives the final record of a run. Unlike the progress text it carries the full file and
// dependency lists; only the observations are limited to the last five.
ordered_json ReActState::build_outcome_projection() const {
    int success = 0, error = 0;
    for (const auto& o : observation_log) {
        const auto it = o.find("exec_status");
        // An observation without a text status counts in the total only, so success and error need
        // not add up to it.
        if (it == o.end() || !it->is_string()) continue;
        if (*it == "success") ++success;
        else if (*it == "error") ++error;
    }
    ordered_json recent = ordered_json::array();
    const std::size_t from = observation_log.size() > 5 ? observation_log.size() - 5 : 0;
    for (std::size_t i = from; i < observation_log.size(); ++i) recent.push_back(observation_log[i]);
    const auto primary = get_primary_artifact();
    ordered_json out = ordered_json::object();
    out["turn_count"] = turn_count;
    out["tool_calls"] = tool_calls_count;
    out["primary_artifact"] = primary ? ordered_json(*primary) : ordered_json(nullptr);
    out["created_files"] = created_files;
    out["updated_files"] = updated_files;
    out["installed_deps"] = installed_deps;
    out["observation_stats"] = {{"total", observation_log.size()}, {"success", success}, {"error", error}};
    out["recent_observations"] = std::move(recent);
    return out;
}

// repeated_error_count counts repeats in a row, not all sightings: errors A, A, A, B leave it at
// 0, 1, 2, 0. A later A after B starts again at 0.
void ReActState::record_error(std::string_view error, std::string tool_name, bool hint_injected) {
    error_history.push_back(ErrorRecord{turn_count, std::move(tool_name), utils::cp_cut(error, 500), clock_(), hint_injected});
    // The oldest records go first, leaving the latest 20.
    if (error_history.size() > 20) error_history.erase(error_history.begin(), error_history.end() - 20);
    // The fingerprint is taken from the full error, not from the text cut for the history, so
    // errors that differ only further on stay distinct.
    const std::string fingerprint = error_record_fingerprint(error);
    if (last_error_hash && *last_error_hash == fingerprint) {
        ++repeated_error_count;
    } else {
        repeated_error_count = 0;
        last_error_hash = fingerprint;
    }
}

bool ReActState::should_inject_recovery_hint(int min_interval) const {
    // With an interval of 3 and the last hint at turn 4, the next is allowed from turn 7.
    return turn_count - last_recovery_hint_turn >= min_interval;
}

// The flag goes to the newest error record, so the error that led to the hint has to be recorded
// before this call. With an empty history only the turn is noted.
void ReActState::mark_recovery_hint_injected() {
    last_recovery_hint_turn = turn_count;
    if (!error_history.empty()) error_history.back().was_recovery_hint_injected = true;
}

// ---- text functions -------------------------------------------------------------------------------

std::optional<std::string> infer_preferred_extension(std::string_view query, const std::optional<ordered_json>& params) {
    struct Row { const char* ext; std::vector<const char*> keywords; };
    // The order of the rows decides when several match: "python script that makes a pdf" gives
    // ".pdf", because that row comes before ".py". Keywords match anywhere in the text, inside
    // longer words as well.
    static const Row rows[] = {
        {".pptx", {"pptx", "ppt", "slides", "presentation"}},
        {".docx", {"docx", "word", "document"}},
        {".xlsx", {"xlsx", "excel", "spreadsheet"}},
        {".pdf", {"pdf"}},
        {".md", {"markdown", ".md", "readme"}},
        {".py", {"python", ".py", "script"}},
    };
    std::string text = utils::ascii_lower(query);
    // The newline keeps a keyword from forming across the end of the query and the start of the
    // parameters.
    if (params && truthy(*params)) text += "\n" + utils::ascii_lower(utils::json_dumps(*params));
    for (const auto& row : rows)
        for (const char* k : row.keywords)
            if (text.find(k) != std::string::npos) return std::string(row.ext);
    return std::nullopt;
}

// Hashes "tool|text" as SHA-1 in hex. Without the bar, tool "ab" with text "c" and tool "a" with
// text "bc" would share a signature.
std::string action_signature(std::string_view tool_name, std::string_view text) {
    std::string material(tool_name);
    material += '|';
    material += text;
    return utils::sha1_hex(material);
}

std::string action_signature(std::string_view tool_name, const ordered_json& arguments) {
    // Objects are hashed by their sorted text, so the order of the arguments does not matter. The
    // explicit string_view selects the text overload, as a std::string would fit both; the
    // temporary it views lives until the call has returned.
    if (arguments.is_object()) return action_signature(tool_name, std::string_view(sorted_json_text(arguments)));
    if (arguments.is_string()) return action_signature(tool_name, std::string_view(arguments.get_ref<const std::string&>()));
    return action_signature(tool_name, std::string_view(as_text(arguments)));
}

// Identifies what a call achieved: its tool, signal, files, dependencies, entities and kind of
// error. The call id, the summary and the URLs are left out, so two calls with the same effect
// share a fingerprint even when their wording differs.
std::string state_fingerprint(const ordered_json& observation) {
    const auto delta = observation.value("state_delta", ordered_json::object());
    auto sorted_list = [&](const char* key) {
        // The set sorts the items and drops repeats, so the order in which files were reported
        // does not change the hash.
        std::set<std::string> items;
        if (delta.is_object()) {
            const auto it = delta.find(key);
            if (it != delta.end() && it->is_array())
                for (const auto& v : *it)
                    if (v.is_string()) items.insert(v.get<std::string>());
        }
        return std::vector<std::string>(items.begin(), items.end());
    };
    const auto raw = observation.value("raw", ordered_json::object());
    ordered_json error_kind = nullptr;
    if (raw.is_object() && raw.contains("error_type")) error_kind = raw["error_type"];
    ordered_json record = ordered_json::object();
    record["tool"] = observation.value("tool", ordered_json(nullptr));
    record["task_signal"] = observation.value("task_signal", ordered_json("none"));
    record["created_files"] = sorted_list("created_files");
    record["updated_files"] = sorted_list("updated_files");
    record["installed_deps"] = sorted_list("installed_deps");
    record["result_entities"] = sorted_list("result_entities");
    record["error_kind"] = error_kind;
    return utils::sha1_hex(sorted_json_text(record));
}

std::string error_record_fingerprint(std::string_view error) {
    // The first 16 of SHA-1's 40 hex digits are kept, which is 64 bits.
    return utils::sha1_hex(normalise_error(error, /*quotes=*/true)).substr(0, 16);
}

// One non-empty list or one count above zero is enough. Entities and URLs are not considered, so a
// delta holding only those has no signal here unless a count is positive.
bool state_delta_has_signal(const ordered_json& delta) {
    if (!delta.is_object()) return false;
    for (const char* key : {"created_files", "updated_files", "installed_deps"})
        if (delta.contains(key) && truthy(delta[key])) return true;
    for (const char* key : {"operation_count", "artifacts_count"})
        if (delta.contains(key) && delta[key].is_number() && delta[key].get<double>() > 0) return true;
    return false;
}

std::optional<std::string> path_from_text(std::string_view text) {
    static const Regex after_word(R"((?:at|to|path[:\s])\s+([\w\-/\\.@]+\.[a-zA-Z0-9]+))");
    static const Regex any_path(R"(([\w\-/\\.@]+\.[a-zA-Z0-9]+))");
    // A path after "at", "to" or "path" is preferred: "copied a.txt to out/b.md" gives "out/b.md",
    // while the plain search would stop at "a.txt". Both patterns require an extension, so
    // "Makefile" is not found.
    if (auto m = after_word.search(text)) return m->str(1);
    if (auto m = any_path.search(text)) return m->str(1);
    return std::nullopt;
}

// ---- observation ----------------------------------------------------------------------------------

ordered_json build_observation(const SkillExecutionOutcome& outcome, const std::string& tool_call_id,
                               const std::string& tool_name, ReActState& state) {
    // An entity is a run of at least four of these characters. The dot is not among them, so
    // "report.md" yields "report" and drops "md".
    static const Regex entity_re(R"([A-Za-z0-9_\-/]{4,})");
    // The pattern contains a closing bracket followed by a double quote, which would end a plain
    // raw string; the "re" delimiter prevents that.
    static const Regex url_re(R"re(https?://[^\s\]\)"']+)re");
    static const Regex dep_re(R"([A-Za-z0-9_.\-]+)");

    // 1. Artifacts.
    std::vector<std::string> created, updated;
    ordered_json artifacts = ordered_json::array();
    for (const auto& a : outcome.artifacts) {
        // This array keeps the artifacts exactly as reported, repeats included, while the created
        // list is trimmed and thinned out below.
        artifacts.push_back(a);
        created.push_back(a);
    }

    // 2. Operation records.
    const std::vector<ordered_json> no_records;
    // Binds a reference without a copy, so the empty vector must stay in scope as long as the
    // records are used.
    const auto& records = outcome.operation_results ? *outcome.operation_results : no_records;
    for (const auto& op : records) {
        if (!op.is_object()) continue;
        const std::string name = utils::ascii_lower(as_text(first_of(op, {"operation", "tool"})));
        const std::string payload = as_text(first_of(op, {"result", "output"}));
        std::optional<std::string> path;
        // A path named by the record is taken before one guessed from its result text. A record
        // with neither cannot name a file and is skipped.
        if (auto p = first_of(op, {"path", "file_path", "target_path"}); !p.is_null()) path = as_text(p);
        else path = path_from_text(payload);
        if (!path) continue;
        auto has = [&](std::initializer_list<const char*> words) {
            return std::any_of(words.begin(), words.end(), [&](const char* w) { return name.find(w) != std::string::npos; });
        };
        // Words are matched inside the operation's name, and creation is tested first:
        // "file_create" counts as created, "edit_file_by_lines" as updated, and a name with words
        // of both kinds as created.
        if (has({"create", "write", "save"})) created.push_back(*path);
        else if (has({"edit", "replace", "update", "append", "delete"})) updated.push_back(*path);
    }

    // 3. Clean-up: a created file is not also an updated one.
    created = cleaned(created);
    updated = cleaned(updated);
    // This needs the trimmed lists, since the paths are compared as exact text.
    std::erase_if(updated, [&](const std::string& p) { return std::find(created.begin(), created.end(), p) != created.end(); });

    // 4. Summary.
    std::string summary;
    // The first record's result is preferred, then the outcome's own result. A failed call
    // replaces either with its error text.
    if (!records.empty() && records.front().is_object()) summary = as_text(first_of(records.front(), {"result", "output"}));
    if (summary.empty()) summary = as_text(outcome.result);
    if (!outcome.success) summary = "Error: " + outcome.error.value_or("");
    // Entities and URLs are searched for in this cut text, so what lies beyond the limit is not
    // found.
    summary = utils::cp_cut(summary, 500);

    // 5. Result entities.
    std::vector<std::string> entities;
    for (const auto& m : entity_re.find_all(summary)) {
        // The cap counts distinct entities, since repeats do not lengthen the list.
        if (entities.size() >= 8) break;
        push_unique(entities, m.str());
    }
    std::vector<std::string> new_entities;
    for (const auto& e : entities)
        if (state.seen_entities.insert(e).second) new_entities.push_back(e);

    // 6. Installed dependencies.
    std::vector<std::string> deps;
    auto take_deps = [&](const ordered_json& from) {
        if (!from.is_object()) return;
        for (const char* key : {"installed_deps", "deps", "dependencies"}) {
            const auto it = from.find(key);
            if (it == from.end() || !it->is_array()) continue;
            for (const auto& d : *it) {
                if (!d.is_string() || deps.size() >= 15) continue;
                const std::string t(utils::trim(d.get_ref<const std::string&>()));
                // The whole name must fit the pattern: "scikit-learn" passes, while "numpy==1.0"
                // is dropped because of its equals signs.
                if (!t.empty() && dep_re.fullmatch(t)) push_unique(deps, t);
            }
        }
    };
    for (const auto& op : records) {
        take_deps(op);
        // Dependencies may stand in the record itself or one level down in its result; a result
        // that is plain text is ignored by the lambda.
        if (op.is_object() && op.contains("result")) take_deps(op["result"]);
    }

    // 7. URLs.
    std::vector<std::string> urls;
    for (const auto& m : url_re.find_all(summary)) {
        if (urls.size() >= 20) break;
        push_unique(urls, m.str());
    }
    std::vector<std::string> new_urls;
    for (const auto& u : urls)
        if (state.seen_urls.insert(u).second) new_urls.push_back(u);

    // 8. Repeated action.
    const bool repeated = state.repeated_action_count > 0;

    // 9. Error change.
    const std::string error_text(utils::trim(outcome.error.value_or("")));
    bool error_changed = false;
    if (!error_text.empty()) {
        const std::string fingerprint = error_change_fingerprint(error_text);
        // The first error of a run counts as changed. The fingerprint ignores numbers and paths,
        // so the same failure at another line does not.
        error_changed = !state.last_error || fingerprint != error_change_fingerprint(*state.last_error);
        // Only a call with error text updates this, so a success in between does not make the same
        // error look new.
        state.last_error = error_text;
    }

    // 10. Task signal.
    const bool has_error = outcome.error && !outcome.error->empty();
    std::string signal;
    // The first matching rule decides the signal. A repeated or failed call gives "none" even if
    // it wrote files; after that, files outrank dependencies, and both outrank anything read from
    // the summary.
    if (repeated || !outcome.success) {
        signal = "none";
    } else if (!created.empty() || !updated.empty()) {
        signal = "strong";
    } else if (!deps.empty()) {
        signal = "medium";
    } else {
        static const char* kSummaryWords[] = {"综上", "总结", "结论", "final", "in summary", "overall", "完成", "done"};
        const std::string lower = utils::ascii_lower(summary);
        const bool concluding = std::any_of(std::begin(kSummaryWords), std::end(kSummaryWords),
                                            [&](const char* w) { return lower.find(w) != std::string::npos; });
        // This is tested before the URL rules, so a search whose summary says "done" is "medium"
        // even with two new addresses.
        if (concluding) {
            signal = "medium";
        } else if (tool_category(tool_name) == "observation" && new_urls.size() >= 2) {
            signal = "strong";
        } else if (tool_category(tool_name) == "observation" && (new_urls.size() == 1 || new_entities.size() >= 2)) {
            signal = "medium";
        } else {
            // Nothing new was found: known entities without an error still earn "weak".
            // ProgressPolicy adds 1 for that and 2 for "none".
            signal = (!entities.empty() && !has_error) ? "weak" : "none";
        }
    }

    const char* status = outcome.success ? "success" : "error";
    // update_from_observation, state_fingerprint and state_delta_has_signal look these keys up by
    // name and treat a missing one as empty, so a renamed key would be lost without an error.
    ordered_json delta = ordered_json::object();
    delta["created_files"] = created;
    delta["updated_files"] = updated;
    delta["installed_deps"] = deps;
    delta["result_entities"] = entities;
    delta["new_urls"] = new_urls;
    delta["new_entities"] = new_entities;
    delta["operation_count"] = records.size();
    delta["artifacts_count"] = outcome.artifacts.size();

    ordered_json raw = ordered_json::object();
    raw["error"] = outcome.error ? ordered_json(*outcome.error) : ordered_json(nullptr);
    // Null stands for no error type, which state_fingerprint passes on as its error kind.
    raw["error_type"] = outcome.error_type ? ordered_json(std::string(to_text(*outcome.error_type))) : ordered_json(nullptr);
    raw["operation_count"] = records.size();
    raw["error_changed"] = error_changed;

    // The observation is only returned, not stored; the state's log and file lists change when it
    // is given to update_from_observation.
    ordered_json obs = ordered_json::object();
    obs["tool_call_id"] = tool_call_id;
    obs["tool"] = tool_name;
    // build_outcome_projection counts successes and errors by this key; "status" carries the same
    // value.
    obs["exec_status"] = status;
    obs["status"] = status;
    obs["task_signal"] = signal;
    obs["summary"] = summary;
    obs["state_delta"] = std::move(delta);
    obs["raw"] = std::move(raw);
    obs["generated_code"] = "";
    obs["artifacts"] = std::move(artifacts);
    return obs;
}

}  // namespace tovalin::skill

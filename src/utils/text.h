#pragma once
// Text helpers every subsystem shares: UTF-8 code points, JSON text in the exact form our files and
// peers expect, "{name}" formatting, stored time stamps and UUIDs. Lengths and cuts count code points.

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tovalin::utils {

using ordered_json = nlohmann::ordered_json;

// ---- UTF-8 ----------------------------------------------------------------------------------------

// Number of code points. A byte that does not start a valid sequence counts as one.
std::size_t cp_length(std::string_view text);

// The first `max_chars` code points of `text` (never cuts inside a character).
std::string cp_cut(std::string_view text, std::size_t max_chars);

// Code points [start, start + count) of `text`, like Python's text[start:start + count].
std::string cp_substr(std::string_view text, std::size_t start, std::size_t count = std::string_view::npos);

// `text` cut to `max_chars` code points with `suffix` appended when anything was cut.
std::string cp_truncate(std::string_view text, std::size_t max_chars, std::string_view suffix = "...");

bool is_valid_utf8(std::string_view text);

// Replaces every invalid byte sequence with U+FFFD, so the result is valid UTF-8.
std::string to_valid_utf8(std::string_view text);

// ---- JSON text ------------------------------------------------------------------------------------

struct JsonTextOptions {
    int indent = -1;            // < 0: one line with ", " and ": "; >= 0: that many spaces, "," and ": "
    bool ensure_ascii = false;  // escape every non-ASCII code point as \uXXXX (surrogate pairs above FFFF)
};

// JSON text as Python's json.dumps writes it: insertion order kept, its separators, its escapes,
// NaN/Infinity for non-finite numbers, no trailing newline. Invalid UTF-8 in strings becomes U+FFFD.
std::string json_dumps(const ordered_json& value, JsonTextOptions options = {});
std::string json_dumps(const nlohmann::json& value, JsonTextOptions options = {});

// The form of the application's JSON files: two-space indent, non-ASCII kept.
inline std::string json_file_text(const ordered_json& value) { return json_dumps(value, {.indent = 2}); }

// Parses JSON text keeping key order; nullopt when the text is not JSON.
std::optional<ordered_json> json_parse(std::string_view text);

// ---- "{name}" formatting --------------------------------------------------------------------------

class FormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Replaces "{name}" with values[name]; "{{" and "}}" stand for literal braces. A name with no value
// throws FormatError naming it, unless keep_missing is set, which leaves "{name}" as it stands.
std::string format_named(std::string_view templ, const std::map<std::string, std::string, std::less<>>& values,
                         bool keep_missing = false);

// ---- time stamps ----------------------------------------------------------------------------------

// Stored time stamps are naive date-times in UTC+8 with microseconds: "2026-12-14 22:25:08.123456".
using StoredTime = std::chrono::local_time<std::chrono::microseconds>;

StoredTime now_stored();
StoredTime to_stored(std::chrono::system_clock::time_point utc);
std::chrono::system_clock::time_point from_stored(StoredTime t);

// "YYYY-MM-DD HH:MM:SS.ffffff" (the database form: microseconds always written).
std::string format_stored(StoredTime t);
// Accepts the database form, with or without fraction, and a "T" separator; nullopt otherwise.
std::optional<StoredTime> parse_stored(std::string_view text);
// Python's isoformat() of the naive time: "YYYY-MM-DDTHH:MM:SS[.ffffff]" (fraction only when non-zero).
std::string isoformat_stored(StoredTime t);

// ISO 8601 in UTC as Python's datetime.now(timezone.utc).isoformat(): "...T...[.ffffff]+00:00".
std::string iso8601_utc(std::chrono::system_clock::time_point t);
std::string iso8601_utc_now();

// ---- identifiers ----------------------------------------------------------------------------------

// A random (version 4) UUID in its lower-case hyphenated form.
std::string uuid4();

}  // namespace tovalin::utils

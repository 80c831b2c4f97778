#pragma once
// Text helpers every subsystem shares: UTF-8 code points, JSON text in the exact form our files and
// peers expect, "{name}" formatting, stored time stamps and UUIDs. Lengths and cuts count code points.

#include <chrono>
#include <cstddef>
#include <exception>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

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

// ---- cuts between what a reader sees as characters ------------------------------------------------
//
// A cut of text that a person will read ends at a grapheme cluster boundary (Unicode's extended
// grapheme clusters): a letter keeps its accents, a flag its two letters, an emoji joined with
// zero-width joiners or given a skin tone stays whole, a Hangul syllable written in jamo stays one.

// What a length limit counts: code points, or the bytes of the UTF-8 text (for peers that count bytes).
enum class TextUnit { code_points, utf8_bytes };

// The length of `text` in `unit` (code points as cp_length counts them).
std::size_t text_length(std::string_view text, TextUnit unit);

// The byte length of the longest head of `text` that has at most `limit` units and ends at a grapheme
// cluster boundary. A first cluster longer than `limit` on its own is cut after its last code point
// that fits, and a first code point longer than `limit` bytes is taken whole: the head is empty only
// for empty text or a zero limit, and it never ends inside a code point.
std::size_t grapheme_head(std::string_view text, std::size_t limit, TextUnit unit = TextUnit::code_points);

// Whether byte offset `at` lies between two grapheme clusters of `text` (its start and end do).
bool is_grapheme_boundary(std::string_view text, std::size_t at);

// `text` unchanged when it has at most `limit` units; otherwise its longest head that, with `suffix`
// after it, has at most `limit` units and ends at a grapheme cluster boundary, followed by `suffix`
// (when the suffix alone is longer than `limit`: the head of `limit` units, without it).
std::string grapheme_truncate(std::string_view text, std::size_t limit, std::string_view suffix = "",
                              TextUnit unit = TextUnit::code_points);

// What a failed task's exception says, for its log line: what() of a std::exception, "unknown error"
// for anything else, "" when there is no exception. Never throws, so a completion handler may call it.
std::string exception_text(std::exception_ptr error) noexcept;

// Replaces every invalid byte sequence with U+FFFD, so the result is valid UTF-8.
std::string to_valid_utf8(std::string_view text);

// The code points of `text`. Each byte that does not start a valid sequence gives one U+FFFD, as in
// to_valid_utf8, so utf8_from_u32(utf8_to_u32(t)) == to_valid_utf8(t).
std::u32string utf8_to_u32(std::string_view text);

// UTF-8 of code points. A surrogate or a value past U+10FFFF cannot be written and becomes U+FFFD.
std::string utf8_from_u32(std::u32string_view text);
void append_utf8(std::string& out, char32_t cp);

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

// Every parse of text from outside (a peer's reply, a file, a model's text) goes through the parsers
// below: they refuse text nested deeper than this before building anything, because building, copying
// and printing a tree recurse once per level and a few kilobytes of brackets would exhaust the stack.
inline constexpr std::size_t kMaxJsonDepth = 512;

// Whether no array or object in `text` opens deeper than `max_depth` (brackets inside strings don't
// count). Only nesting is looked at: the text may still not be JSON.
bool json_depth_within(std::string_view text, std::size_t max_depth = kMaxJsonDepth);

// Parses JSON text keeping key order; nullopt when the text is not JSON or is nested too deep. With
// `error`, it receives the reason, as the parser words it.
std::optional<ordered_json> json_parse(std::string_view text, std::string* error = nullptr);

// The same for callers that want key order sorted (plain nlohmann::json).
std::optional<nlohmann::json> json_parse_unordered(std::string_view text, std::string* error = nullptr);

// The same, throwing what nlohmann's parse throws: nlohmann::json::parse_error for bad text or too
// deep nesting (its `byte` is where it went wrong), nlohmann::json::out_of_range for a number too large
// (1e400). Both derive from nlohmann::json::exception.
ordered_json json_parse_or_throw(std::string_view text);

// ---- ASCII text -----------------------------------------------------------------------------------

// Lower-cases A-Z only; other bytes (and so UTF-8 sequences) stay as they are.
std::string ascii_lower(std::string_view text);

// Upper-cases a-z only.
std::string ascii_upper(std::string_view text);

// Whether `a` and `b` are equal ignoring the case of A-Z.
bool ascii_iequals(std::string_view a, std::string_view b);

// `text` without ASCII white space (space, \t, \n, \v, \f, \r) at either end.
std::string_view trim(std::string_view text);
// The same, as a string of its own.
inline std::string trimmed(std::string_view text) { return std::string(trim(text)); }

// The parts with `separator` between them (none before the first or after the last).
std::string join(const std::vector<std::string>& parts, std::string_view separator);

// `text` without white space at either end as Python's str.strip() sees it: Unicode white space and
// the separators U+001C..U+001F. Text that is not valid UTF-8 comes back unchanged.
std::string py_strip(std::string_view text);
// The same as a view into `text`, for text known to be valid UTF-8 (an invalid byte counts as no white
// space here).
std::string_view py_strip_view(std::string_view text);

// "a.b.c" -> {"a", "b", "c"}. Empty segments are kept ("a..b" -> {"a", "", "b"}, "" -> {""}): callers
// that refuse them can see them.
std::vector<std::string> split_dotted(std::string_view key_path);

// `text` with the credentials of every URL in it removed ("http://user:pass@host/x" -> "http://host/x"),
// for error texts and log lines that name an address a user configured.
std::string without_url_credentials(std::string_view text);

// ---- message content ------------------------------------------------------------------------------

// The texts of a message's content: a string gives itself; a list of parts gives, in order, each string
// part and the "text" of each {"type": "text"} part ("" when that is missing or no string). Other parts
// (images, ...) and other values give nothing.
std::vector<std::string> content_part_texts(const ordered_json& content);
std::vector<std::string> content_part_texts(const nlohmann::json& content);

// Which parts of a list give text.
enum class ContentParts {
    text_only,   // as content_part_texts above
    every_part,  // every item: a string as it is; a map its "text" (JSON text when that is no string, ""
                 // when it has none, so images vanish); anything else its JSON text
};

// Those texts joined with `separator`.
std::string content_text(const ordered_json& content, std::string_view separator = "\n",
                         ContentParts parts = ContentParts::text_only);
std::string content_text(const nlohmann::json& content, std::string_view separator = "\n",
                         ContentParts parts = ContentParts::text_only);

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

#pragma once
// Regular expressions over UTF-8 text, always in UTF + UCP mode so that \w, \b, \s and \d follow
// Unicode. Patterns are compiled once (a Regex is immutable and safe to share across threads).
// Matching is bounded: a subject that would need more than the match or depth limit (a hostile text
// against nested lazy patterns) counts as no match instead of running away.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tovalin::utils {

class RegexError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum RegexFlags : unsigned {
    kRegexNone = 0,
    kIgnoreCase = 1u << 0,
    kDotAll = 1u << 1,
    kMultiline = 1u << 2,
    kVerbose = 1u << 3,  // whitespace and # comments in the pattern are ignored
};

// One match: group 0 is the whole match. A group that did not take part is absent (nullopt).
class RegexMatch {
public:
    std::string_view subject() const { return subject_; }
    std::size_t group_count() const { return spans_.size(); }  // including group 0

    std::optional<std::string_view> group(std::size_t index) const;
    std::optional<std::string_view> group(std::string_view name) const;
    // The group's text, or "" when it did not take part.
    std::string str(std::size_t index = 0) const;
    std::string str(std::string_view name) const;

    std::size_t start(std::size_t index = 0) const;  // byte offsets into the subject
    std::size_t end(std::size_t index = 0) const;

private:
    friend class Regex;
    std::string_view subject_;
    std::vector<std::pair<std::size_t, std::size_t>> spans_;  // npos,npos for an unset group
    std::shared_ptr<const std::vector<std::pair<std::string, std::size_t>>> names_;
};

class Regex {
public:
    // Throws RegexError with PCRE2's message and the offset when the pattern does not compile.
    explicit Regex(std::string_view pattern, unsigned flags = kRegexNone);
    ~Regex();
    Regex(Regex&&) noexcept;
    Regex& operator=(Regex&&) noexcept;
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;

    // First match at or after byte offset `start` (Python's re.search). The returned match refers to
    // `subject`, which must outlive it. Invalid UTF-8 in the subject gives no match.
    std::optional<RegexMatch> search(std::string_view subject, std::size_t start = 0) const;
    // Whether the pattern matches anywhere in a subject the caller has already found to be valid UTF-8
    // (is_valid_utf8). PCRE2's own check of the whole subject, most of the work when a rare pattern is
    // looked for in a long text, is skipped; several patterns over one text then check it once.
    bool found_in_valid_utf8(std::string_view subject) const;
    // The byte offset where the first match at or after `start` begins, or npos, in a subject already
    // known to be valid UTF-8 (`start` on a character boundary). Allocates nothing: the scanning loop
    // of a search over many files and lines.
    std::size_t find_in_valid_utf8(std::string_view subject, std::size_t start = 0) const;
    // Match anchored at the start of the subject (re.match) or covering all of it (re.fullmatch).
    std::optional<RegexMatch> match(std::string_view subject) const;
    std::optional<RegexMatch> fullmatch(std::string_view subject) const;

    // Every non-overlapping match from left to right (re.finditer).
    std::vector<RegexMatch> find_all(std::string_view subject) const;

    // Calls `on_match(start, end)` (byte offsets) for every match find_all would give, left to right,
    // without building match objects: the fast path for splitting long texts into many pieces. A
    // subject that is not valid UTF-8 gives no call.
    void for_each_span(std::string_view subject,
                       const std::function<void(std::size_t start, std::size_t end)>& on_match) const;

    // Replaces matches (count 0 = all) with the result of `replacer` (re.sub with a function).
    std::string sub(std::string_view subject, const std::function<std::string(const RegexMatch&)>& replacer,
                    std::size_t count = 0) const;
    // Replaces matches with a template in Python's form: \1, \g<1>, \g<name>, \n, \t, \\ (re.sub).
    std::string sub(std::string_view subject, std::string_view replacement, std::size_t count = 0) const;

    // Splits around matches; the text of capturing groups is kept between the pieces (re.split).
    std::vector<std::string> split(std::string_view subject, std::size_t maxsplit = 0) const;

    std::size_t capture_count() const;

    // Limits applied to every match (defaults suit untrusted text of a few megabytes).
    static constexpr std::uint32_t kMatchLimit = 10'000'000;
    static constexpr std::uint32_t kDepthLimit = 100'000;

private:
    std::optional<RegexMatch> run(std::string_view subject, std::size_t start, std::uint32_t options) const;
    // Walks every match from left to right as Python steps past empty ones; `match_data` is PCRE2's.
    void step_through(std::string_view subject, const std::function<void(const void* match_data)>& on_match) const;
    RegexMatch make_match(std::string_view subject, const void* match_data) const;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Escapes every character that has a meaning in a pattern (re.escape).
std::string regex_escape(std::string_view text);

}  // namespace tovalin::utils

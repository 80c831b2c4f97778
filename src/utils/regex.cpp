/*
 * Wraps PCRE2 behind search, iteration, replacement and splitting of UTF-8 text, with positions as
 * byte offsets. The constructor compiles a pattern, its limits and its group-name table once into
 * an Impl; the const matching methods only read it and keep their match data per call or per
 * thread. Matching goes through match_once: single matches by way of run, repeated ones by way of
 * step_through, which find_all turns into RegexMatch objects for sub and split. A RegexMatch views
 * the subject and shares the name table, so it can outlive the Regex but not the subject text.
 */
#include "utils/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace tovalin::utils {

namespace {

constexpr std::size_t kUnset = std::string_view::npos;

// Each thread matches with a JIT stack of its own, large enough for long subjects; the shared match
// context hands it out through this callback.
pcre2_jit_stack* thread_jit_stack(void*) {
    // Freed when the thread ends. The stack starts at 32 KiB and may grow to 4 MiB; a match
    // needing more fails with PCRE2_ERROR_JIT_STACKLIMIT, which match_once handles.
    struct Holder {
        pcre2_jit_stack* stack = pcre2_jit_stack_create(32 * 1024, 4 * 1024 * 1024, nullptr);
        ~Holder() { pcre2_jit_stack_free(stack); }
    };
    thread_local Holder holder;
    return holder.stack;
}

std::string pcre2_message(int code) {
    PCRE2_UCHAR buf[256];
    if (pcre2_get_error_message(code, buf, sizeof buf) < 0) return "error " + std::to_string(code);
    return reinterpret_cast<const char*>(buf);
}

}  // namespace

// Owns the compiled pattern and its context. Both start null because the free functions accept
// null: when the constructor throws on a bad pattern, this destructor still runs.
struct Regex::Impl {
    pcre2_code* code = nullptr;
    pcre2_match_context* context = nullptr;
    bool jit = false;
    std::uint32_t captures = 0;
    // Pairs of group name and number, shared with each RegexMatch so that lookups by name still
    // work after the Regex is gone. A name can occur twice when the pattern allows duplicates.
    std::shared_ptr<const std::vector<std::pair<std::string, std::size_t>>> names;

    ~Impl() {
        pcre2_match_context_free(context);
        pcre2_code_free(code);
    }
};

Regex::Regex(std::string_view pattern, unsigned flags) : impl_(std::make_unique<Impl>()) {
    std::uint32_t options = PCRE2_UTF | PCRE2_UCP;
    if (flags & kIgnoreCase) options |= PCRE2_CASELESS;
    if (flags & kDotAll) options |= PCRE2_DOTALL;
    if (flags & kMultiline) options |= PCRE2_MULTILINE;
    if (flags & kVerbose) options |= PCRE2_EXTENDED;
    int error = 0;
    PCRE2_SIZE offset = 0;
    impl_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &error,
                                &offset, nullptr);
    if (impl_->code == nullptr) {
        throw RegexError("invalid regular expression at offset " + std::to_string(offset) + ": " +
                         pcre2_message(error));
    }
    // JIT is optional: where it is unavailable or cannot take the pattern, the flag stays false
    // and the same pcre2_match calls run the interpreter.
    impl_->jit = pcre2_jit_compile(impl_->code, PCRE2_JIT_COMPLETE) == 0;
    impl_->context = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(impl_->context, kMatchLimit);
    pcre2_set_depth_limit(impl_->context, kDepthLimit);
    // A callback is registered instead of a stack because threads share this context; PCRE2 calls
    // it during a match, on the thread that runs the match.
    if (impl_->jit) pcre2_jit_stack_assign(impl_->context, thread_jit_stack, nullptr);
    pcre2_pattern_info(impl_->code, PCRE2_INFO_CAPTURECOUNT, &impl_->captures);

    std::uint32_t name_count = 0, entry_size = 0;
    PCRE2_SPTR table = nullptr;
    pcre2_pattern_info(impl_->code, PCRE2_INFO_NAMECOUNT, &name_count);
    pcre2_pattern_info(impl_->code, PCRE2_INFO_NAMEENTRYSIZE, &entry_size);
    pcre2_pattern_info(impl_->code, PCRE2_INFO_NAMETABLE, &table);
    auto names = std::make_shared<std::vector<std::pair<std::string, std::size_t>>>();
    for (std::uint32_t i = 0; i < name_count; ++i) {
        const PCRE2_SPTR entry = table + i * entry_size;
        // An entry holds the group number in two bytes, high byte first, then the zero-terminated
        // name: bytes 0 and 3 mean group 3, bytes 1 and 2 mean group 258.
        const std::size_t number = (static_cast<std::size_t>(entry[0]) << 8) | entry[1];
        names->emplace_back(reinterpret_cast<const char*>(entry + 2), number);
    }
    impl_->names = std::move(names);
}

// Defined here, where Impl is complete, because unique_ptr needs the full type to destroy it. A
// moved-from Regex has a null impl_, so it may only be assigned to or destroyed.
Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

std::size_t Regex::capture_count() const { return impl_->captures; }

namespace {

using MatchData = std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)>;

// One bounded match; a JIT stack too small for this subject falls back to the interpreter.
int match_once(pcre2_code* code, pcre2_match_context* context, std::string_view subject, std::size_t start,
               std::uint32_t options, pcre2_match_data* data) {
    const auto* text = reinterpret_cast<PCRE2_SPTR>(subject.data());
    int rc = pcre2_match(code, text, subject.size(), start, options, data, context);
    if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
        rc = pcre2_match(code, text, subject.size(), start, options | PCRE2_NO_JIT, data, context);
    }
    return rc;
}

}  // namespace

// Copies the offsets out, so match_data can be reused or freed afterwards. It needs data sized
// from the pattern, as run and step_through make it; the one-pair data of find_in_valid_utf8 would
// be read past its end.
RegexMatch Regex::make_match(std::string_view subject, const void* match_data) const {
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(static_cast<pcre2_match_data*>(const_cast<void*>(match_data)));
    RegexMatch m;
    m.subject_ = subject;
    m.names_ = impl_->names;
    m.spans_.reserve(impl_->captures + 1);
    // The bound is inclusive because pair 0 is the whole match: a pattern with 2 groups gives 3
    // spans. Groups that took no part keep their place, so an index into spans_ equals the group
    // number.
    for (std::size_t i = 0; i <= impl_->captures; ++i) {
        const PCRE2_SIZE b = ovector[2 * i], e = ovector[2 * i + 1];
        if (b == PCRE2_UNSET) {
            m.spans_.emplace_back(kUnset, kUnset);
        } else {
            m.spans_.emplace_back(b, e);
        }
    }
    return m;
}

std::optional<RegexMatch> Regex::run(std::string_view subject, std::size_t start, std::uint32_t options) const {
    // A start equal to the size is allowed, as an empty match can still succeed there.
    if (start > subject.size()) return std::nullopt;
    MatchData data(pcre2_match_data_create_from_pattern(impl_->code, nullptr), &pcre2_match_data_free);
    // No match, a limit reached, or a subject that is not valid UTF-8: all read as "no match".
    if (match_once(impl_->code, impl_->context, subject, start, options, data.get()) < 0) return std::nullopt;
    return make_match(subject, data.get());
}

// Hands the same match data to on_match each time, so the callback must copy what it needs before
// returning. For the pattern "a*" on "baa" it reports the spans (0,0), (1,3) and (3,3).
void Regex::step_through(std::string_view subject, const std::function<void(const void*)>& on_match) const {
    MatchData data(pcre2_match_data_create_from_pattern(impl_->code, nullptr), &pcre2_match_data_free);
    std::size_t pos = 0;
    bool last_empty = false;
    // PCRE2 checks the UTF-8 of the subject from the start offset to its end on every call, which makes
    // many matches in a long subject quadratic. The first call checks it all; the later ones start at
    // character boundaries of the same, already checked, subject.
    std::uint32_t utf_check = 0;
    while (pos <= subject.size()) {
        if (last_empty) {
            // After an empty match, first look for a non-empty one at the same place, then move on by
            // one character: this is how Python steps past empty matches.
            if (match_once(impl_->code, impl_->context, subject, pos,
                           PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED | utf_check, data.get()) < 0) {
                if (pos >= subject.size()) break;
                // Moves past the lead byte, then past continuation bytes (10xxxxxx), so that pos
                // lands on a character boundary as PCRE2_NO_UTF_CHECK requires: over a two-byte
                // character it advances by 2.
                ++pos;
                while (pos < subject.size() && (static_cast<unsigned char>(subject[pos]) & 0xC0) == 0x80) ++pos;
                last_empty = false;
                continue;
            }
        } else if (match_once(impl_->code, impl_->context, subject, pos, utf_check, data.get()) < 0) {
            break;
        }
        // Set only after a successful match, which shows that the first call, made from offset 0,
        // accepted the whole subject.
        utf_check = PCRE2_NO_UTF_CHECK;
        const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
        const std::size_t begin = ovector[0], end = ovector[1];
        on_match(data.get());
        pos = end;
        last_empty = begin == end;
    }
}

std::optional<RegexMatch> Regex::search(std::string_view subject, std::size_t start) const {
    return run(subject, start, 0);
}

bool Regex::found_in_valid_utf8(std::string_view subject) const {
    MatchData data(pcre2_match_data_create_from_pattern(impl_->code, nullptr), &pcre2_match_data_free);
    // With the check switched off, invalid UTF-8 is undefined behaviour in PCRE2 and not a plain
    // "no match".
    return match_once(impl_->code, impl_->context, subject, 0, PCRE2_NO_UTF_CHECK, data.get()) >= 0;
}

std::size_t Regex::find_in_valid_utf8(std::string_view subject, std::size_t start) const {
    if (start > subject.size()) return kUnset;
    // Only where the match begins is read, so one pair of offsets is enough (PCRE2 answers 0 for
    // "matched, more groups than room").
    struct Holder {
        // One block per thread serves the Regex objects used on it; that works because the offset
        // is read before returning and no callback runs in between.
        pcre2_match_data* data = pcre2_match_data_create(1, nullptr);
        ~Holder() { pcre2_match_data_free(data); }
    };
    thread_local Holder holder;
    if (match_once(impl_->code, impl_->context, subject, start, PCRE2_NO_UTF_CHECK, holder.data) < 0) return kUnset;
    return pcre2_get_ovector_pointer(holder.data)[0];
}

std::optional<RegexMatch> Regex::match(std::string_view subject) const { return run(subject, 0, PCRE2_ANCHORED); }

std::optional<RegexMatch> Regex::fullmatch(std::string_view subject) const {
    // PCRE2_ENDANCHORED makes the matcher go on to other alternatives until one ends with the
    // subject, so "a|ab" fully matches "ab". Comparing the length of a plain match would fail
    // there, as that stops at "a".
    return run(subject, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED);
}

std::vector<RegexMatch> Regex::find_all(std::string_view subject) const {
    std::vector<RegexMatch> out;
    step_through(subject, [&](const void* data) { out.push_back(make_match(subject, data)); });
    return out;
}

void Regex::for_each_span(std::string_view subject,
                          const std::function<void(std::size_t, std::size_t)>& on_match) const {
    step_through(subject, [&](const void* data) {
        const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(static_cast<pcre2_match_data*>(const_cast<void*>(data)));
        on_match(ovector[0], ovector[1]);
    });
}

// Joins the gaps between matches with the replacer's text. Replacing "X" by "-" in "aXbX" with
// count 1 copies "a", adds "-", sets last to 2 and appends "bX", giving "a-bX". find_all walks the
// whole subject first, even for a small count; a subject that is not valid UTF-8 has no matches
// and comes back unchanged.
std::string Regex::sub(std::string_view subject, const std::function<std::string(const RegexMatch&)>& replacer,
                       std::size_t count) const {
    std::string out;
    std::size_t last = 0, done = 0;
    for (const auto& m : find_all(subject)) {
        if (count != 0 && done == count) break;
        out.append(subject.substr(last, m.start() - last));
        out += replacer(m);
        last = m.end();
        ++done;
    }
    out.append(subject.substr(last));
    return out;
}

namespace {

// Literal text followed by an optional group. When group_name is set, group is only a 0
// placeholder and the name decides.
struct TemplatePiece {
    std::string literal;
    std::optional<std::size_t> group;
    std::string group_name;
};

// Cuts the replacement up once, so that sub need not scan it for each match. The list starts with
// an empty piece, and add_group completes the current piece and opens another: "a\1b" becomes "a"
// with group 1, then "b" without a group.
std::vector<TemplatePiece> parse_template(std::string_view t, std::size_t captures) {
    std::vector<TemplatePiece> pieces(1);
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (t[i] != '\\') { pieces.back().literal += t[i]; continue; }
        if (i + 1 >= t.size()) throw RegexError("bad escape (end of replacement)");
        const char c = t[++i];
        auto add_group = [&](std::size_t n, std::string name) {
            if (name.empty() && n > captures) throw RegexError("invalid group reference " + std::to_string(n));
            pieces.back().group = n;
            pieces.back().group_name = std::move(name);
            pieces.emplace_back();
        };
        if (c >= '0' && c <= '9') {
            std::size_t n = static_cast<std::size_t>(c - '0');
            // At most two digits are taken, so "\123" is group 12 followed by a literal 3.
            if (i + 1 < t.size() && t[i + 1] >= '0' && t[i + 1] <= '9') n = n * 10 + static_cast<std::size_t>(t[++i] - '0');
            add_group(n, "");
        } else if (c == 'g') {
            const auto close = t.find('>', i);
            if (i + 1 >= t.size() || t[i + 1] != '<' || close == std::string_view::npos)
                throw RegexError("missing group name in replacement");
            const std::string ref(t.substr(i + 2, close - i - 2));
            i = close;
            if (!ref.empty() && ref.find_first_not_of("0123456789") == std::string::npos) add_group(std::stoul(ref), "");
            else add_group(0, ref);
        } else {
            switch (c) {
                case 'n': pieces.back().literal += '\n'; break;
                case 't': pieces.back().literal += '\t'; break;
                case 'r': pieces.back().literal += '\r'; break;
                case 'f': pieces.back().literal += '\f'; break;
                case 'v': pieces.back().literal += '\v'; break;
                case 'a': pieces.back().literal += '\a'; break;
                case '\\': pieces.back().literal += '\\'; break;
                default:
                    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
                        throw RegexError(std::string("bad escape \\") + c + " in replacement");
                    pieces.back().literal += '\\';
                    pieces.back().literal += c;
            }
        }
    }
    return pieces;
}

}  // namespace

std::string Regex::sub(std::string_view subject, std::string_view replacement, std::size_t count) const {
    const auto pieces = parse_template(replacement, impl_->captures);
    // Checked before matching, so an unknown name throws even when the subject has no match.
    for (const auto& p : pieces) {
        if (p.group && !p.group_name.empty()) {
            bool known = false;
            for (const auto& [name, n] : *impl_->names) known = known || name == p.group_name;
            if (!known) throw RegexError("unknown group name '" + p.group_name + "' in replacement");
        }
    }
    return sub(
        subject,
        [&](const RegexMatch& m) {
            std::string out;
            for (const auto& p : pieces) {
                out += p.literal;
                if (p.group) out += p.group_name.empty() ? m.str(*p.group) : m.str(p.group_name);
            }
            return out;
        },
        count);
}

std::vector<std::string> Regex::split(std::string_view subject, std::size_t maxsplit) const {
    std::vector<std::string> out;
    std::size_t last = 0, done = 0;
    for (const auto& m : find_all(subject)) {
        if (maxsplit != 0 && done == maxsplit) break;
        out.emplace_back(subject.substr(last, m.start() - last));
        // Splitting "a,b" by "(,)" gives "a", ",", "b". A group that took no part adds an empty
        // string, so each match contributes the same number of items.
        for (std::size_t g = 1; g < m.group_count(); ++g) out.push_back(m.str(g));
        last = m.end();
        ++done;
    }
    out.emplace_back(subject.substr(last));
    return out;
}

std::optional<std::string_view> RegexMatch::group(std::size_t index) const {
    // The result is a view into the subject, not a copy; a number past the last group answers
    // nullopt like an unset one.
    if (index >= spans_.size() || spans_[index].first == kUnset) return std::nullopt;
    return subject_.substr(spans_[index].first, spans_[index].second - spans_[index].first);
}

std::optional<std::string_view> RegexMatch::group(std::string_view name) const {
    // Duplicate names are allowed with (?J); the first group of that name that took part wins.
    if (names_) {
        for (const auto& [n, index] : *names_) {
            if (n == name) {
                if (auto g = group(index)) return g;
            }
        }
    }
    return std::nullopt;
}

std::string RegexMatch::str(std::size_t index) const { return std::string(group(index).value_or("")); }
std::string RegexMatch::str(std::string_view name) const { return std::string(group(name).value_or("")); }

std::size_t RegexMatch::start(std::size_t index) const { return index < spans_.size() ? spans_[index].first : kUnset; }
std::size_t RegexMatch::end(std::size_t index) const { return index < spans_.size() ? spans_[index].second : kUnset; }

std::string regex_escape(std::string_view text) {
    // Python escapes every special character; alphanumerics, '_' and non-ASCII stay as they are.
    static constexpr std::string_view special = "()[]{}?*+-|^$\\.&~# \t\n\r\v\f";
    // Space and '#' are escaped too, since kVerbose would otherwise drop them from the pattern. As
    // an example, "a.b" becomes "a\.b".
    std::string out;
    out.reserve(text.size() * 2);
    for (char c : text) {
        if (special.find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    return out;
}

}  // namespace tovalin::utils

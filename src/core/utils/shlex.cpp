/*
 * Splits a command line into words and turns a text into one shell word. Splitting runs a small
 * state machine that reads one character at a time and gives one word per call, keeping its
 * position between calls until the input ends. Quoting is the reverse: splitting a quoted text
 * gives back that single text. Malformed input raises ShlexError, and the words read before it are
 * lost with the exception.
 */
#include "core/utils/shlex.h"

#include <optional>

namespace tovalin::skill {

namespace {

// Only these four characters part words; a vertical tab or form feed stays inside the word.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool is_quote(char c) { return c == '\'' || c == '"'; }

// Holds a view, not a copy, so the command text must outlive the lexer.
class Lexer {
public:
    explicit Lexer(std::string_view input) : input_(input) {}

    // The next word, or nullopt at the end of the input.
    std::optional<std::string> next() {
        std::string token;
        // Set once a quoted part is entered, so that '' counts as an empty word instead of
        // nothing.
        bool quoted = false;
        char state = ' ';        // ' ' between words, 'a' in a word, a quote, or '\\' after an escape
        char escaped_state = ' ';  // where an escape returns to
        while (true) {
            // The end has its own flag because a NUL byte in the input also reads as '\0'.
            const bool end = pos_ >= input_.size();
            const char c = end ? '\0' : input_[pos_++];
            if (state == ' ') {
                if (end) break;
                if (is_space(c)) {
                    if (!token.empty() || quoted) break;
                    continue;
                }
                if (c == '\\') {
                    escaped_state = 'a';
                    state = c;
                } else if (is_quote(c)) {
                    state = c;
                } else {
                    token = c;
                    state = 'a';
                }
            } else if (is_quote(state)) {
                quoted = true;
                if (end) throw ShlexError("No closing quotation");
                if (c == state) {
                    // A closing quote does not end the word: a"b c"d is the single word ab cd.
                    state = 'a';
                } else if (c == '\\' && state == '"') {
                    // Only double quotes know the backslash; between single quotes it is an
                    // ordinary character.
                    escaped_state = state;
                    state = c;
                } else {
                    token += c;
                }
            } else if (state == '\\') {
                if (end) throw ShlexError("No escaped character");
                // Inside double quotes a backslash escapes only the quote and itself.
                if (is_quote(escaped_state) && c != state && c != escaped_state) token += state;
                // For "a\"b" only the quote is added, giving a"b; for "a\n" the backslash was
                // added just before, so both characters stay.
                token += c;
                state = escaped_state;
            } else {  // in a word
                if (end) break;
                if (is_space(c)) {
                    if (!token.empty() || quoted) break;
                    state = ' ';
                    continue;
                }
                if (is_quote(c)) {
                    state = c;
                } else if (c == '\\') {
                    escaped_state = 'a';
                    state = c;
                } else {
                    token += c;
                }
            }
        }
        // An empty token without quotes means only blanks were left, which ends the loop in
        // shlex_split.
        if (token.empty() && !quoted) return std::nullopt;
        return token;
    }

private:
    std::string_view input_;
    std::size_t pos_ = 0;
};

// Bytes of non-ASCII text fall in none of these ranges, so such text gets quoted.
bool is_safe_char(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '@' ||
           c == '%' || c == '+' || c == '=' || c == ':' || c == ',' || c == '.' || c == '/' || c == '-';
}

}  // namespace

std::vector<std::string> shlex_split(std::string_view command) {
    Lexer lexer(command);
    std::vector<std::string> words;
    while (auto word = lexer.next()) words.push_back(std::move(*word));
    return words;
}

std::string shlex_quote(std::string_view text) {
    // Without the quotes an empty argument would vanish from the command line.
    if (text.empty()) return "''";
    bool safe = true;
    for (unsigned char c : text)
        if (!is_safe_char(c)) {
            safe = false;
            break;
        }
    if (safe) return std::string(text);
    std::string out = "'";
    for (char c : text) {
        // A single quote cannot be escaped between single quotes, so the quoting is closed, the
        // quote is put in double quotes and the quoting is opened again: it's becomes 'it'"'"'s'.
        if (c == '\'')
            out += "'\"'\"'";
        else
            out += c;
    }
    out += '\'';
    return out;
}

}  // namespace tovalin::skill

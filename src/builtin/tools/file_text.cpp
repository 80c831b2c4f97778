/*
 * Finds line endings in one forward pass over the bytes, counting a "\r" and the "\n" after it as
 * one, and lays out numbered lines.
 */
#include "builtin/tools/file_text.h"

namespace tovalin::skill {

std::string normalize_newlines(std::string_view text) {
    if (text.find('\r') == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The views point into `text`, so its bytes must outlive the result.
std::vector<std::string_view> split_lines(std::string_view text, bool keep_ends) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c != '\n' && c != '\r') continue;
        std::size_t end = i;
        // `end` is already fixed here: "a\r\nb" gives "a", or "a\r\n" with `keep_ends`, and the
        // next line starts at 3.
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        lines.push_back(text.substr(start, (keep_ends ? i + 1 : end) - start));
        start = i + 1;
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

std::string numbered_line(long long number, std::string_view text) {
    std::string n = std::to_string(number);
    std::string out;
    // Longer numbers are not cut: 123456 moves the text one column right.
    if (n.size() < 5) out.assign(5 - n.size(), ' ');
    out += n;
    out += " | ";
    out += text;
    return out;
}

}  // namespace tovalin::skill

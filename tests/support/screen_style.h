#pragma once
// The character attributes a terminal shows at a piece of text, read back from a screen captured with
// its escapes (`tmux capture-pane -e`). tmux writes an attribute only where it changes from the cell
// before, and merges a reset with what follows ("ESC[0;2m" for dim text after bold text), so no fixed
// escape sequence can be looked for: every sequence before the text counts.

#include <cstddef>
#include <string>
#include <vector>

namespace tovalin::test {

struct ScreenStyle {
    bool found = false;
    bool bold = false;
    bool faint = false;
    int foreground = 39;  // 30..37 the eight basic colours (36 cyan), 39 the default
};

// The style at the first occurrence of `text` in `styled`.
inline ScreenStyle style_of(const std::string& styled, const std::string& text) {
    ScreenStyle style;
    const auto at = styled.find(text);
    if (at == std::string::npos) return style;
    style.found = true;
    for (auto esc = styled.find("\x1b["); esc != std::string::npos && esc < at; esc = styled.find("\x1b[", esc + 2)) {
        const auto end = styled.find_first_not_of("0123456789;", esc + 2);
        if (end == std::string::npos || styled[end] != 'm') continue;
        std::vector<int> codes;
        const std::string params = styled.substr(esc + 2, end - esc - 2);
        std::size_t from = 0;
        for (;;) {
            const auto semi = params.find(';', from);
            const std::string one = params.substr(from, semi == std::string::npos ? std::string::npos : semi - from);
            codes.push_back(one.empty() ? 0 : std::stoi(one));
            if (semi == std::string::npos) break;
            from = semi + 1;
        }
        for (std::size_t i = 0; i < codes.size(); ++i) {
            const int c = codes[i];
            if (c == 0) style = ScreenStyle{true};
            else if (c == 1) style.bold = true;
            else if (c == 2) style.faint = true;
            else if (c == 22) style.bold = style.faint = false;
            else if ((c >= 30 && c <= 37) || c == 39) style.foreground = c;
            else if (c == 38 || c == 48) i += (i + 1 < codes.size() && codes[i + 1] == 5) ? 2 : 4;  // extended colour
        }
    }
    return style;
}

}  // namespace tovalin::test

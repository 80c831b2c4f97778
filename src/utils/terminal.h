#pragma once
// Lines for the command-line programs: styled (bold, dim, coloured) when standard output is a
// terminal, plain otherwise, and flushed at once so that a reader of a pipe sees them as they come.

#include <string_view>

#include <fmt/color.h>

namespace tovalin::utils {

void print_styled_line(const fmt::text_style& style, std::string_view text);

// The commands' banner (bold cyan) and their quieter lines (dim).
inline void print_banner(std::string_view text) {
    print_styled_line(fmt::emphasis::bold | fmt::fg(fmt::terminal_color::cyan), text);
}
inline void print_dim(std::string_view text) { print_styled_line(fmt::emphasis::faint, text); }

}  // namespace tovalin::utils

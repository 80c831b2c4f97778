/*
 * Prints the text as an argument of "{}", so braces in it stay literal, then ends the line.
 */
#include "utils/terminal.h"

#include <unistd.h>

#include <cstdio>

namespace tovalin::utils {

void print_styled_line(const fmt::text_style& style, std::string_view text) {
    if (isatty(STDOUT_FILENO)) fmt::print(style, "{}", text);
    else fmt::print("{}", text);
    fmt::print("\n");
    std::fflush(stdout);
}

}  // namespace tovalin::utils

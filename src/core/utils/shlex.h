#pragma once
// Shell-word splitting and quoting with the POSIX rules of Python's shlex (split without comments,
// quote for /bin/sh), which the tool bridge uses to read and rewrite shell commands.

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tovalin::skill {

class ShlexError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// The words of a command line. Throws ShlexError "No closing quotation" or "No escaped character".
std::vector<std::string> shlex_split(std::string_view command);

// The text as one shell word: unchanged when it holds only [A-Za-z0-9_@%+=:,./-], else single-quoted.
std::string shlex_quote(std::string_view text);

}  // namespace tovalin::skill

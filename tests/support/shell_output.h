#pragma once
// Runs a shell command and gives what it printed, without the trailing blanks and line ends: tests use
// it to compute an expected value with a system tool.

#include <array>
#include <cstdio>
#include <string>

namespace tovalin::test {

inline std::string shell(const std::string& command) {
    std::string out;
    std::array<char, 256> buffer{};
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    while (fgets(buffer.data(), static_cast<int>(buffer.size()), pipe) != nullptr) out += buffer.data();
    pclose(pipe);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

}  // namespace tovalin::test

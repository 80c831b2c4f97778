/*
 * Writes the program and its cases to a temporary folder, runs python3 on them through a pipe and
 * parses what it prints. Failures are recorded in the running test without ending it, so control
 * returns to the caller, who must check the result's size before indexing.
 */
#include "python_oracle_helper.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "utils/text.h"

namespace tovalin::test {

nlohmann::ordered_json run_python_oracle(const std::string& program, const nlohmann::ordered_json& cases) {
    // A fresh name per call keeps test processes running side by side out of each other's files.
    const auto dir = std::filesystem::temp_directory_path() / ("tovalin_oracle_" + utils::uuid4());
    std::filesystem::create_directories(dir);
    const auto script = dir / "oracle.py";
    const auto input = dir / "cases.json";
    // The unnamed stream closes at the end of its statement, so the script is fully on disk before
    // python3 starts.
    std::ofstream(script) << program;
    std::ofstream(input) << cases.dump();
    const std::string command = "python3 '" + script.string() + "' '" + input.string() + "'";
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) output.append(buf, n);
        const int status = ::pclose(pipe);
        // A failed exit does not return early: output that still parses is handed back, with the
        // test already marked as failed.
        EXPECT_EQ(status, 0) << "python3 failed: " << output;
    } else {
        ADD_FAILURE() << "could not start python3";
    }
    std::filesystem::remove_all(dir);
    auto parsed = utils::json_parse(output);
    if (!parsed) {
        ADD_FAILURE() << "python3 printed no JSON: " << output;
        return nullptr;
    }
    return *parsed;
}

}  // namespace tovalin::test

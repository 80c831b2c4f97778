/*
 * Checks C++ results against Python by writing a program and its cases to a fresh directory,
 * running python3 on them and parsing what it prints.
 */
#include "executor_oracle_helper.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "middleware/utils/process_runner.h"
#include "utils/text.h"

namespace tovalin::test {

nlohmann::ordered_json python_oracle(const std::string& program, const nlohmann::ordered_json& cases) {
    const auto dir = std::filesystem::temp_directory_path() / ("tovalin_exec_oracle_" + utils::uuid4());
    std::filesystem::create_directories(dir);
    // Both streams are temporaries, closed at the end of their statements, so the files are
    // complete before python3 starts.
    std::ofstream(dir / "oracle.py") << program;
    std::ofstream(dir / "cases.json") << utils::json_dumps(cases);
    skill::ProcessSpec spec;
    spec.argv = {"python3", (dir / "oracle.py").string(), (dir / "cases.json").string()};
    spec.timeout = std::chrono::seconds(30);
    const auto result = skill::run_process_sync(spec);
    std::filesystem::remove_all(dir);
    // The directory is already gone here, so a failure leaves nothing behind.
    EXPECT_EQ(result.exit_code, 0) << result.err;
    auto parsed = utils::json_parse(result.out);
    if (!parsed) {
        ADD_FAILURE() << "python3 printed no JSON: " << result.out << result.err;
        return nullptr;
    }
    return *parsed;
}

}  // namespace tovalin::test

#pragma once
// Python 3 as the oracle for behaviour that must match Python's: one child process per table, fed
// the cases as JSON, answering one JSON value per case.

#include <string>

#include <nlohmann/json.hpp>

namespace tovalin::test {

// Runs `python3 -c <program> <cases file>`. The program reads the cases (a JSON list) from the file
// named by sys.argv[1] and prints one JSON document (normally a list, one answer per case).
// Fails the current test (and answers null) when python3 fails or prints no JSON.
nlohmann::ordered_json run_python_oracle(const std::string& program, const nlohmann::ordered_json& cases);

}  // namespace tovalin::test

#pragma once
// python3 as the oracle for the patterns and digests that must match Python's re and hashlib: one
// child process per table, fed the cases as JSON, answering one JSON value per case.

#include <string>

#include <nlohmann/json.hpp>

namespace tovalin::test {

// Runs `python3 <program> <cases file>`; the program reads the JSON list of cases from sys.argv[1] and
// prints one JSON document. Fails the current test (and answers null) when python3 fails.
nlohmann::ordered_json python_oracle(const std::string& program, const nlohmann::ordered_json& cases);

}  // namespace tovalin::test

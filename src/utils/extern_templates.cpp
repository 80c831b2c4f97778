// The one compiled copy of the JSON templates that src/extern_templates/nlohmann/json.hpp declares for
// every file (nlohmann::json here, ordered_json in extern_templates_ordered.cpp: two files build in parallel).
#include <nlohmann/json.hpp>

TOVALIN_JSON_TEMPLATES(, nlohmann::basic_json<>)

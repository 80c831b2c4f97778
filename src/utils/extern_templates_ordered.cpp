// The one compiled copy of the ordered_json templates that src/extern_templates/nlohmann/json.hpp declares
// for every file.
#include <nlohmann/json.hpp>

TOVALIN_JSON_TEMPLATES(, nlohmann::basic_json<nlohmann::ordered_map>)

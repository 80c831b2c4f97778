// The one compiled copy of the JSON templates that extern_templates.h declares for every file.
#include "utils/extern_templates.h"

TOVALIN_JSON_TEMPLATES(, nlohmann::basic_json<>)
TOVALIN_JSON_TEMPLATES(, nlohmann::basic_json<nlohmann::ordered_map>)

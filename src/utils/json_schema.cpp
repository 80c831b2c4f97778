/*
 * Checks a JSON value against a JSON Schema with valijson and reports one violation. Both
 * documents are turned into plain nlohmann::json by writing and parsing them again, whole floats
 * in the instance become integers, and the validator then collects its errors, from which the
 * deepest one is chosen. The caller's values are left unchanged.
 */
#include "utils/json_schema.h"

#include <cmath>
#include <cstdint>
#include <vector>

#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validation_results.hpp>
#include <valijson/validator.hpp>

namespace tovalin::utils {

namespace {

// Turns the validator's path into a dotted one: "<root>", "[tools]", "[0]" gives "tools.0", and
// the root alone gives an empty key.
std::string context_key(const std::vector<std::string>& context) {
    std::string key;
    for (const auto& part : context) {
        if (part == "<root>") continue;
        std::string segment = part;
        if (segment.size() >= 2 && segment.front() == '[' && segment.back() == ']') {
            segment = segment.substr(1, segment.size() - 2);
        }
        if (!key.empty()) key += '.';
        key += segment;
    }
    return key;
}

// JSON Schema counts a number whose fraction part is zero (8765.0) as an integer; the validator only
// counts numbers written without one, so such numbers are handed to it as integers.
void whole_numbers_as_integers(nlohmann::json& value) {
    if (value.is_structured()) {
        for (auto& item : value) whole_numbers_as_integers(item);
        return;
    }
    if (!value.is_number_float()) return;
    const double d = value.get<double>();
    // The upper bound is exclusive because 2^63 itself does not fit in int64_t, and casting it
    // would be undefined. 8192.0 becomes 8192; 0.5 and 1e300 stay floats.
    if (std::isfinite(d) && std::trunc(d) == d && d >= -0x1p63 && d < 0x1p63) value = static_cast<std::int64_t>(d);
}

}  // namespace

std::optional<SchemaViolation> check_json_schema(const nlohmann::ordered_json& schema_json,
                                                 const nlohmann::ordered_json& instance_json) {
    const nlohmann::json schema_doc = nlohmann::json::parse(schema_json.dump());
    // Invalid UTF-8 is replaced here, since a default dump would throw on it.
    nlohmann::json instance = nlohmann::json::parse(instance_json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    whole_numbers_as_integers(instance);

    valijson::Schema schema;
    valijson::SchemaParser parser;
    valijson::adapters::NlohmannJsonAdapter schema_adapter(schema_doc);
    parser.populateSchema(schema_adapter, schema);

    valijson::Validator validator;
    valijson::ValidationResults results;
    valijson::adapters::NlohmannJsonAdapter instance_adapter(instance);
    if (validator.validate(schema, instance_adapter, &results)) return std::nullopt;

    valijson::ValidationResults::Error error;
    std::string best_key;
    std::string best_description = "does not match the schema";
    std::size_t best_depth = 0;
    bool first = true;
    while (results.popError(error)) {
        // The strict comparison keeps the first error popped among those of equal depth.
        if (first || error.context.size() > best_depth) {
            best_depth = error.context.size();
            best_key = context_key(error.context);
            best_description = error.description;
            first = false;
        }
    }
    return SchemaViolation{best_key, best_description};
}

}  // namespace tovalin::utils

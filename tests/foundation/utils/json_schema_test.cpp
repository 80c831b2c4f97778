/*
 * Checks instances against a small nested schema. An empty result means the instance is valid;
 * otherwise the violation gives the path of the offending value and a description.
 */
#include "utils/json_schema.h"

#include <gtest/gtest.h>

namespace tovalin::utils {
namespace {

TEST(JsonSchema, NamesTheDeepestViolationAndCountsWholeNumbersAsIntegers) {
    const auto schema = nlohmann::ordered_json::parse(R"({
        "type": "object", "required": ["query"],
        "properties": {"query": {"type": "string"},
                       "limits": {"type": "object", "properties": {"count": {"type": "integer", "minimum": 1}}}}})");
    EXPECT_FALSE(check_json_schema(schema, nlohmann::ordered_json::parse(R"({"query": "x", "limits": {"count": 3}})")));
    // 3.0 is written as a float but has no fractional part, so it passes as an integer.
    EXPECT_FALSE(check_json_schema(schema, nlohmann::ordered_json::parse(R"({"query": "x", "limits": {"count": 3.0}})")));

    // Keys are dotted paths: 0 breaks the minimum and 2.5 the type, both at limits.count. A
    // missing query is the fault of the root object, whose path is empty.
    const struct { const char* instance; const char* key; } cases[] = {
        {R"({"query": "x", "limits": {"count": 0}})", "limits.count"},
        {R"({"query": "x", "limits": {"count": 2.5}})", "limits.count"},
        {R"({"query": 7})", "query"},
        {R"({})", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.instance);
        const auto violation = check_json_schema(schema, nlohmann::ordered_json::parse(c.instance));
        ASSERT_TRUE(violation);
        EXPECT_EQ(violation->key, c.key);
        EXPECT_FALSE(violation->description.empty());
    }
}

}  // namespace
}  // namespace tovalin::utils

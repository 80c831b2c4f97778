#pragma once
// Reading the platforms' JSON records: a missing key, a record that is no object and a value of an
// unexpected kind all read as empty, so one odd field never fails a whole message.

#include <string>

#include <nlohmann/json.hpp>

namespace tovalin::im::platform {

// The value under `key`, or null.
inline const nlohmann::ordered_json& member(const nlohmann::ordered_json& record, const char* key) {
    static const nlohmann::ordered_json kNull;
    if (!record.is_object()) return kNull;
    const auto it = record.find(key);
    return it == record.end() ? kNull : *it;
}

// A text field: text as it is, numbers as decimal text, anything else empty.
inline std::string text_of(const nlohmann::ordered_json& record, const char* key) {
    const auto& v = member(record, key);
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number()) return v.dump();
    return {};
}

}  // namespace tovalin::im::platform

#pragma once
// One tool call as the model client hands it over: an id, the tool's name and its arguments as JSON text.

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "utils/text.h"

namespace tovalin::test {

inline nlohmann::ordered_json call(std::string id, std::string name, nlohmann::ordered_json arguments) {
    return nlohmann::ordered_json{
        {"id", std::move(id)}, {"name", std::move(name)}, {"arguments", utils::json_dumps(arguments)}};
}

}  // namespace tovalin::test

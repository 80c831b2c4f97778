/*
 * Converts stored times and JSON columns into record fields, and checks JSON fields before they
 * are written. The readers are lenient and fall back to a default or an empty value, so one bad
 * column does not stop a list. The checks are strict and throw ValidationError.
 */
#include "middleware/storage/row_codec.h"

#include "utils/logger.h"

namespace tovalin::storage::detail {

std::string time_text(const StoredTime& t) { return utils::format_stored(t); }

// Read in place: a history of thousands of rows would otherwise copy every time and JSON text once more.
StoredTime read_time(const Statement& stmt, int column) {
    // The view belongs to the statement's current row, so it must be used before the next step.
    const std::string_view text = stmt.column_view(column);
    if (auto parsed = utils::parse_stored(text)) return *parsed;
    SPDLOG_LOGGER_WARN(get_logger("middleware.storage.models"), "Unreadable stored time '{}'", text);
    return StoredTime{};
}

Json read_object(const Statement& stmt, int column) {
    if (stmt.is_null(column)) return Json::object();
    auto value = parse_json_text(stmt.column_view(column));
    // A value of another type, such as a list, is replaced by {} without a log entry.
    if (value && value->is_object()) return std::move(*value);
    return Json::object();
}

std::optional<Json> read_optional_json(const Statement& stmt, int column) {
    if (stmt.is_null(column)) return std::nullopt;
    return parse_json_text(stmt.column_view(column));
}

void require_object(const Json& value, const char* field) {
    if (!value.is_object()) throw ValidationError(std::string(field) + ": expected an object");
}

void require_optional_object(const std::optional<Json>& value, const char* field) {
    if (value && !value->is_null()) require_object(*value, field);
}

// An absent value, a JSON null and an empty list all pass; [{}, 1] throws at its second item.
void require_list_of_objects(const std::optional<Json>& value, const char* field) {
    if (!value || value->is_null()) return;
    if (!value->is_array()) throw ValidationError(std::string(field) + ": expected a list of objects");
    for (const auto& item : *value) {
        if (!item.is_object()) throw ValidationError(std::string(field) + ": expected a list of objects");
    }
}

}  // namespace tovalin::storage::detail

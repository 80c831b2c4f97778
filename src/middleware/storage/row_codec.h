#pragma once
// Reading and writing the typed columns shared by the services (times, JSON, validation).

#include <optional>
#include <string>

#include "middleware/storage/models.h"
#include "middleware/storage/sqlite_db.h"

namespace tovalin::storage::detail {

std::string time_text(const StoredTime& t);
// A stored time; text that is not a time reads as the epoch (and is logged) rather than failing a list.
StoredTime read_time(const Statement& stmt, int column);

// JSON columns: an object column that reads empty or not as an object answers {}; a list column [].
Json read_object(const Statement& stmt, int column);
std::optional<Json> read_optional_json(const Statement& stmt, int column);

void require_object(const Json& value, const char* field);
void require_optional_object(const std::optional<Json>& value, const char* field);
void require_list_of_objects(const std::optional<Json>& value, const char* field);

}  // namespace tovalin::storage::detail

#pragma once
// The one codec between database files and the addresses the configuration and the engine use.

#include <filesystem>
#include <string>

namespace tovalin::storage {

// "file://" + the absolute path, percent-encoded where an SQLite URI needs it (the configuration's form).
std::string db_url_from_path(const std::filesystem::path& path);

// The file of a database address: a "file:" URI (only its path is used, so no URI parameter can
// change how the file is opened), an "sqlite:///<path>" or "sqlite+<driver>:///<path>" address, or a
// plain path as it is. Another scheme, or an address without a path: std::invalid_argument.
std::filesystem::path db_path_from_url(const std::string& db_url);

}  // namespace tovalin::storage

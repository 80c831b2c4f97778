#pragma once
// The library's one way to replace a state file: owner-only, forced to disk, renamed into place.

#include <filesystem>
#include <string_view>

namespace tovalin::weixin {

// Writes `data` to a temporary file of a name no other writer uses, then renames it over `path`, so
// concurrent writers (other managers, other processes) each leave a whole file and the last rename
// wins. Throws std::filesystem::filesystem_error; the previous file stays whole on failure.
void write_private_file(const std::filesystem::path& path, std::string_view data);

}  // namespace tovalin::weixin

#pragma once
// Where the application's read-only packaged files live (configuration, schema, migrations, model
// tables, the vec0 extension, tokenizer ranks).

#include <filesystem>

namespace tovalin::utils {

// The folder of the running executable.
std::filesystem::path executable_dir();

// The packaged resources folder: $TOVALIN_RESOURCES_DIR when set, else the first of
// <exe>/resources, <exe>/../resources, <exe>/../share/tovalin-r/resources that exists.
// When none exists it answers <exe>/resources, so the caller's own "file not found" names a real place.
std::filesystem::path resources_dir();

}  // namespace tovalin::utils

#pragma once
// The argument names that the tool bridge and the path validator treat as paths.

#include <array>
#include <string_view>

namespace tovalin::skill {

inline constexpr std::array<std::string_view, 21> PATH_LIKE_KEYS = {
    "dir",       "path",       "root",      "source",      "to_path",    "base_dir",    "dst_path",
    "filename",  "filepath",   "src_path",  "work_dir",    "directory",  "file_path",   "from_path",
    "input_dir", "workspace",  "input_path", "output_dir", "destination", "output_path", "target_path",
};

inline bool is_path_like_key(std::string_view key) {
    for (auto k : PATH_LIKE_KEYS)
        if (k == key) return true;
    return false;
}

}  // namespace tovalin::skill

#pragma once
// Where the skills shipped with the program are: a source checkout's tree (source mode only), the
// packaged resources, or beside the installed executable.

#include <filesystem>

namespace tovalin::config {

// The first existing "builtin/skills" folder, searched in this order: in source mode, upwards from the
// current folder through folders that mark a checkout (CMakeLists.txt, .git, src/bootstrap.cpp), under
// their "resources" first; the packaged resources; beside a packaged executable; upwards from the
// executable's folder. None: std::runtime_error.
std::filesystem::path find_builtin_skills_dir();

}  // namespace tovalin::config

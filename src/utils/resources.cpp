/*
 * Finds the running executable's folder through Linux's /proc/self/exe and, from there or from an
 * environment override, the resources folder.
 */
#include "utils/resources.h"

#include <cstdlib>
#include <system_error>

namespace tovalin::utils {

std::filesystem::path executable_dir() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::filesystem::current_path();
    return exe.parent_path();
}

std::filesystem::path resources_dir() {
    if (const char* env = std::getenv("TOVALIN_RESOURCES_DIR"); env != nullptr && *env != '\0') return env;
    const auto exe = executable_dir();
    // For an executable in /opt/app/bin the order is /opt/app/bin/resources, /opt/app/resources,
    // then /opt/app/share/tovalin-r/resources; a candidate that cannot be examined is passed over.
    for (const auto& candidate : {exe / "resources", exe.parent_path() / "resources",
                                  exe.parent_path() / "share" / "tovalin-r" / "resources"}) {
        std::error_code ec;
        if (std::filesystem::is_directory(candidate, ec)) return candidate;
    }
    return exe / "resources";
}

}  // namespace tovalin::utils

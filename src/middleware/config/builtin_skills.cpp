#include "middleware/config/builtin_skills.h"

#include <stdexcept>

#include "utils/paths.h"
#include "utils/resources.h"

namespace tovalin::config {

namespace fs = std::filesystem;

fs::path find_builtin_skills_dir() {
    std::error_code ec;
    const fs::path rel = fs::path("builtin") / "skills";
    auto dir_exists = [&](const fs::path& p) { return fs::is_directory(p, ec); };

    // A source checkout run from inside its tree. Only in source mode: an installed program must not
    // pick up a builtin/skills folder that someone placed above whatever folder it was started in.
    if (!utils::PathManager::is_packaged_runtime()) {
        const fs::path cwd = fs::current_path(ec);
        if (!ec) {
            for (fs::path dir = cwd;; dir = dir.parent_path()) {
                const bool marked = fs::exists(dir / "CMakeLists.txt", ec) || fs::exists(dir / ".git", ec) ||
                                    fs::exists(dir / "src" / "bootstrap.cpp", ec);
                if (marked) {
                    if (dir_exists(dir / "resources" / rel)) return dir / "resources" / rel;
                    if (dir_exists(dir / rel)) return dir / rel;
                }
                if (dir == dir.parent_path()) break;
            }
        }
    }
    // The program's packaged resources.
    if (const fs::path p = utils::resources_dir() / rel; dir_exists(p)) return p;
    // An installed executable with the skills beside it.
    const fs::path exe_dir = utils::executable_dir();
    if (utils::is_packaged_executable() && dir_exists(exe_dir / rel)) return exe_dir / rel;
    // Upwards from the program's own folder.
    if (!exe_dir.empty()) {
        for (fs::path dir = exe_dir;; dir = dir.parent_path()) {
            if (dir_exists(dir / "resources" / rel)) return dir / "resources" / rel;
            if (dir_exists(dir / rel)) return dir / rel;
            if (dir == dir.parent_path()) break;
        }
    }
    throw std::runtime_error(
        "无法找到 builtin/skills 目录。源码环境: 期望在项目根目录下。打包环境: 期望作为 tovalin_r.builtin.skills 资源。");
}

}  // namespace tovalin::config

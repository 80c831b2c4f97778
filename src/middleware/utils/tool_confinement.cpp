#include "middleware/utils/tool_confinement.h"

#include <linux/landlock.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <set>

#include "middleware/config/config_manager.h"
#include "utils/logger.h"
#include "utils/resources.h"

namespace tovalin::skill {

namespace fs = std::filesystem;

namespace {

auto logger() { return get_logger("middleware.utils.tool_confinement"); }

std::optional<std::string> variable(const std::optional<std::map<std::string, std::string>>& env, const char* name) {
    if (env) {
        const auto it = env->find(name);
        if (it != env->end()) return it->second;
        return std::nullopt;
    }
    if (const char* v = std::getenv(name)) return std::string(v);
    return std::nullopt;
}

}  // namespace

bool kernel_has_landlock() {
    static const bool has = [] {
#ifdef SYS_landlock_create_ruleset
        return ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION) >= 1;
#else
        return false;
#endif
    }();
    return has;
}

std::vector<std::string> tool_call_launcher_argv(const fs::path& cwd,
                                                 const std::optional<std::map<std::string, std::string>>& env) {
    const fs::path launcher = utils::resources_dir() / "bin" / "tovalin-launch";
    static std::once_flag missing_once, unconfined_once;
    if (::access(launcher.c_str(), X_OK) != 0) {
        std::call_once(missing_once, [&] {
            logger()->warn("The tool-call launcher {} is missing: tool-call children start directly, unconfined, and "
                           "what they leave running is not ended",
                           launcher.string());
        });
        return {};
    }
    if (!kernel_has_landlock())
        std::call_once(unconfined_once, [] {
            logger()->warn("This kernel has no Landlock: tool-call children are not confined to their folders; only "
                           "the shell tool's command rules apply");
        });

    std::set<std::string> reads{"/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32", "/etc",
                                "/opt", "/proc", "/sys", "/dev", "/run", "/var/lib"};
    std::set<std::string> writes{"/tmp", "/var/tmp", "/dev/shm", "/dev/null", "/dev/zero", "/dev/full"};
    auto add = [](std::set<std::string>& to, const fs::path& p) {
        if (!p.empty() && p.is_absolute()) to.insert(p.lexically_normal().string());
    };
    if (!cwd.empty()) {
        std::error_code ec;
        add(writes, fs::absolute(cwd, ec));
    }
    if (auto tmp = variable(env, "TMPDIR")) add(writes, *tmp);
    // The package caches of pip and uv live there, and libraries that keep a cache (fontconfig,
    // matplotlib) complain on standard error, which a Python run reads as a failure, when it is shut.
    if (auto cache = variable(env, "XDG_CACHE_HOME")) add(writes, *cache);
    if (auto home = variable(env, "HOME")) add(writes, fs::path(*home) / ".cache");
    // A Python installation may live anywhere (a version manager keeps them in the home): the
    // installations of the interpreters on the PATH and of the environment are readable.
    auto add_installation = [&](const fs::path& interpreter) {
        std::error_code ec;
        const fs::path real = fs::canonical(interpreter, ec);
        if (!ec && real.has_parent_path() && real.parent_path().has_parent_path()) add(reads, real.parent_path().parent_path());
    };
    if (auto path = variable(env, "PATH")) {
        std::size_t start = 0;
        while (start <= path->size()) {
            const auto end = std::min(path->find(':', start), path->size());
            const fs::path dir(path->substr(start, end - start));
            add(reads, dir);
            if (dir.filename() == "shims") add(reads, dir.parent_path());  // a version manager's root
            for (const char* name : {"python3", "python"}) add_installation(dir / name);
            start = end + 1;
        }
    }
    add(reads, utils::resources_dir());
    try {
        if (config::g_config.is_loaded()) {
            const auto paths = config::g_config.paths();
            if (paths.workspace_dir) add(writes, *paths.workspace_dir);
            if (paths.venv_dir) add(writes, *paths.venv_dir);
            if (paths.skills_dir) add(reads, *paths.skills_dir);
        }
    } catch (const std::exception& e) {
        logger()->debug("No configured folders for the tool-call rules: {}", e.what());
    }
    if (auto venv = variable(env, "VIRTUAL_ENV")) {
        add(writes, *venv);
        add_installation(fs::path(*venv) / "bin" / "python");
    }

    std::vector<std::string> argv{launcher.string()};
    for (const auto& r : reads) {
        argv.push_back("--read");
        argv.push_back(r);
    }
    for (const auto& w : writes) {
        argv.push_back("--write");
        argv.push_back(w);
    }
    argv.push_back("--");
    return argv;
}

}  // namespace tovalin::skill

#pragma once
// A test home with a loaded configuration and a fake `uv` on PATH that makes a light environment whose
// interpreter is the machine's own python3, so the shell and Python tools run real children through
// the real sandbox without building a virtual environment.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "middleware/config/config_manager.h"
#include "middleware/utils/process_runner.h"
#include "support/temp_home.h"

namespace tovalin::skill::test_support {

// What a call runs (or reads) must be open to others: run as root, a call runs as an ordinary account.
inline constexpr auto kRunnableByCalls = std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                         std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                         std::filesystem::perms::others_exec;

// The ordinary account a call runs as when the program runs as root.
inline constexpr unsigned kCallAccount = 65534;

// What the process layer does before a call when the program runs as root, done ahead by a test whose
// snapshot must not count it as the call's doing: `dir` and everything in it become the call's
// account's. Nothing as an ordinary account.
inline void give_to_call_account(const std::filesystem::path& dir) {
    if (::geteuid() != 0) return;
    ::lchown(dir.c_str(), kCallAccount, kCallAccount);
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) ::lchown(e.path().c_str(), kCallAccount, kCallAccount);
}

inline const char* kFakeUv = R"(#!/bin/sh
echo "$*" >> "$UV_FAKE_LOG"
case "$1" in
  venv) mkdir -p "$2/bin"; ln -sf "$UV_FAKE_PYTHON" "$2/bin/python"; exit 0 ;;
  pip) exit 0 ;;
esac
exit 9
)";

inline std::string real_python() {
    static const std::string exe = [] {
        auto r = run_process_sync({.argv = {"python3", "-c", "import sys; print(sys.executable)"}});
        return r.out.substr(0, r.out.find('\n'));
    }();
    return exe;
}

// Whether a `sleep` with `marker` in its command line still runs.
inline bool running(const std::string& marker) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string cmdline = test::read_file(entry.path() / "cmdline");
        for (auto& c : cmdline)
            if (c == '\0') c = ' ';
        if (cmdline.find(marker) != std::string::npos && cmdline.find("sleep") != std::string::npos) return true;
    }
    return false;
}

// Whether the processes with `marker` are gone within 10 s. Killed with their call, they go at once,
// but the kernel may end a namespace's other processes only after the call's own process is reaped:
// on a loaded machine they were still there a moment later. They sleep for weeks (the marker is part
// of the number), so one that was not killed is still there.
inline bool gone(const std::string& marker) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (running(marker)) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

class SandboxHome : public test::TempHome {
protected:
    void SetUp() override {
        const auto bin = home() / "bin";
        test::write_file(bin / "uv", kFakeUv);
        std::filesystem::permissions(bin / "uv", kRunnableByCalls);
        std::filesystem::create_directories(home() / ".cache");
        set_env("UV_FAKE_LOG", (home() / ".cache" / "uv.log").string());  // installs may write the cache
        set_env("UV_FAKE_PYTHON", real_python());
        set_env("PATH", bin.string() + ":/usr/local/bin:/usr/bin:/bin");
        test::write_file(home() / "tovalin_r" / "config.json", config::ConfigManager::default_user_config().dump());
        config::g_config.load();
    }
    std::string uv_log() const { return test::read_file(home() / ".cache" / "uv.log"); }
};

}  // namespace tovalin::skill::test_support

/*
 * Gives tests a throwaway home folder by rewriting the process environment, and supplies small
 * file and path helpers. Old values are kept in maps from name to optional string, so an unset
 * variable is unset again afterwards. Two layers nest: the fixture's own changes are undone first,
 * then those of its ScopedHome.
 */
#include "support/temp_home.h"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

namespace tovalin::test {

namespace {

// The constructor saves and the destructor restores exactly these names, so a variable newly set
// in the constructor must be listed here too.
const char* const kHomeVariables[] = {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME",
                                      "XDG_CACHE_HOME", "TOVALIN_PACKAGED"};

// Copies the value, since a later setenv may invalidate the pointer getenv returned.
std::optional<std::string> get_env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
}

void put_env(const std::string& name, const std::optional<std::string>& value) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
}

}  // namespace

ScopedHome::ScopedHome() {
    std::random_device rd;
    const auto base = std::filesystem::temp_directory_path();
    // create_directory answers false for a folder that already exists, so a number already taken
    // leads to another draw.
    do {
        root_ = base / ("tovalin-test-" + std::to_string(rd()));
    } while (!std::filesystem::create_directory(root_));
    for (const char* name : kHomeVariables) saved_[name] = get_env(name);
    put_env("HOME", root_.string());
    put_env("XDG_CONFIG_HOME", (root_ / ".config").string());
    put_env("XDG_DATA_HOME", (root_ / ".local" / "share").string());
    put_env("XDG_STATE_HOME", (root_ / ".local" / "state").string());
    put_env("XDG_CACHE_HOME", (root_ / ".cache").string());
    put_env("TOVALIN_PACKAGED", std::nullopt);
}

ScopedHome::~ScopedHome() {
    for (const auto& [name, value] : saved_) put_env(name, value);
    // With an error code, a failed removal does not throw out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
}

// Only the first call for a name saves the old value: after a, then b, then c, TearDown restores
// a.
void TempHome::set_env(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_env_.contains(name)) saved_env_[name] = get_env(name.c_str());
    put_env(name, value);
}

void TempHome::TearDown() {
    for (const auto& [name, value] : saved_env_) put_env(name, value);
    saved_env_.clear();
}

void write_file(const std::filesystem::path& path, std::string_view text) {
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// An empty variable counts as unset. From /b/tests/t, `beside` "../bin/x" gives /b/bin/x.
std::filesystem::path build_path(const char* env, std::string_view beside) {
    if (const char* path = std::getenv(env); path && *path) return path;
    std::error_code ec;
    const auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
    return (program.parent_path() / beside).lexically_normal();
}

std::filesystem::path source_dir() {
    if (const char* dir = std::getenv("TOVALIN_SOURCE_DIR")) return dir;
    return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
}

}  // namespace tovalin::test

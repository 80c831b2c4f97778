#pragma once
// Every test runs with its own temporary home folder: HOME and the per-user folders (XDG, the
// packaged-mode switch) point into it, so no test reads or writes a real user's files.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace tovalin::test {

// Creates a fresh folder, points HOME and the XDG folders into it, and restores the environment and
// removes the folder when it goes out of scope.
class ScopedHome {
public:
    ScopedHome();
    ~ScopedHome();
    ScopedHome(const ScopedHome&) = delete;
    ScopedHome& operator=(const ScopedHome&) = delete;

    const std::filesystem::path& path() const { return root_; }

private:
    std::filesystem::path root_;
    std::map<std::string, std::optional<std::string>> saved_;
};

// Base fixture: `home()` is this test's own home folder.
class TempHome : public ::testing::Test {
protected:
    const std::filesystem::path& home() const { return home_.path(); }

    // Sets (or, with nullopt, unsets) an environment variable for the rest of this test.
    void set_env(const std::string& name, const std::optional<std::string>& value);

private:
    ScopedHome home_;
    std::map<std::string, std::optional<std::string>> saved_env_;

protected:
    void TearDown() override;
};

// Writes `text` to `path`, creating its folders.
void write_file(const std::filesystem::path& path, std::string_view text);
std::string read_file(const std::filesystem::path& path);

// The source tree (for fixtures kept beside the tests).
std::filesystem::path source_dir();

// A file of the build that a test runs or loads (a program, a plugin folder): the path ctest hands over
// in the environment variable `env`, or, for a test program started by hand, `beside` taken from the
// test program's own folder. Build paths never go into a compile's definitions, so a clone in another
// folder compiles the tests from the cache.
std::filesystem::path build_path(const char* env, std::string_view beside);

}  // namespace tovalin::test

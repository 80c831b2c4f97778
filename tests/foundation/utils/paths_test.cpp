#include "utils/paths.h"

#include <map>

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace tovalin::utils {
namespace {

namespace fs = std::filesystem;
using test::TempHome;

class PathsTest : public TempHome {};

EnvLookup env_of(std::map<std::string, std::string, std::less<>> values) {
    return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
        auto it = values.find(name);
        if (it == values.end()) return std::nullopt;
        return it->second;
    };
}

TEST_F(PathsTest, SourceModePutsEverythingUnderHomeTovalinR) {
    const fs::path root = home() / "tovalin_r";
    EXPECT_FALSE(PathManager::is_packaged_runtime());
    EXPECT_EQ(PathManager::get_home_dir(), home());
    EXPECT_EQ(PathManager::get_project_root_dir(), root);
    EXPECT_EQ(PathManager::get_data_dir(), root);
    EXPECT_EQ(PathManager::get_config_file(), root / "config.json");
    EXPECT_EQ(PathManager::get_workspace_dir(), root / "workspace");
    EXPECT_EQ(PathManager::get_skills_dir(), root / "skills");
    EXPECT_EQ(PathManager::get_db_dir(), root / "db");
    EXPECT_EQ(PathManager::get_logs_dir(), root / "logs");
    EXPECT_EQ(PathManager::get_venv_dir(), root / ".venv");
    EXPECT_EQ(PathManager::get_context_dir(), root / "context");
}

TEST_F(PathsTest, PackagedModeUsesTheXdgFoldersAndKeepsLogsOutOfTheDataFolder) {
    set_env("TOVALIN_PACKAGED", "1");
    const fs::path config = home() / ".config" / "tovalin_r";
    const fs::path data = home() / ".local" / "share" / "tovalin_r";
    EXPECT_TRUE(PathManager::is_packaged_runtime());
    EXPECT_EQ(PathManager::get_home_dir(), home());
    EXPECT_EQ(PathManager::get_project_root_dir(), config);
    EXPECT_EQ(PathManager::get_config_file(), config / "config.json");
    EXPECT_EQ(PathManager::get_data_dir(), data);
    EXPECT_EQ(PathManager::get_workspace_dir(), data / "workspace");
    EXPECT_EQ(PathManager::get_skills_dir(), data / "skills");
    EXPECT_EQ(PathManager::get_db_dir(), data / "db");
    EXPECT_EQ(PathManager::get_venv_dir(), data / ".venv");
    EXPECT_EQ(PathManager::get_context_dir(), data / "context");
    EXPECT_EQ(PathManager::get_logs_dir(), home() / ".local" / "state" / "tovalin_r" / "log");

    const auto logs = PathManager::get_logs_dir().lexically_relative(PathManager::get_data_dir());
    EXPECT_TRUE(logs.empty() || *logs.begin() == "..") << logs;
}

TEST_F(PathsTest, EnvironmentSwitchIsReadOnEveryCall) {
    struct Case {
        std::optional<std::string> value;
        bool packaged;
    };
    const Case cases[] = {{"1", true},     {"on", true},  {"yes", true}, {"YES", true}, {"True", true},
                          {"TRUE", true},  {"0", false},  {"no", false}, {"", false},   {"off", false},
                          {"false", false}, {" 1", false}, {std::nullopt, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("<unset>"));
        set_env("TOVALIN_PACKAGED", c.value);
        EXPECT_EQ(PathManager::is_packaged_runtime(), c.packaged);
        EXPECT_EQ(PathManager::get_workspace_dir(),
                  c.packaged ? home() / ".local" / "share" / "tovalin_r" / "workspace"
                             : home() / "tovalin_r" / "workspace");
    }
}

TEST_F(PathsTest, ExplicitModeWinsOverDetection) {
    set_env("TOVALIN_PACKAGED", "true");
    EXPECT_EQ(PathManager::get_workspace_dir(false), home() / "tovalin_r" / "workspace");
    EXPECT_EQ(PathManager::get_logs_dir(false), home() / "tovalin_r" / "logs");
    EXPECT_EQ(PathManager::get_data_dir(false), PathManager::get_project_root_dir(false));

    set_env("TOVALIN_PACKAGED", std::nullopt);
    EXPECT_EQ(PathManager::get_config_file(true), home() / ".config" / "tovalin_r" / "config.json");
    EXPECT_EQ(PathManager::get_db_dir(true), home() / ".local" / "share" / "tovalin_r" / "db");
}

TEST_F(PathsTest, NoOperationCreatesAFolder) {
    for (bool packaged : {false, true}) {
        PathManager::get_project_root_dir(packaged);
        PathManager::get_config_file(packaged);
        PathManager::get_data_dir(packaged);
        PathManager::get_workspace_dir(packaged);
        PathManager::get_skills_dir(packaged);
        PathManager::get_db_dir(packaged);
        PathManager::get_logs_dir(packaged);
        PathManager::get_venv_dir(packaged);
        PathManager::get_context_dir(packaged);
    }
    EXPECT_FALSE(PathManager::describe().empty());
    EXPECT_TRUE(fs::is_empty(home()));
}

TEST(PlatformDirs, FollowEachPlatformsConventions) {
    struct Case {
        const char* label;
        Platform platform;
        fs::path home;
        std::map<std::string, std::string, std::less<>> env;
        PlatformDirs expected;
    };
    const fs::path h = "/home/ann";
    const fs::path w = "C:/Users/ann";
    const Case cases[] = {
        {"linux defaults", Platform::Linux, h, {},
         {h / ".config/tovalin_r", h / ".local/share/tovalin_r", h / ".local/state/tovalin_r/log"}},
        {"linux xdg", Platform::Linux, h,
         {{"XDG_CONFIG_HOME", "/x/cfg"}, {"XDG_DATA_HOME", "/x/data"}, {"XDG_STATE_HOME", "/x/state"}},
         {"/x/cfg/tovalin_r", "/x/data/tovalin_r", "/x/state/tovalin_r/log"}},
        {"linux empty or relative xdg ignored", Platform::Linux, h,
         {{"XDG_CONFIG_HOME", ""}, {"XDG_DATA_HOME", "rel/data"}},
         {h / ".config/tovalin_r", h / ".local/share/tovalin_r", h / ".local/state/tovalin_r/log"}},
        {"windows localappdata", Platform::Windows, w, {{"LOCALAPPDATA", "D:/Local"}},
         {"D:/Local/tovalin_r/tovalin_r", "D:/Local/tovalin_r/tovalin_r", "D:/Local/tovalin_r/tovalin_r/Logs"}},
        {"windows without localappdata", Platform::Windows, w, {},
         {w / "AppData/Local/tovalin_r/tovalin_r", w / "AppData/Local/tovalin_r/tovalin_r",
          w / "AppData/Local/tovalin_r/tovalin_r/Logs"}},
        {"macos", Platform::MacOS, "/Users/ann", {{"XDG_CONFIG_HOME", "/ignored"}},
         {"/Users/ann/Library/Application Support/tovalin_r", "/Users/ann/Library/Application Support/tovalin_r",
          "/Users/ann/Library/Logs/tovalin_r"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const PlatformDirs dirs = platform_dirs(c.platform, c.home, env_of(c.env));
        EXPECT_EQ(dirs.config, c.expected.config);
        EXPECT_EQ(dirs.data, c.expected.data);
        EXPECT_EQ(dirs.log, c.expected.log);
    }
}

TEST(PlatformDirs, HomeComesFromThePlatformsVariables) {
    EXPECT_EQ(home_from_env(Platform::Linux, env_of({{"HOME", "/home/bo"}})), fs::path("/home/bo"));
    EXPECT_EQ(home_from_env(Platform::MacOS, env_of({})), std::nullopt);
    EXPECT_EQ(home_from_env(Platform::Windows, env_of({{"USERPROFILE", "C:/Users/bo"}, {"HOME", "/ignored"}})),
              fs::path("C:/Users/bo"));
    EXPECT_EQ(home_from_env(Platform::Windows, env_of({{"HOMEDRIVE", "E:"}, {"HOMEPATH", "/Users/bo"}})),
              fs::path("E:/Users/bo"));
    EXPECT_EQ(home_from_env(Platform::Windows, env_of({{"HOME", "/home/bo"}})), std::nullopt);
}

TEST_F(PathsTest, PackagedExecutableIsRecognisedByItsMarkerFile) {
    const fs::path installed = home() / "opt" / "tovalin-r";
    fs::create_directories(installed);
    EXPECT_FALSE(is_packaged_executable_dir(installed));
    test::write_file(installed / std::string(kPackagedMarkerName), "");
    EXPECT_TRUE(is_packaged_executable_dir(installed));

    const fs::path odd = home() / "odd";
    fs::create_directories(odd / std::string(kPackagedMarkerName));  // a folder of that name is no marker
    EXPECT_FALSE(is_packaged_executable_dir(odd));
    EXPECT_FALSE(is_packaged_executable_dir({}));

    // The test binary lives in a build tree, which never carries the marker.
    EXPECT_FALSE(is_packaged_executable());
}

}  // namespace
}  // namespace tovalin::utils

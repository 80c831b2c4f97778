#pragma once
// The application's configuration in three layers:
// - system: the read-only packaged system_config.json;
// - user: the user's config.json, the only layer ever written to disk;
// - runtime: system deep-merged with user (the user wins) plus the computed folders under `paths`,
//   validated into one GlobalConfig record.
// Reads go to the runtime layer; writes change the user layer, which is then merged again.
//
// Thread safety: the layers and the record are one immutable snapshot, replaced whole by load(),
// set() and replace_user_config(); a reader sees the old or the new snapshot, never a mix. Writers
// are serialised, so two threads setting different keys both keep their change; the last writer wins
// on the same key. An operation that fails publishes nothing.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "middleware/config/config_records.h"

namespace tovalin::config {

// Raised by every operation that needs a loaded configuration, before the first successful load().
// The window takes it as the sign that the start-up sequence has not run yet.
class ConfigNotLoadedError : public std::runtime_error {
public:
    // "配置尚未加载。请先调用 load()"
    ConfigNotLoadedError();
    // "配置尚未加载，无法访问 '{name}'。请先调用 load()" (reading a section of the record)
    explicit ConfigNotLoadedError(std::string_view name);
};

// "配置加载失败: {error}". cause() holds the original error (a parse error, a ConfigValidationError,
// a ConfigFileNotFoundError ...).
class ConfigLoadError : public std::runtime_error {
public:
    ConfigLoadError(const std::string& error, std::exception_ptr cause);
    std::exception_ptr cause() const noexcept { return cause_; }

private:
    std::exception_ptr cause_;
};

// A packaged resource (or another file the operation needs) does not exist.
class ConfigFileNotFoundError : public std::runtime_error {
public:
    explicit ConfigFileNotFoundError(std::filesystem::path path);
    const std::filesystem::path& path() const noexcept { return path_; }

private:
    std::filesystem::path path_;
};

// A file that exists but is not a JSON object (its message names the file and the parse error).
class ConfigParseError : public std::runtime_error {
public:
    ConfigParseError(std::filesystem::path path, const std::string& detail);
    const std::filesystem::path& path() const noexcept { return path_; }

private:
    std::filesystem::path path_;
};

// set() of a key that only the system layer holds: "系统配置字段不可修改: {key_path}".
class ReadOnlyKeyError : public std::invalid_argument {
public:
    explicit ReadOnlyKeyError(std::string key_path);
    const std::string& key_path() const noexcept { return key_path_; }

private:
    std::string key_path_;
};

// A user configuration that breaks the packaged JSON Schema. what() names the file the map was meant
// for and the dotted key at fault.
class SchemaValidationError : public std::invalid_argument {
public:
    SchemaValidationError(std::string key, const std::string& message);
    const std::string& key() const noexcept { return key_; }

private:
    std::string key_;
};

// Where the packaged configuration files live; tests point these at temporary copies.
struct ConfigResources {
    std::filesystem::path system_config;   // system_config.json
    std::filesystem::path user_template;   // user_config_tlp.json
    std::filesystem::path schema;          // user_config_schema.json

    // The files under resources_dir()/config.
    static ConfigResources packaged();
};

class ConfigManager {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // `user_config_path`: config.json's location ("~" expanded, made absolute); default
    // PathManager::get_config_file(). `resources`: default ConfigResources::packaged().
    explicit ConfigManager(std::optional<std::filesystem::path> user_config_path = std::nullopt,
                           std::optional<ConfigResources> resources = std::nullopt);
    ~ConfigManager();
    ConfigManager(const ConfigManager&) = delete;
    ConfigManager& operator=(const ConfigManager&) = delete;

    // ---- runtime record ---------------------------------------------------------------------------

    bool is_loaded() const;
    // The whole loaded record; holding it keeps one consistent state. ConfigNotLoadedError("config")
    // before the first load.
    std::shared_ptr<const GlobalConfig> snapshot() const;

    // Sections of the record. Before the first load: ConfigNotLoadedError naming the section.
    AppConfig app() const;
    LLMConfig llm() const;
    SkillsConfig skills() const;
    LoggingConfig logging() const;
    AgentConfig agent() const;
    OTAConfig ota() const;
    IMConfig im() const;
    GatewayConfig gateway() const;
    AuthConfig auth() const;
    std::optional<ordered_json> env() const;
    std::string version() const;
    ordered_json to_json_dict() const;

    // The computed folders. ConfigNotLoadedError() before the first load.
    PathsConfig paths() const;

    // The value at a dotted path ("llm.active_profile") of the runtime layer; `default_value` when a
    // segment is missing or a non-object is met on the way.
    ordered_json get(std::string_view key_path, ordered_json default_value = nullptr) const;
    // The runtime `env` map, or {} when it is null.
    ordered_json get_env() const;

    // ---- folders (all need a loaded configuration) ---------------------------------------------------

    std::filesystem::path get_data_dir() const;
    std::filesystem::path get_workspace_dir() const;
    std::filesystem::path get_skills_path() const;
    std::filesystem::path get_db_dir() const;
    std::filesystem::path get_logs_dir() const;
    std::filesystem::path get_venv_dir() const;
    std::filesystem::path get_context_dir() const;
    // tovalin_r.db in the database folder.
    std::filesystem::path get_db_path() const;
    // The database file as an SQLite URI (db_url_from_path): open it with SQLITE_OPEN_URI.
    std::string get_db_url() const;
    std::filesystem::path get_log_path(std::string_view log_name) const;
    std::filesystem::path get_skill_path(std::string_view skill_name) const;
    // The skills shipped with the program; std::runtime_error when none is found.
    std::filesystem::path get_builtin_skills_path() const;

    // ---- user file and packaged files -----------------------------------------------------------------

    // Resolved on first use and fixed from then on (so g_config, made before main, still follows the
    // HOME and TOVALIN_PACKAGED of the moment it is first used).
    const std::filesystem::path& user_config_path() const;
    std::filesystem::path user_config_dir() const { return user_config_path().parent_path(); }
    const ConfigResources& resources() const;

    // The packaged files parsed (ConfigFileNotFoundError when missing, ConfigParseError when not a JSON
    // object). The last one read is cached: asking for it again does not read the file.
    std::shared_ptr<const ordered_json> load_system_config() const;
    std::shared_ptr<const ordered_json> load_user_template() const;
    std::shared_ptr<const ordered_json> load_schema() const;

    bool user_config_exists() const;
    // Creates config.json's folder with its parents; returns it.
    std::filesystem::path ensure_user_config_dir() const;
    // Writes the minimal user file when config.json is missing; returns its path.
    std::filesystem::path ensure_user_config_file() const;

    // ---- load and write ------------------------------------------------------------------------------

    // Reads the system layer and config.json, merges, validates; publishes all of it or nothing.
    // Failure: ConfigLoadError "配置加载失败: {error}".
    std::shared_ptr<const GlobalConfig> load();
    std::shared_ptr<const GlobalConfig> reload();

    // Changes one dotted key of the user layer and rebuilds the record, then saves unless told not to.
    // A key only the system layer holds: ReadOnlyKeyError. A value that breaks a record:
    // ConfigValidationError. A failed save (schema, disk): its error. Any failure leaves memory as it
    // was. Only the key path is logged, never the value.
    void set(std::string_view key_path, ordered_json value, bool save = true);

    // Backs config.json up, validates the user layer against the schema (SchemaValidationError) and
    // writes it. Refuses (ConfigNotLoadedError) before the first load, which would wipe the file.
    void save();

    // The user layer (a copy); before a load, config.json as read from disk, or {} when unreadable.
    ordered_json get_raw_user_config() const;
    // Writes a whole user map without loading (start-up merge): a schema failure only warns.
    void save_user_config_direct(const ordered_json& user_config) const;
    // Replaces the user layer with the user-editable part of `user_config`, validated against the
    // schema and the records first; writes without a backup. Failure changes nothing.
    void replace_user_config(const ordered_json& user_config);
    void reset_to_default();

    // The minimal user file and the reset object, in their key order.
    static ordered_json minimal_user_config();
    static ordered_json default_user_config();

    // Local time used to name backups (tests inject one).
    void set_clock(Clock clock);

    // Back to a new manager made with the same arguments: nothing loaded, and config.json's location
    // and the packaged files resolved again on next use (tests, between cases, so that g_config follows
    // each case's home). Never while another thread uses the manager.
    void reset();

private:
    struct State;
    struct Impl;

    std::shared_ptr<const State> state() const;
    // The current state, or ConfigNotLoadedError (naming `name` when it is not empty).
    std::shared_ptr<const State> loaded_state(std::string_view name) const;
    void backup_user_file() const;
    void save_user_layer(const ordered_json& user) const;

    std::unique_ptr<Impl> impl_;
};

// The process-wide configuration with the default config.json location. Do not use it from another
// static object's initialiser (the reference may not be bound yet then); everything from main on can.
ConfigManager& config_instance();
inline ConfigManager& g_config = config_instance();

// The deep merge of the layers: objects merge key by key, anything else (lists, null) replaces.
ordered_json deep_merge(const ordered_json& base, const ordered_json& overlay);

// Dotted-path lookup through nested objects; nullptr when absent or blocked by a non-object.
const ordered_json* find_dotted(const ordered_json& root, std::string_view key_path);

// Checks a user configuration map against a JSON Schema (draft 7). SchemaValidationError names
// `target` (the file the map is meant for) and the dotted key at fault.
void validate_against_schema(const ordered_json& schema, const ordered_json& user,
                             const std::filesystem::path& target);

// The storage codec's (middleware/storage/db_url.h), under the names the configuration has always used.
std::string db_url_from_path(const std::filesystem::path& db_file);
std::filesystem::path db_path_from_url(std::string_view db_url);

}  // namespace tovalin::config

/*
 * Holds the program's configuration in two JSON layers, system defaults and the user's file, and
 * merges them into a runtime view from which a typed record is built. load() and the writers work
 * on a fresh State and publish it whole once the steps before have succeeded, so readers holding
 * the old one are undisturbed. Typed getters need a published record and throw without one.
 * Writers take one recursive mutex, and a save made through set() or save() first copies the
 * user's file into a backup folder and checks the new content against a schema.
 */
#include "middleware/config/config_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <vector>


#include "middleware/config/builtin_skills.h"
#include "middleware/storage/db_url.h"
#include "utils/debug_trace.h"
#include "utils/file_io.h"
#include "utils/json_schema.h"
#include "utils/logger.h"
#include "utils/paths.h"
#include "utils/resources.h"
#include "utils/text.h"

namespace tovalin::config {

namespace fs = std::filesystem;

namespace {

// prune_backups keeps this many files, ranked by modification time.
constexpr std::size_t kBackupsKept = 10;
// Used both to build backup names and to recognise them when pruning, so changing it leaves
// backups under the old prefix unpruned.
constexpr std::string_view kBackupPrefix = "config_backup_";

std::shared_ptr<spdlog::logger> log() {
    // The configuration is loaded before logging is set up, so it keeps to its own stderr logger.
    static const auto logger = tovalin::get_plain_logger("middleware.config.config_manager");
    return logger;
}

// ---- dotted keys ------------------------------------------------------------------------------------

std::vector<std::string> checked_key(std::string_view key_path) {
    auto parts = utils::split_dotted(key_path);
    for (const auto& p : parts) {
        // An empty segment, as in "a..b", is refused here because set() would otherwise create a
        // member with an empty name.
        if (p.empty()) throw ConfigValidationError(std::string(key_path), "not a valid dotted key");
    }
    return parts;
}

// How many leading segments of `key` exist as nested keys of `root`.
std::size_t existing_depth(const ordered_json& root, const std::vector<std::string>& parts) {
    // Walks down until a segment is missing or the current value is not an object. With root
    // {"a":{"b":1}} and key a.b.c it steps to a, then b, and stops at the number, giving 2. load()
    // compares this depth between the two layers to decide which file to blame.
    const ordered_json* cur = &root;
    std::size_t depth = 0;
    for (const auto& p : parts) {
        if (!cur->is_object()) break;
        auto it = cur->find(p);
        if (it == cur->end()) break;
        cur = &*it;
        ++depth;
    }
    return depth;
}

// ---- files ----------------------------------------------------------------------------------------

std::string read_bytes(const fs::path& path) {
    std::error_code ec;
    // A missing file gets its own error type, so a caller can tell it from one that exists but
    // cannot be used.
    if (!fs::exists(path, ec)) throw ConfigFileNotFoundError(path);
    if (fs::is_directory(path, ec)) throw ConfigParseError(path, "is a folder, not a file");
    std::string error;
    // The cause of a failure is taken from errno below, so no call that might change errno may be
    // put between this read and that test.
    auto text = utils::read_regular_file(path, &error);
    if (!text) {
        // A FIFO or device would block a read or never end it: only regular files are configuration.
        if (errno == EINVAL) throw ConfigParseError(path, "is not a regular file");
        throw ConfigParseError(path, "cannot be read");
    }
    return std::move(*text);
}

// Line and column (both from 1) of a byte offset, for parse errors a user can find in an editor.
std::pair<std::size_t, std::size_t> line_column(std::string_view text, std::size_t offset) {
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            ++column;
        }
    }
    return {line, column};
}

// Turns each parser failure into a ConfigParseError that carries the path. The parser counts bytes
// from 1 while line_column takes an offset from 0, hence the subtraction, with 0 left alone so
// that the unsigned value cannot wrap. Valid JSON whose top level is an array or a scalar is
// refused too, since the callers merge objects.
ordered_json parse_json_object(const fs::path& path, std::string_view text) {
    ordered_json value;
    try {
        value = utils::json_parse_or_throw(text);
    } catch (const nlohmann::json::parse_error& e) {
        // The library's own message quotes the text near the error, which may be a key or a token.
        const auto [line, column] = line_column(text, e.byte > 0 ? e.byte - 1 : 0);
        throw ConfigParseError(path, "is not valid JSON (line " + std::to_string(line) + ", column " +
                                         std::to_string(column) + ")");
    } catch (const nlohmann::json::exception& e) {
        // A number too large for any type (1e400) is no syntax error, but the file is just as unusable.
        throw ConfigParseError(path, std::string("is not valid JSON (") + e.what() + ")");
    }
    if (!value.is_object()) throw ConfigParseError(path, "does not hold a JSON object");
    return value;
}

ordered_json read_json_object(const fs::path& path) { return parse_json_object(path, read_bytes(path)); }

// Every write of a user file: owner-only, atomic, and beside the file a symbolic link leads to, so
// that a linked configuration stays linked and current.
void atomic_write(const fs::path& target, std::string_view text) {
    utils::write_private_atomic_or_throw(utils::write_destination(target), text);
}

// Copies `from` into a new backup file (owner-only, written whole or not at all) and gives it the
// original's modification time, so the backups sort by when the configuration was written. A name
// already taken gets ".1", ".2"... before ".json": a backup is never overwritten.
fs::path write_backup(const fs::path& from, const fs::path& dir, const std::string& stem) {
    struct stat st {};
    // stat follows symbolic links, so for a linked configuration the times are those of the real
    // file.
    if (::stat(from.c_str(), &st) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot read " + from.string());
    }
    const std::string content = read_bytes(from);
    for (int n = 0;; ++n) {
        // The first attempt has no number: stem.json, then stem.1.json, stem.2.json and so on.
        const fs::path target = dir / (stem + (n ? "." + std::to_string(n) : std::string()) + ".json");
        std::string error;
        if (!utils::write_private_new(target, content, &error)) {
            // Only a name collision leads to another try, and the limit ends the loop: after n
            // reaches 1000 a collision is reported like any other failure.
            if (errno == EEXIST && n < 1000) continue;
            throw utils::FileWriteError(errno, error);
        }
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        // Without the original time a backup would sort by when it was copied, and prune_backups
        // would rank it by that instead of by the age of its content.
        if (::utimensat(AT_FDCWD, target.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
            throw std::system_error(errno, std::generic_category(), "cannot set the time of " + target.string());
        }
        return target;
    }
}

// Local time to the second, so two saves within one second, or in an hour repeated by a clock
// change, can give the same stamp. write_backup settles such clashes with a number.
std::string local_stamp(std::chrono::system_clock::time_point t) {
    const std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    ::localtime_r(&tt, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
    return buf;
}

bool is_backup_name(const std::string& name) {
    // The 5 is the length of ".json", so at least one character must stand between prefix and
    // suffix: "config_backup_.json" has exactly 19 characters and is not taken for a backup.
    return name.size() > kBackupPrefix.size() + 5 && name.starts_with(kBackupPrefix) && name.ends_with(".json");
}

// Names are collected first and files removed afterwards, so the folder does not change under the
// iterator. Folders and files with other names are never counted or deleted. Errors are thrown to
// backup_user_file, which only logs them.
void prune_backups(const fs::path& dir) {
    struct Entry {
        fs::file_time_type mtime;
        std::string name;
    };
    std::vector<Entry> entries;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (!is_backup_name(name) || !entry.is_regular_file()) continue;
        entries.push_back({entry.last_write_time(), name});
    }
    if (entries.size() <= kBackupsKept) return;
    // Newest first; the name (which carries the time) breaks ties of coarse file-system clocks.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (a.mtime != b.mtime) return a.mtime > b.mtime;
        return a.name > b.name;
    });
    // With 12 backups, the entries at index 10 and 11 are removed, which are the two oldest after
    // the sort.
    for (std::size_t i = kBackupsKept; i < entries.size(); ++i) fs::remove(dir / entries[i].name);
}

// ---- JSON Schema ----------------------------------------------------------------------------------

}  // namespace

void validate_against_schema(const ordered_json& schema_json, const ordered_json& user, const fs::path& target) {
    // An object is demanded before the schema is consulted, so a wrong top-level type is reported
    // with an empty key whatever the schema says.
    if (!user.is_object()) throw SchemaValidationError("", target.string() + ": expected a JSON object");
    const auto violation = utils::check_json_schema(schema_json, user);
    if (!violation) return;
    // A violation at the root has no key, and leaving it out avoids a message with an empty part
    // between two colons.
    const std::string where = violation->key.empty() ? target.string() : target.string() + ": " + violation->key;
    throw SchemaValidationError(violation->key, where + ": " + violation->description);
}

namespace {

// ---- user files -----------------------------------------------------------------------------------

ordered_json filter_user_config(const ordered_json& given) {
    // Reduces a full replacement to the keys a user may own.
    // {"app":{"theme":"dark","x":1},"foo":2} becomes {"app":{"theme":"dark"}}: foo is dropped at
    // the top and x inside app. Only app and gateway are filtered one level down; im, env and llm
    // pass whole. A new user-editable key must be added to these lists, or replace_user_config
    // silently discards it.
    static const std::vector<std::string_view> kTop = {"im", "app", "env", "llm", "gateway", "version"};
    static const std::vector<std::string_view> kApp = {"theme", "language"};
    static const std::vector<std::string_view> kGateway = {"mode",        "enabled",        "webhook_host",
                                                           "webhook_port", "websocket_host", "websocket_port"};
    auto keep = [](const std::vector<std::string_view>& allowed, const std::string& key) {
        return std::find(allowed.begin(), allowed.end(), key) != allowed.end();
    };
    ordered_json out = ordered_json::object();
    for (const auto& [key, value] : given.items()) {
        if (!keep(kTop, key)) continue;
        if ((key == "app" || key == "gateway") && value.is_object()) {
            const auto& allowed = key == "app" ? kApp : kGateway;
            ordered_json sub = ordered_json::object();
            for (const auto& [k, v] : value.items()) {
                if (keep(allowed, k)) sub[k] = v;
            }
            out[key] = std::move(sub);
        } else {
            // An app or gateway that is not an object also lands here unchanged, which leaves its
            // wrong type for the schema check instead of hiding it.
            out[key] = value;
        }
    }
    return out;
}

// Folders depend on where the program runs, not on the files, so load(), set() and
// replace_user_config() write this block over whatever "paths" the merge produced.
ordered_json computed_paths() {
    using utils::PathManager;
    const bool packaged = PathManager::is_packaged_runtime();
    return ordered_json{{"data_dir", PathManager::get_data_dir(packaged).string()},
                        {"workspace_dir", PathManager::get_workspace_dir(packaged).string()},
                        {"skills_dir", PathManager::get_skills_dir(packaged).string()},
                        {"db_dir", PathManager::get_db_dir(packaged).string()},
                        {"logs_dir", PathManager::get_logs_dir(packaged).string()},
                        {"venv_dir", PathManager::get_venv_dir(packaged).string()},
                        {"context_dir", PathManager::get_context_dir(packaged).string()}};
}

fs::path absolute_expanded(const fs::path& given) {
    std::string text = given.string();
    // Only the current user's home is expanded: "~/x" becomes the home folder plus "/x", while
    // "~name/x" stays an ordinary relative path.
    if (text == "~" || text.starts_with("~/")) {
        text = utils::PathManager::get_home_dir().string() + text.substr(1);
    }
    std::error_code ec;
    fs::path abs = fs::absolute(fs::path(text), ec);
    // Normalising is purely textual: "." and ".." are folded without looking at symbolic links,
    // and the file need not exist. If no absolute path can be formed, the expanded text is
    // returned as it is.
    return ec ? fs::path(text) : abs.lexically_normal();
}

}  // namespace

// ---- errors ---------------------------------------------------------------------------------------

ConfigNotLoadedError::ConfigNotLoadedError() : std::runtime_error("配置尚未加载。请先调用 load()") {}

ConfigNotLoadedError::ConfigNotLoadedError(std::string_view name)
    : std::runtime_error("配置尚未加载，无法访问 '" + std::string(name) + "'。请先调用 load()") {}

// The cause keeps the original exception, so a caller can rethrow it and learn its exact type
// rather than only the message.
ConfigLoadError::ConfigLoadError(const std::string& error, std::exception_ptr cause)
    : std::runtime_error("配置加载失败: " + error), cause_(std::move(cause)) {}

// The message is built in the base initialiser, which runs before path_ takes over the argument,
// so the move cannot empty the path too early. The other error types here rely on the same order.
ConfigFileNotFoundError::ConfigFileNotFoundError(fs::path path)
    : std::runtime_error("file not found: " + path.string()), path_(std::move(path)) {}

ConfigParseError::ConfigParseError(fs::path path, const std::string& detail)
    : std::runtime_error(path.string() + " " + detail), path_(std::move(path)) {}

ReadOnlyKeyError::ReadOnlyKeyError(std::string key_path)
    : std::invalid_argument("系统配置字段不可修改: " + key_path), key_path_(std::move(key_path)) {}

SchemaValidationError::SchemaValidationError(std::string key, const std::string& message)
    : std::invalid_argument(message), key_(std::move(key)) {}

ConfigResources ConfigResources::packaged() {
    const fs::path dir = utils::resources_dir() / "config";
    return {dir / "system_config.json", dir / "user_config_tlp.json", dir / "user_config_schema.json"};
}

// ---- free helpers ---------------------------------------------------------------------------------

ordered_json deep_merge(const ordered_json& base, const ordered_json& overlay) {
    // The overlay wins, and only pairs of objects are merged member by member.
    // {"a":{"x":1,"y":2},"b":[1,2]} under {"a":{"y":3},"b":[9]} gives {"a":{"x":1,"y":3},"b":[9]}:
    // x survives, but the array is replaced whole. A null in the overlay also replaces the base
    // value; it does not delete the key.
    if (!base.is_object() || !overlay.is_object()) return overlay;
    ordered_json out = base;
    for (const auto& [key, value] : overlay.items()) {
        auto it = out.find(key);
        if (it != out.end() && it->is_object() && value.is_object()) {
            *it = deep_merge(*it, value);
        } else {
            out[key] = value;
        }
    }
    return out;
}

// Returns a pointer into root, valid only while root lives unchanged. Null means the path is
// missing or runs through something that is not an object; a stored JSON null is found and
// returned as a value. set() needs that difference.
const ordered_json* find_dotted(const ordered_json& root, std::string_view key_path) {
    const ordered_json* cur = &root;
    for (const auto& part : utils::split_dotted(key_path)) {
        if (!cur->is_object()) return nullptr;
        auto it = cur->find(part);
        if (it == cur->end()) return nullptr;
        cur = &*it;
    }
    return cur;
}

std::string db_url_from_path(const fs::path& db_file) { return storage::db_url_from_path(db_file); }

fs::path db_path_from_url(std::string_view db_url) { return storage::db_path_from_url(std::string(db_url)); }

// ---- the manager ----------------------------------------------------------------------------------

struct ConfigManager::State {
    // The two layers are kept apart from the merged result because saving must write the user's
    // layer alone, without the system defaults.
    ordered_json system = ordered_json::object();
    ordered_json user = ordered_json::object();
    ordered_json runtime = ordered_json::object();
    std::shared_ptr<const GlobalConfig> record;  // null until the first successful load
};

struct ConfigManager::Impl {
    std::optional<fs::path> requested_path;
    std::optional<ConfigResources> requested_resources;

    // The path and the resource locations are resolved on first use and then stay fixed until
    // reset() makes a new Impl.
    std::once_flag path_once;
    fs::path user_config_path;
    std::once_flag resources_once;
    ConfigResources resources;

    // Guards only the pointer, which is copied or swapped under it, so readers never wait for file
    // work done under write_mutex.
    std::mutex state_mutex;
    std::shared_ptr<const State> state = std::make_shared<const State>();

    // Serialises everything that writes: two writers never race on config.json.tmp, and a set() that
    // starts after another finished sees its change.
    std::recursive_mutex write_mutex;

    // Guards a single cache slot shared by the system configuration, the template and the schema;
    // see load_cached.
    std::mutex cache_mutex;
    fs::path cached_path;
    std::shared_ptr<const ordered_json> cached_resource;

    std::mutex clock_mutex;
    Clock clock = [] { return std::chrono::system_clock::now(); };

    void publish(std::shared_ptr<const State> next) {
        // Configured keys and tokens are masked wherever a log line repeats them.
        utils::remember_secret_values(next->system);
        utils::remember_secret_values(next->user);
        utils::remember_secret_values(next->runtime);
        std::lock_guard lock(state_mutex);
        state = std::move(next);
    }
};

ConfigManager::ConfigManager(std::optional<fs::path> user_config_path, std::optional<ConfigResources> resources)
    : impl_(std::make_unique<Impl>()) {
    impl_->requested_path = std::move(user_config_path);
    impl_->requested_resources = std::move(resources);
}

ConfigManager::~ConfigManager() = default;

void ConfigManager::reset() {
    // The requested path and resources survive, while the loaded state, the cached file, the
    // resolved path and any clock from set_clock() start afresh. References handed out earlier by
    // user_config_path() and resources() end with the old Impl.
    auto fresh = std::make_unique<Impl>();
    fresh->requested_path = impl_->requested_path;
    fresh->requested_resources = impl_->requested_resources;
    impl_ = std::move(fresh);
}

const fs::path& ConfigManager::user_config_path() const {
    std::call_once(impl_->path_once, [this] {
        impl_->user_config_path = impl_->requested_path ? absolute_expanded(*impl_->requested_path)
                                                        : utils::PathManager::get_config_file();
    });
    return impl_->user_config_path;
}

const ConfigResources& ConfigManager::resources() const {
    std::call_once(impl_->resources_once, [this] {
        impl_->resources = impl_->requested_resources ? *impl_->requested_resources : ConfigResources::packaged();
    });
    return impl_->resources;
}

// The clock is used for the stamp in backup names; the modification times of backups come from the
// file itself.
void ConfigManager::set_clock(Clock clock) {
    std::lock_guard lock(impl_->clock_mutex);
    impl_->clock = std::move(clock);
}

std::shared_ptr<const ConfigManager::State> ConfigManager::state() const {
    std::lock_guard lock(impl_->state_mutex);
    return impl_->state;
}

// The gate for everything that needs a loaded configuration. The name only shapes the error
// message, and an empty one selects the general wording. Returning the shared pointer keeps the
// state alive while the caller reads from it.
std::shared_ptr<const ConfigManager::State> ConfigManager::loaded_state(std::string_view name) const {
    auto s = state();
    if (!s->record) {
        if (name.empty()) throw ConfigNotLoadedError();
        throw ConfigNotLoadedError(name);
    }
    return s;
}

// ---- runtime record -------------------------------------------------------------------------------

bool ConfigManager::is_loaded() const { return state()->record != nullptr; }

std::shared_ptr<const GlobalConfig> ConfigManager::snapshot() const { return loaded_state("config")->record; }

// These getters return copies, each from the state current at that call. Two calls can straddle a
// reload, so code that needs several sections to agree should take one snapshot() and read them
// from it.
AppConfig ConfigManager::app() const { return loaded_state("app")->record->app; }
LLMConfig ConfigManager::llm() const { return loaded_state("llm")->record->llm; }
SkillsConfig ConfigManager::skills() const { return loaded_state("skills")->record->skills; }
LoggingConfig ConfigManager::logging() const { return loaded_state("logging")->record->logging; }
AgentConfig ConfigManager::agent() const { return loaded_state("agent")->record->agent; }
OTAConfig ConfigManager::ota() const { return loaded_state("ota")->record->ota; }
IMConfig ConfigManager::im() const { return loaded_state("im")->record->im; }
GatewayConfig ConfigManager::gateway() const { return loaded_state("gateway")->record->gateway; }
AuthConfig ConfigManager::auth() const { return loaded_state("auth")->record->auth; }
std::optional<ordered_json> ConfigManager::env() const { return loaded_state("env")->record->env; }
std::string ConfigManager::version() const { return loaded_state("version")->record->version; }
ordered_json ConfigManager::to_json_dict() const { return loaded_state("to_json_dict")->record->to_json_dict(); }

PathsConfig ConfigManager::paths() const { return loaded_state("")->record->paths; }

ordered_json ConfigManager::get(std::string_view key_path, ordered_json default_value) const {
    auto s = loaded_state("");
    // A malformed key such as "a..b" yields the default here, whereas set() throws for it.
    for (const auto& part : utils::split_dotted(key_path)) {
        if (part.empty()) return default_value;
    }
    const ordered_json* v = find_dotted(s->runtime, key_path);
    // The default stands in only for an absent key: a key stored as null returns null. The value
    // is copied while s still holds the state.
    return v ? *v : default_value;
}

ordered_json ConfigManager::get_env() const {
    auto env = loaded_state("")->record->env;
    return env ? *env : ordered_json::object();
}

// ---- folders --------------------------------------------------------------------------------------

namespace {
// An unset folder becomes an empty path, not an error, so joining a name to it would give a
// relative path.
fs::path required_dir(const std::optional<fs::path>& p) { return p.value_or(fs::path{}); }
}  // namespace

fs::path ConfigManager::get_data_dir() const { return required_dir(paths().data_dir); }
fs::path ConfigManager::get_workspace_dir() const { return required_dir(paths().workspace_dir); }
fs::path ConfigManager::get_skills_path() const { return required_dir(paths().skills_dir); }
fs::path ConfigManager::get_db_dir() const { return required_dir(paths().db_dir); }
fs::path ConfigManager::get_logs_dir() const { return required_dir(paths().logs_dir); }
fs::path ConfigManager::get_venv_dir() const { return required_dir(paths().venv_dir); }
fs::path ConfigManager::get_context_dir() const { return required_dir(paths().context_dir); }
fs::path ConfigManager::get_db_path() const { return get_db_dir() / "tovalin_r.db"; }
std::string ConfigManager::get_db_url() const { return db_url_from_path(get_db_path()); }
fs::path ConfigManager::get_log_path(std::string_view log_name) const { return get_logs_dir() / fs::path(log_name); }
fs::path ConfigManager::get_skill_path(std::string_view skill_name) const {
    return get_skills_path() / fs::path(skill_name);
}

fs::path ConfigManager::get_builtin_skills_path() const {
    // Called only for its exception when nothing is loaded. The search itself uses no
    // configuration and is repeated on each call.
    loaded_state("");
    return find_builtin_skills_dir();
}

// ---- packaged files -------------------------------------------------------------------------------

namespace {
std::shared_ptr<const ordered_json> load_cached(std::mutex& mutex, fs::path& cached_path,
                                                std::shared_ptr<const ordered_json>& cached, const fs::path& path) {
    {
        std::lock_guard lock(mutex);
        // One slot serves three files, so asking for another path evicts the previous content. A
        // hit does not look at the disk again, so an edited file is not noticed while it occupies
        // the slot.
        if (cached && cached_path == path) return cached;
    }
    // Parsing happens outside the lock. Two threads may both parse the same file, and the later
    // one fills the slot; each still gets a valid object, since the shared pointer outlives
    // eviction.
    auto parsed = std::make_shared<const ordered_json>(read_json_object(path));
    std::lock_guard lock(mutex);
    cached_path = path;
    cached = parsed;
    return parsed;
}
}  // namespace

std::shared_ptr<const ordered_json> ConfigManager::load_system_config() const {
    return load_cached(impl_->cache_mutex, impl_->cached_path, impl_->cached_resource, resources().system_config);
}

std::shared_ptr<const ordered_json> ConfigManager::load_user_template() const {
    return load_cached(impl_->cache_mutex, impl_->cached_path, impl_->cached_resource, resources().user_template);
}

std::shared_ptr<const ordered_json> ConfigManager::load_schema() const {
    return load_cached(impl_->cache_mutex, impl_->cached_path, impl_->cached_resource, resources().schema);
}

bool ConfigManager::user_config_exists() const {
    std::error_code ec;
    return fs::exists(user_config_path(), ec);
}

fs::path ConfigManager::ensure_user_config_dir() const {
    const fs::path dir = user_config_dir();
    fs::create_directories(dir);
    return dir;
}

fs::path ConfigManager::ensure_user_config_file() const {
    // load() already holds this mutex when it calls here, which is one reason it has to be
    // recursive.
    std::lock_guard lock(impl_->write_mutex);
    ensure_user_config_dir();
    const fs::path& path = user_config_path();
    std::error_code ec;
    // Only a missing file is written, so existing settings are never touched.
    if (!fs::exists(path, ec)) atomic_write(path, utils::json_file_text(minimal_user_config()));
    return path;
}

// The content of a newly created user file. The gateway starts enabled while the four messaging
// platforms start disabled, and no model profile exists yet. Because set() lets a user change keys
// already in the user's layer, what is listed here also stays editable when the system file
// defines the same key.
ordered_json ConfigManager::minimal_user_config() {
    ordered_json platform_off = ordered_json{{"enabled", false}};
    return ordered_json{
        {"app", {{"theme", "system"}, {"language", "zh-CN"}}},
        {"llm", {{"active_profile", ""}, {"profiles", ordered_json::object()}}},
        {"env", ordered_json::object()},
        {"im",
         {{"platform", "feishu"},
          {"feishu", platform_off},
          {"dingtalk", platform_off},
          {"wecom", platform_off},
          {"wechat", platform_off}}},
        {"gateway", {{"enabled", true}}},
    };
}

ordered_json ConfigManager::default_user_config() {
    // The version is inserted first because ordered_json keeps insertion order, which puts it at
    // the top of the written file.
    ordered_json out = ordered_json{{"version", "1.0.0"}};
    const ordered_json minimal = minimal_user_config();
    for (const auto& [key, value] : minimal.items()) out[key] = value;
    return out;
}

// ---- load and write -------------------------------------------------------------------------------

std::shared_ptr<const GlobalConfig> ConfigManager::load() {
    std::lock_guard lock(impl_->write_mutex);
    // Everything is gathered in an unpublished State, so a failure at any step leaves the
    // previously loaded configuration in force.
    std::shared_ptr<State> next = std::make_shared<State>();
    try {
        next->system = *load_system_config();
        // Saves that were killed midway leave staging files behind: they go when the file is loaded.
        utils::remove_stale_staging(user_config_dir());
        utils::remove_stale_staging(user_config_dir() / "backups");
        // Must precede the read below: on a first run it creates the file that is then parsed.
        ensure_user_config_file();
        next->user = read_json_object(user_config_path());
        next->runtime = deep_merge(next->system, next->user);
        // Has to follow the merge, so that a "paths" block in either file cannot override the
        // computed folders.
        next->runtime["paths"] = computed_paths();
        next->record = std::make_shared<const GlobalConfig>(GlobalConfig::from_json(next->runtime));
    } catch (const ConfigValidationError& e) {
        // Name the file that holds the offending value: the user file when it reaches at least as deep
        // along the key as the system file does.
        const auto parts = utils::split_dotted(e.key());
        // For key a.b with system {"a":{"b":1}} and user {"a":{}}, the depths are 2 and 1, so the
        // system file is named. If both hold a.b, the tie goes to the user file, whose value won
        // the merge. With an empty key, or before the user file was read, the depth is 0 and the
        // system file is named.
        const std::size_t user_depth = e.key().empty() ? 0 : existing_depth(next->user, parts);
        const bool user_side = user_depth > 0 && user_depth >= existing_depth(next->system, parts);
        const fs::path& file = user_side ? user_config_path() : resources().system_config;
        const std::string error = file.string() + ": " + e.what();
        SPDLOG_LOGGER_ERROR(log(), "配置加载失败: {}", error);
        throw ConfigLoadError(error, std::current_exception());
    } catch (const std::exception& e) {
        SPDLOG_LOGGER_ERROR(log(), "配置加载失败: {}", e.what());
        throw ConfigLoadError(e.what(), std::current_exception());
    }
    impl_->publish(next);
    SPDLOG_LOGGER_INFO(log(), "配置加载成功");
    return next->record;
}

std::shared_ptr<const GlobalConfig> ConfigManager::reload() {
    SPDLOG_LOGGER_INFO(log(), "重新加载配置...");
    return load();
}

// Changes one value in the user's layer, then rebuilds the merge and the typed record from it. It
// throws if nothing is loaded, if the key is malformed or read-only, if a parent is not an object,
// or if the record or the save refuses the result.
void ConfigManager::set(std::string_view key_path, ordered_json value, bool save) {
    const auto parts = checked_key(key_path);
    // Held from reading the current state to publishing the next, since otherwise two concurrent
    // calls could start from the same copy and one change would be lost.
    std::lock_guard lock(impl_->write_mutex);
    auto current = loaded_state("");

    const ordered_json* user_value = find_dotted(current->user, key_path);
    const ordered_json* system_value = find_dotted(current->system, key_path);
    // A key may be written if the user's layer already holds a non-null value for it, or if the
    // system layer has none or only null. So app.theme stays changeable once it is in the user
    // file, while a key that only the system file defines is refused.
    const bool writable = (user_value != nullptr && !user_value->is_null()) || system_value == nullptr ||
                          system_value->is_null();
    if (!writable) {
        SPDLOG_LOGGER_WARN(log(), "[Config] 拒绝修改系统配置字段: {}", key_path);
        throw ReadOnlyKeyError(std::string(key_path));
    }

    // Everything is built on copies and published only when validation (and the save, when asked)
    // succeeded, so a refused value never lingers in memory for a later save to write.
    auto next = std::make_shared<State>();
    next->system = current->system;
    next->user = current->user;
    ordered_json* cur = &next->user;
    std::string walked;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        walked += (walked.empty() ? "" : ".") + parts[i];
        // operator[] inserts null for a missing member, so missing and null parents both become
        // objects on the next line. Setting a.b.c in an empty layer creates a, then a.b, and the
        // last segment is assigned after the loop.
        ordered_json& child = (*cur)[parts[i]];
        if (child.is_null()) child = ordered_json::object();
        if (!child.is_object()) {
            throw ConfigValidationError(walked, "holds a value that is not an object, so '" + std::string(key_path) +
                                                    "' cannot be set inside it");
        }
        cur = &child;
    }
    (*cur)[parts.back()] = std::move(value);
    next->runtime = deep_merge(next->system, next->user);
    next->runtime["paths"] = computed_paths();
    next->record = std::make_shared<const GlobalConfig>(GlobalConfig::from_json(next->runtime));

    // Without save the schema is not consulted and the value lives in memory only, until a later
    // save() writes it or load() reads the file again. With save, an exception here skips the
    // publish, so memory keeps the old value.
    if (save) save_user_layer(next->user);
    impl_->publish(next);
    // The key only: values include model keys and platform tokens.
    SPDLOG_LOGGER_INFO(log(), "[Config] 配置项已更新: {}", key_path);
}

void ConfigManager::save() {
    std::lock_guard lock(impl_->write_mutex);
    // Writing before any load would replace the user's file with an empty map.
    auto current = loaded_state("");
    // Writes the layer as held in memory, including values set without saving. Edits made to the
    // file since it was loaded are overwritten, though the file is first copied to a backup if
    // that succeeds.
    save_user_layer(current->user);
}

void ConfigManager::backup_user_file() const {
    const fs::path& path = user_config_path();
    std::error_code ec;
    // Before the first save there may be no file, which is nothing to back up and no error.
    if (!fs::exists(path, ec)) return;
    const fs::path dir = user_config_dir() / "backups";
    Clock clock;
    {
        std::lock_guard lock(impl_->clock_mutex);
        // Copied out so that the caller-supplied function runs without the lock; a clock that
        // called set_clock() would otherwise deadlock.
        clock = impl_->clock;
    }
    // A failed backup is logged and does not stop the save. Pruning has its own try block, so old
    // backups are still cleared when the copy failed, for instance on a full disk.
    try {
        fs::create_directories(dir);
        const fs::path target = write_backup(path, dir, std::string(kBackupPrefix) + local_stamp(clock()));
        SPDLOG_LOGGER_DEBUG(log(), "配置已备份到: {}", target.string());
    } catch (const std::exception& e) {
        SPDLOG_LOGGER_WARN(log(), "配置备份失败: {}", e.what());
    }
    try {
        if (fs::is_directory(dir, ec)) prune_backups(dir);
    } catch (const std::exception& e) {
        SPDLOG_LOGGER_WARN(log(), "清理旧备份失败: {}", e.what());
    }
}

void ConfigManager::save_user_layer(const ordered_json& user) const {
    // The backup comes before validation, so a save the schema refuses still leaves a copy of the
    // current file, and pruning runs as well.
    backup_user_file();
    try {
        validate_against_schema(*load_schema(), user, user_config_path());
    } catch (const SchemaValidationError& e) {
        SPDLOG_LOGGER_ERROR(log(), "用户配置验证失败: {}", e.what());
        // Rethrown so that the write below is not reached and set() does not publish the refused
        // value.
        throw;
    }
    ensure_user_config_dir();
    atomic_write(user_config_path(), utils::json_file_text(user));
    SPDLOG_LOGGER_INFO(log(), "用户配置已保存到: {}", user_config_path().string());
}

ordered_json ConfigManager::get_raw_user_config() const {
    auto current = state();
    // Memory comes first and may hold changes not yet saved. The file is read only when that layer
    // is empty, as before any load, so this works without load(); an absent or broken file gives
    // an empty object.
    if (!current->user.empty()) return current->user;
    try {
        return read_json_object(user_config_path());
    } catch (const std::exception&) {
        return ordered_json::object();
    }
}

void ConfigManager::save_user_config_direct(const ordered_json& user_config) const {
    std::lock_guard lock(impl_->write_mutex);
    ensure_user_config_dir();
    try {
        validate_against_schema(*load_schema(), user_config, user_config_path());
    } catch (const std::exception& e) {
        // Any failure, even an unreadable schema, is only a warning here, and the content is
        // written regardless. Nothing is published either: the getters show the new content only
        // after load().
        SPDLOG_LOGGER_WARN(log(), "用户配置验证警告: {}", e.what());
    }
    atomic_write(user_config_path(), utils::json_file_text(user_config));
    SPDLOG_LOGGER_DEBUG(log(), "用户配置已直接保存到: {}", user_config_path().string());
}

// Swaps the whole user layer instead of merging into it, so keys absent from the argument vanish
// from the file. It makes no backup.
void ConfigManager::replace_user_config(const ordered_json& user_config) {
    std::lock_guard lock(impl_->write_mutex);
    if (!user_config.is_object()) {
        throw SchemaValidationError("", user_config_path().string() + ": expected a JSON object");
    }
    auto current = state();
    auto next = std::make_shared<State>();
    // No earlier load is needed: the system layer is read if memory has none, and after the
    // publish is_loaded() is true.
    next->system = current->system.empty() ? *load_system_config() : current->system;
    next->user = filter_user_config(user_config);
    // Schema and record are both checked before the write, so refused content changes neither the
    // file nor memory.
    validate_against_schema(*load_schema(), next->user, user_config_path());
    next->runtime = deep_merge(next->system, next->user);
    next->runtime["paths"] = computed_paths();
    next->record = std::make_shared<const GlobalConfig>(GlobalConfig::from_json(next->runtime));

    ensure_user_config_dir();
    atomic_write(user_config_path(), utils::json_file_text(next->user));
    impl_->publish(next);
    SPDLOG_LOGGER_INFO(log(), "用户配置已完全替换");
}

void ConfigManager::reset_to_default() {
    // Goes through the same filter and checks as any replacement, so the defaults must satisfy the
    // schema and use only permitted keys.
    replace_user_config(default_user_config());
    SPDLOG_LOGGER_INFO(log(), "用户配置已重置为默认值");
}

ConfigManager& config_instance() {
    // Built on the first call, and C++ guarantees that concurrent first calls construct it once.
    // Construction reads no file, so load() must run before the typed getters are used.
    static ConfigManager instance;
    return instance;
}

}  // namespace tovalin::config

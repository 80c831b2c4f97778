#pragma once
// Bringing a user's config.json up to a newer template without losing anything the user set.
//
// The start-up sequence runs the schema-aware merge on every start: keys the template has and the user
// file lacks are added, user values always win, and subtrees the packaged JSON Schema marks with
// "x-managed-by": "user" (the model profiles, the env map) never receive template defaults. The
// versioned migrator and the plain template merge are offered beside it for tools and later releases.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovalin::config {

class ConfigManager;

using ordered_json = nlohmann::ordered_json;

struct MigrationResult {
    bool migrated = false;
    std::string old_version;
    std::string new_version;
    std::optional<std::filesystem::path> backup_path;
    std::vector<std::string> changes;
};

// The text of the start-up merge's single change.
inline constexpr std::string_view kTemplateMergeChange = "配置模板合并完成";

// Reads the "x-managed-by" marks of a JSON Schema. Functions without state.
class SchemaMetadata {
public:
    // Whether the dotted path lies in a user-managed subtree: any of its prefixes is marked. From each
    // segment's schema the walk goes on into its `properties`, else into the `properties` of its
    // `additionalProperties` object, else to an empty level.
    static bool is_user_managed(const ordered_json& schema, std::string_view path);

    // The dotted paths of every property marked user-managed, through nested `properties` only.
    static std::vector<std::string> get_managed_paths(const ordered_json& schema, std::string_view parent_path = {});

    // The user map completed from the template: a key the user lacks is added (a copy of the template's
    // value, after the user's own keys), also inside a user-managed path; below a user-managed path
    // nothing else is merged and its value is the user's (null becomes {}). Never loses a user key or
    // value.
    static ordered_json merge_respecting_metadata(const ordered_json& template_config, const ordered_json& user,
                                                  const ordered_json& schema, std::string_view path = {});
};

// Version numbers of digits and dots ("1.2.3"); nullopt for anything else ("", "1.2-beta", "v1").
std::optional<std::vector<std::uint64_t>> parse_semver(std::string_view version);
// False when `new_version` is not a version; true when `old_version` is not; else compared part by part,
// a prefix being the older ("1.2" < "1.2.0").
bool is_newer_version(std::string_view new_version, std::string_view old_version);

// The plain template merge: when either side is not a map, the user value unless it is null, else the
// template's; otherwise template keys in template order (both maps: merged; present in the user map: the
// user's value, null included; else the template's), then the user-only keys in the user's order.
ordered_json merge_template_defaults(const ordered_json& template_config, const ordered_json& user);
// The same rule, under the migrator's name.
ordered_json merge_configs(const ordered_json& template_config, const ordered_json& old_config);

// "{path}: {old} -> {new}" for a changed value, "+ {key path}" for an added key, "- {key path}" for a
// removed one.
std::vector<std::string> detect_changes(const ordered_json& old_value, const ordered_json& new_value,
                                        std::string_view path = {});

// The start-up merge over maps already read: the schema-aware merge, then `gateway.enabled` forced to
// true, and the template's `llm.profiles` with its `active_profile` ("default" when it names none)
// copied when the merged map has no profile. nullopt when the result equals `user` (compared with
// sorted keys): there is nothing to write.
struct StartupMerge {
    ordered_json merged;
    MigrationResult result;  // migrated, the versions before and after, kTemplateMergeChange
};
std::optional<StartupMerge> merge_user_config_for_startup(const ordered_json& template_config,
                                                          const ordered_json& user, const ordered_json& schema);

// The start-up sequence's template merge on the manager's files: nullopt when there was nothing to
// write or the merge was skipped (template or schema missing, or a config.json that cannot be read or
// parsed, which is then left exactly as it is, with a warning). Writes through
// save_user_config_direct. A packaged template or schema that exists but is not JSON throws
// (ConfigParseError): the package is broken.
std::optional<MigrationResult> perform_config_migration(const ConfigManager& manager);

// No template where the migrator looked: "Template file not found. Searched: {file}, {path}".
class TemplateNotFoundError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The versioned migrator: when the template's version is newer than the user file's, back the file up,
// merge the template's defaults in, set the template's version and record what changed.
class ConfigMigrator {
public:
    using TemplateLoader = std::function<ordered_json()>;
    using Transformer = std::function<ordered_json(ordered_json)>;

    explicit ConfigMigrator(std::filesystem::path config_file, std::optional<std::filesystem::path> template_file = {},
                            TemplateLoader template_loader = {});

    // The loader's answer; else the template file when set and present; else user_config_tlp.json
    // beside the user file; else TemplateNotFoundError.
    ordered_json load_template() const;

    struct Check {
        bool needed = false;
        std::string user_version;
        std::string template_version;
    };
    Check needs_migration() const;

    // Nothing to do: migrated false, no backup. Otherwise the backup path and the changes. A user file
    // that is not a JSON object throws before anything is written.
    MigrationResult migrate();
    MigrationResult force_migrate(const std::string& target_version, const Transformer& transformer = {});

    // Backups beside the user file: config.v<version>.json, then config.v<version>.<n>.json.
    std::filesystem::path backup_name(const std::string& version) const;

private:
    ordered_json read_user() const;
    std::filesystem::path backup(const std::string& version) const;

    std::filesystem::path config_file_;
    std::optional<std::filesystem::path> template_file_;
    std::filesystem::path template_path_;
    TemplateLoader template_loader_;
};

}  // namespace tovalin::config

/*
 * Brings the user's config.json up to a packaged template, by two separate routes. At start-up,
 * perform_config_migration reads the template, schema and user file, merges the maps under the
 * schema's "x-managed-by" marks and saves through the manager if the result differs.
 * ConfigMigrator instead compares version numbers, takes a backup, merges without the schema and
 * writes the file itself. Both routes let a user's value win over a template default, apart from a
 * few keys set afterwards. The merge functions work on maps in memory and touch no file, and a map
 * is complete before anything is written.
 */
#include "middleware/config/config_merge.h"

#include <cerrno>
#include <system_error>

#include "middleware/config/config_manager.h"
#include "utils/file_io.h"
#include "utils/logger.h"
#include "utils/text.h"

namespace tovalin::config {

namespace fs = std::filesystem;

namespace {

// The logger is fetched at the first message and then kept, so nothing depends on logging being
// ready during static initialisation.
std::shared_ptr<spdlog::logger> merge_log() {
    static const auto logger = tovalin::get_logger("middleware.config.config_merge");
    return logger;
}

std::string child_path(std::string_view path, std::string_view key) {
    return path.empty() ? std::string(key) : std::string(path) + "." + std::string(key);
}

// Only the exact text "user" counts as a mark. The type check comes before get_ref, which throws
// on a value that is not a string, so a mark such as true simply reads as unmarked.
bool marked_user(const ordered_json& node) {
    if (!node.is_object()) return false;
    const auto it = node.find("x-managed-by");
    return it != node.end() && it->is_string() && it->get_ref<const std::string&>() == "user";
}

// How a value reads in a change line: a text bare; inside maps and lists, texts in single quotes;
// null, true and false as None, True and False.
std::string quoted_text(const std::string& s) {
    // Double quotes are chosen only when the text has a single quote and no double quote: it's
    // becomes "it's". A text holding both kinds stays in single quotes, with its inner single
    // quotes escaped.
    const char quote = (s.find('\'') != std::string::npos && s.find('"') == std::string::npos) ? '"' : '\'';
    std::string out(1, quote);
    for (char c : s) {
        if (c == '\\' || c == quote) out += '\\';
        // A line break is written as a backslash and n, so a text inside a map or list cannot
        // split the change line.
        if (c == '\n') { out += "\\n"; continue; }
        out += c;
    }
    out += quote;
    return out;
}

// `nested` is false only for the outermost value, which is why a changed text appears bare while
// the same text in a list is quoted. The map {"a": ["x", null]} reads {'a': ['x', None]}. Numbers
// fall to the default case and keep their JSON form.
std::string change_text(const ordered_json& v, bool nested = false) {
    switch (v.type()) {
        case ordered_json::value_t::null: return "None";
        case ordered_json::value_t::boolean: return v.get<bool>() ? "True" : "False";
        case ordered_json::value_t::string:
            return nested ? quoted_text(v.get<std::string>()) : v.get<std::string>();
        case ordered_json::value_t::object: {
            std::string out = "{";
            bool first = true;
            for (const auto& [k, item] : v.items()) {
                if (!first) out += ", ";
                first = false;
                out += quoted_text(k) + ": " + change_text(item, true);
            }
            return out + "}";
        }
        case ordered_json::value_t::array: {
            std::string out = "[";
            for (std::size_t i = 0; i < v.size(); ++i) {
                if (i > 0) out += ", ";
                out += change_text(v[i], true);
            }
            return out + "]";
        }
        default: return v.dump();
    }
}

// Absent and null both give "", which parse_semver rejects, so such a user file counts as older
// than any valid template version. A numeric version is dumped: 2 gives "2".
std::string version_text(const ordered_json& config) {
    if (!config.is_object()) return {};
    const auto it = config.find("version");
    if (it == config.end() || it->is_null()) return {};
    return it->is_string() ? it->get<std::string>() : it->dump();
}

// A FIFO or device in place of a file would block the read; only regular files are read.
std::optional<std::string> read_text(const fs::path& path) { return utils::read_regular_file(path); }

// `what` only names the file's role in the error text. The root may be any JSON value here; a
// caller that needs an object must check it, as read_user does.
ordered_json read_json_file(const fs::path& path, const char* what) {
    const auto text = read_text(path);
    if (!text) throw std::runtime_error(std::string("cannot read ") + what + " " + path.string());
    auto parsed = utils::json_parse(*text);
    if (!parsed) throw std::runtime_error(std::string(what) + " is not JSON: " + path.string());
    return std::move(*parsed);
}

// A version text as a file-name part: a path separator in it must not lead the backup elsewhere.
std::string file_name_part(const std::string& version) {
    // A user file without a version is thus backed up as config.vunknown.json. A version "1/2"
    // becomes "1_2", which keeps the backup in the user file's folder.
    if (version.empty()) return "unknown";
    std::string out = version;
    for (char& c : out) {
        if (c == '/' || c == '\\' || c == '\0') c = '_';
    }
    return out == "." || out == ".." ? "unknown" : out;
}

}  // namespace

// ---- schema metadata --------------------------------------------------------------------------------

bool SchemaMetadata::is_user_managed(const ordered_json& schema, std::string_view path) {
    static const ordered_json kEmpty = ordered_json::object();
    // `level` points into the schema or at the static empty object, so the walk copies nothing and
    // the pointer is never null.
    const ordered_json* level = &kEmpty;
    if (schema.is_object()) {
        if (const auto it = schema.find("properties"); it != schema.end()) level = &*it;
    }
    for (const auto& segment : utils::split_dotted(path)) {
        if (!level->is_object()) return false;
        const ordered_json* node = &kEmpty;
        if (const auto it = level->find(std::string(segment)); it != level->end()) node = &*it;
        // The first marked prefix settles the answer: with a mark on llm.profiles, the path
        // llm.profiles.x.y is user-managed whether or not the schema describes x. A mark on the
        // schema's root is not looked at.
        if (marked_user(*node)) return true;
        const ordered_json* next = &kEmpty;
        if (node->is_object()) {
            if (const auto props = node->find("properties"); props != node->end()) {
                next = &*props;
            } else if (const auto extra = node->find("additionalProperties");
                       extra != node->end() && extra->is_object()) {
                if (const auto inner = extra->find("properties"); inner != extra->end()) next = &*inner;
            }
        }
        // A segment the schema does not know leads to the empty level, where later lookups find
        // nothing, so an undescribed path ends as not user-managed.
        level = next;
    }
    return false;
}

std::vector<std::string> SchemaMetadata::get_managed_paths(const ordered_json& schema, std::string_view parent_path) {
    std::vector<std::string> out;
    if (!schema.is_object()) return out;
    const auto props = schema.find("properties");
    if (props == schema.end() || !props->is_object()) return out;
    for (const auto& [key, node] : props->items()) {
        const std::string path = child_path(parent_path, key);
        if (marked_user(node)) out.push_back(path);
        // The recursion also runs below a marked node, so a mark inside a marked subtree is listed
        // too. Parents come before their children.
        for (auto& nested : get_managed_paths(node, path)) out.push_back(std::move(nested));
    }
    return out;
}

ordered_json SchemaMetadata::merge_respecting_metadata(const ordered_json& template_config, const ordered_json& user,
                                                       const ordered_json& schema, std::string_view path) {
    // This matters for a caller that passes a path itself. The recursion below never arrives here
    // with a managed path, because the loop skips those children first.
    if (!path.empty() && is_user_managed(schema, path)) return user.is_null() ? ordered_json::object() : user;
    if (!template_config.is_object() || !user.is_object()) return user.is_null() ? template_config : user;
    // Starting from a copy of the user map keeps the user's key order and extra keys; template
    // keys can only be appended. The loop walks the template, so adding to `result` does not
    // disturb the iteration.
    ordered_json result = user;
    for (const auto& [key, template_value] : template_config.items()) {
        const std::string child = child_path(path, key);
        const auto it = result.find(key);
        if (it == result.end()) {
            // Added even inside a user-managed child: a missing key cannot override anything.
            result[key] = template_value;
        } else if (is_user_managed(schema, child)) {
            // With env marked, a user's {"A": 1} against a template's {"B": 2} stays {"A": 1}. Had
            // the user no env key at all, the branch above would have copied the template's whole
            // map.
            continue;
        } else if (template_value.is_object() && it->is_object()) {
            *it = merge_respecting_metadata(template_value, *it, schema, child);
        }
    }
    return result;
}

// ---- versions, plain merge, changes ----------------------------------------------------------------

std::optional<std::vector<std::uint64_t>> parse_semver(std::string_view version) {
    if (version.empty()) return std::nullopt;
    std::vector<std::uint64_t> parts;
    for (const auto& part : utils::split_dotted(version)) {
        if (part.empty()) return std::nullopt;
        std::uint64_t n = 0;
        for (char c : part) {
            if (c < '0' || c > '9') return std::nullopt;
            const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
            // Tests for overflow before multiplying. With n at 1844674407370955161, a next digit 5
            // gives exactly UINT64_MAX and passes, while 6 is refused.
            if (n > (UINT64_MAX - digit) / 10) return std::nullopt;  // no real version is that long
            n = n * 10 + digit;
        }
        parts.push_back(n);
    }
    return parts;
}

bool is_newer_version(std::string_view new_version, std::string_view old_version) {
    const auto n = parse_semver(new_version);
    if (!n) return false;
    const auto o = parse_semver(old_version);
    if (!o) return true;
    // Vectors compare element by element as numbers, so 1.10 is newer than 1.9, which a text
    // comparison would get wrong. Equal versions give false, so an up-to-date file is not migrated
    // again.
    return *n > *o;
}

// Unlike merge_respecting_metadata, this knows no schema marks and puts keys in template order.
// Template {a: 1, b: {x: 1}} with user {c: 3, b: {y: 2}} gives {a: 1, b: {x: 1, y: 2}, c: 3}.
ordered_json merge_template_defaults(const ordered_json& template_config, const ordered_json& user) {
    if (!template_config.is_object() || !user.is_object()) return user.is_null() ? template_config : user;
    ordered_json result = ordered_json::object();
    for (const auto& [key, template_value] : template_config.items()) {
        const auto it = user.find(key);
        if (it == user.end()) {
            result[key] = template_value;
        } else if (template_value.is_object() && it->is_object()) {
            result[key] = merge_template_defaults(template_value, *it);
        } else {
            // Reached when the two sides are not both maps: the user's value stands even if its
            // type differs from the template's or it is null.
            result[key] = *it;
        }
    }
    for (const auto& [key, value] : user.items()) {
        // Keys shared with the template are already merged, so they must be skipped here, or the
        // user's raw value would replace the merged one and drop the added defaults.
        if (!result.contains(key)) result[key] = value;
    }
    return result;
}

ordered_json merge_configs(const ordered_json& template_config, const ordered_json& old_config) {
    return merge_template_defaults(template_config, old_config);
}

std::vector<std::string> detect_changes(const ordered_json& old_value, const ordered_json& new_value,
                                        std::string_view path) {
    std::vector<std::string> out;
    // Two maps are compared key by key, so a reordering of their keys yields no line. Lists are
    // compared and reported whole: one changed element prints the full old and new list.
    if (!old_value.is_object() || !new_value.is_object()) {
        if (old_value != new_value) {
            out.push_back(std::string(path) + ": " + change_text(old_value) + " -> " + change_text(new_value));
        }
        return out;
    }
    for (const auto& [key, value] : new_value.items()) {
        const std::string child = child_path(path, key);
        const auto it = old_value.find(key);
        if (it == old_value.end()) {
            // An added map gives a single line for its top key; its contents are not listed.
            out.push_back("+ " + child);
        } else {
            for (auto& line : detect_changes(*it, value, child)) out.push_back(std::move(line));
        }
    }
    for (const auto& [key, value] : old_value.items()) {
        if (!new_value.contains(key)) out.push_back("- " + child_path(path, key));
    }
    return out;
}

// ---- start-up merge ---------------------------------------------------------------------------------

std::optional<StartupMerge> merge_user_config_for_startup(const ordered_json& template_config,
                                                          const ordered_json& user, const ordered_json& schema) {
    ordered_json merged = SchemaMetadata::merge_respecting_metadata(template_config, user, schema);
    // A user value that is neither a map nor null wins the merge as it stands, so it is replaced
    // by an empty map here before keys are set on it.
    if (!merged.is_object()) merged = ordered_json::object();

    // The gateway starts with every launch.
    auto gateway = merged.find("gateway");
    if (gateway == merged.end() || !gateway->is_object()) {
        merged["gateway"] = ordered_json::object();
        // The lookup is repeated because inserting into an ordered_json map can move its elements,
        // which makes the earlier iterator invalid.
        gateway = merged.find("gateway");
    }
    const auto enabled = gateway->find("enabled");
    // A user's false is overwritten too, as is a value of another type; this key does not follow
    // the rule that the user wins.
    if (enabled == gateway->end() || !enabled->is_boolean() || !enabled->get<bool>()) (*gateway)["enabled"] = true;

    // A user without any profile starts with the template's.
    const ordered_json* template_llm = template_config.is_object() && template_config.contains("llm")
                                           ? &template_config["llm"]
                                           : nullptr;
    const ordered_json* template_profiles =
        template_llm && template_llm->is_object() && template_llm->contains("profiles") ? &(*template_llm)["profiles"]
                                                                                        : nullptr;
    // The template pointers are null unless each level exists, and && stops at the first null.
    // When this holds, template_llm is therefore a valid map, which the active_profile lookup
    // below relies on.
    const bool template_has_profiles =
        template_profiles && template_profiles->is_object() && !template_profiles->empty();
    auto llm = merged.find("llm");
    // Looks at the merged map, not the user's. An absent profiles key has often been filled by the
    // merge already, so this step mainly serves a user file with "profiles": {} or null, which the
    // merge leaves alone.
    const bool user_has_profiles = llm != merged.end() && llm->is_object() && llm->contains("profiles") &&
                                   (*llm)["profiles"].is_object() && !(*llm)["profiles"].empty();
    if (template_has_profiles && !user_has_profiles) {
        if (llm == merged.end() || !llm->is_object()) {
            merged["llm"] = ordered_json::object();
            llm = merged.find("llm");
        }
        (*llm)["profiles"] = *template_profiles;
        // The active name is replaced together with the profiles: with no profile of their own, a
        // name the user had set would point at nothing the user defined.
        const auto active = template_llm->find("active_profile");
        const bool named = active != template_llm->end() && active->is_string() && !active->get<std::string>().empty();
        (*llm)["active_profile"] = named ? active->get<std::string>() : std::string("default");
    }

    // Compared as plain maps: key order alone is no reason to rewrite the user's file.
    if (nlohmann::json(merged) == nlohmann::json(user)) return std::nullopt;
    StartupMerge out;
    out.result.migrated = true;
    // The two versions are often equal, since the user's version wins the merge. They differ when
    // the user file has no version key and takes the template's. Both texts must be read before
    // `merged` is moved out.
    out.result.old_version = version_text(user);
    out.result.new_version = version_text(merged);
    out.result.changes = {std::string(kTemplateMergeChange)};
    out.merged = std::move(merged);
    return out;
}

std::optional<MigrationResult> perform_config_migration(const ConfigManager& manager) {
    std::shared_ptr<const ordered_json> template_config, schema;
    try {
        template_config = manager.load_user_template();
        schema = manager.load_schema();
    } catch (const ConfigFileNotFoundError& e) {
        SPDLOG_LOGGER_WARN(merge_log(), "[Config] 模板合并已跳过（缺少打包文件）: {}", e.path().string());
        return std::nullopt;
    }
    // A packaged template or schema that is there but not JSON (ConfigParseError) is a broken install:
    // it goes up and ends the start-up, which says so.

    // Read the file here rather than through get_raw_user_config(), which answers {} for a broken
    // file as for an empty one: merging into {} would overwrite the user's settings.
    ordered_json user = ordered_json::object();
    const fs::path& user_path = manager.user_config_path();
    std::error_code ec;
    // Without a file, `user` stays {}, and the merge then always has something to write because it
    // adds gateway.enabled. This is how a first start gets a file filled from the template.
    if (fs::exists(user_path, ec)) {
        const auto text = read_text(user_path);
        auto parsed = text ? utils::json_parse(*text) : std::nullopt;
        if (!parsed || !parsed->is_object()) {
            SPDLOG_LOGGER_WARN(merge_log(), "[Config] 模板合并已跳过，用户配置无法读取或解析: {}", user_path.string());
            return std::nullopt;
        }
        user = std::move(*parsed);
    }

    auto merge = merge_user_config_for_startup(*template_config, user, *schema);
    if (!merge) return std::nullopt;
    // The result is returned only once the save has come back; an exception from it passes to the
    // caller and no migration is reported.
    manager.save_user_config_direct(merge->merged);
    return std::move(merge->result);
}

// ---- migrator ---------------------------------------------------------------------------------------

ConfigMigrator::ConfigMigrator(fs::path config_file, std::optional<fs::path> template_file, TemplateLoader loader)
    : config_file_(std::move(config_file)),
      template_file_(std::move(template_file)),
      template_path_(config_file_.parent_path() / "user_config_tlp.json"),
      template_loader_(std::move(loader)) {}

// A loader takes full precedence: no file is looked for, even when the loader throws. A template
// file that was named but does not exist is passed over for the one beside the user file.
ordered_json ConfigMigrator::load_template() const {
    if (template_loader_) return template_loader_();
    std::error_code ec;
    if (template_file_ && fs::exists(*template_file_, ec)) return read_json_file(*template_file_, "template");
    if (fs::exists(template_path_, ec)) return read_json_file(template_path_, "template");
    throw TemplateNotFoundError("Template file not found. Searched: " +
                                (template_file_ ? template_file_->string() : std::string("None")) + ", " +
                                template_path_.string());
}

// Callers set keys on this map, so a list or a bare value is refused here, before a backup or a
// write.
ordered_json ConfigMigrator::read_user() const {
    ordered_json user = read_json_file(config_file_, "config file");
    if (!user.is_object()) throw std::runtime_error("config file is not a JSON object: " + config_file_.string());
    return user;
}

// Makes the same comparison as migrate() and writes nothing. migrate() reads both files again, so
// it does not depend on an earlier answer from here.
ConfigMigrator::Check ConfigMigrator::needs_migration() const {
    const ordered_json template_config = load_template();
    const ordered_json user = read_user();
    Check check;
    check.user_version = version_text(user);
    check.template_version = version_text(template_config);
    check.needed = is_newer_version(check.template_version, check.user_version);
    return check;
}

fs::path ConfigMigrator::backup_name(const std::string& version) const {
    const std::string base = "config.v" + file_name_part(version);
    const fs::path dir = config_file_.parent_path();
    fs::path candidate = dir / (base + ".json");
    // For version 1.2 the names tried are config.v1.2.json, config.v1.2.1.json, config.v1.2.2.json
    // and so on. The name is free only at this moment; backup() relies on the write itself to
    // refuse a taken one.
    for (int n = 1; fs::exists(candidate); ++n) candidate = dir / (base + "." + std::to_string(n) + ".json");
    return candidate;
}

fs::path ConfigMigrator::backup(const std::string& version) const {
    const auto text = read_text(config_file_);
    if (!text) throw std::runtime_error("cannot read config file " + config_file_.string());
    // Like the user file, its backup holds credentials; it is written whole or not at all, and never
    // over another backup (a name taken meanwhile fails rather than being replaced).
    const fs::path target = backup_name(version);
    utils::write_private_new_or_throw(target, *text);
    std::error_code ec;
    // Copies the user file's modification time to the backup. The error_code overloads keep this
    // optional: if it fails, the backup is still good and the migration goes on.
    const auto mtime = fs::last_write_time(config_file_, ec);
    if (!ec) fs::last_write_time(target, mtime, ec);
    return target;
}

MigrationResult ConfigMigrator::migrate() {
    const ordered_json template_config = load_template();
    const ordered_json user = read_user();
    MigrationResult result;
    result.old_version = version_text(user);
    result.new_version = version_text(template_config);
    // A template without a valid version also ends here, since it can never count as newer. The
    // result then carries both versions, with migrated false and no backup path.
    if (!is_newer_version(result.new_version, result.old_version)) return result;

    // The backup comes before the merge and the write, so a failed backup throws while the user
    // file is untouched. If a later step throws, the backup stays on disk.
    result.backup_path = backup(result.old_version);
    ordered_json merged = merge_configs(template_config, user);
    // The merge kept the user's version. Left at 1.0 against a template at 1.1, the file would be
    // migrated again on the next call. Setting it before detect_changes also puts "version: 1.0 ->
    // 1.1" in the change list.
    merged["version"] = result.new_version;
    result.changes = detect_changes(user, merged);
    utils::write_private_atomic_or_throw(utils::write_destination(config_file_), utils::json_file_text(merged));
    result.migrated = true;
    SPDLOG_LOGGER_INFO(merge_log(), "[Config] 配置已迁移: {} -> {}", result.old_version, result.new_version);
    return result;
}

// Neither loads a template nor compares versions, so it can also set a lower version or one
// parse_semver would reject. Without a transformer only the version key changes.
MigrationResult ConfigMigrator::force_migrate(const std::string& target_version, const Transformer& transformer) {
    ordered_json user = read_user();
    MigrationResult result;
    result.old_version = version_text(user);
    result.new_version = target_version;
    result.backup_path = backup(result.old_version);
    // Runs after the backup and before the write: a transformer that throws, or answers something
    // other than a map, leaves the user file as it was and a backup beside it.
    if (transformer) user = transformer(std::move(user));
    if (!user.is_object()) throw std::runtime_error("the transformer did not answer a JSON object");
    user["version"] = target_version;
    utils::write_private_atomic_or_throw(utils::write_destination(config_file_), utils::json_file_text(user));
    result.migrated = true;
    result.changes = {"Forced migration to " + target_version};
    return result;
}

}  // namespace tovalin::config

/*
 * Converts the skill records and their enums to and from JSON and text, and fills the skill
 * settings from the global configuration. Each from_json checks that it has an object, reads the
 * fields through the small typed readers and throws SkillValidationError at the first one that
 * doesn't fit; the to_json methods write unset optional fields as null, which the readers take as
 * unset. Enum texts come from one table per enum, used in both directions. A Skill also passes
 * through create, which may look at the disk to settle its execution mode.
 */
#include "core/skill/skill_records.h"

#include <array>
#include <utility>

#include "middleware/config/config_manager.h"

namespace tovalin::skill {

namespace fs = std::filesystem;

namespace {

// One row per enumerator, searched in both directions, so a text is written down once. N has to
// match the rows: too small doesn't compile, but too large does, and fills up with zero
// enumerators and empty texts that value_of would accept for "".
template <typename E, std::size_t N>
using Table = std::array<std::pair<E, std::string_view>, N>;

constexpr Table<ExecutionMode, 2> kModes{{{ExecutionMode::KNOWLEDGE, "knowledge"}, {ExecutionMode::PLAYBOOK, "playbook"}}};
constexpr Table<DiscoverStrategy, 2> kStrategies{
    {{DiscoverStrategy::LOCAL_ONLY, "local_only"}, {DiscoverStrategy::MULTI_RECALL, "multi_recall"}}};
constexpr Table<SkillStatus, 5> kStatuses{{{SkillStatus::SUCCESS, "success"},
                                           {SkillStatus::PARTIAL, "partial"},
                                           {SkillStatus::FAILED, "failed"},
                                           {SkillStatus::BLOCKED, "blocked"},
                                           {SkillStatus::TIMEOUT, "timeout"}}};
constexpr Table<SkillErrorCode, 8> kCodes{{{SkillErrorCode::SKILL_NOT_FOUND, "SKILL_NOT_FOUND"},
                                           {SkillErrorCode::INVALID_INPUT, "INVALID_INPUT"},
                                           {SkillErrorCode::POLICY_DENIED, "POLICY_DENIED"},
                                           {SkillErrorCode::DEPENDENCY_MISSING, "DEPENDENCY_MISSING"},
                                           {SkillErrorCode::KEY_MISSING, "KEY_MISSING"},
                                           {SkillErrorCode::RUNTIME_ERROR, "RUNTIME_ERROR"},
                                           {SkillErrorCode::TIMEOUT, "TIMEOUT"},
                                           {SkillErrorCode::INTERNAL_ERROR, "INTERNAL_ERROR"}}};
constexpr Table<ErrorType, 13> kErrorTypes{{{ErrorType::INPUT_REQUIRED, "input_required"},
                                            {ErrorType::INPUT_INVALID, "input_invalid"},
                                            {ErrorType::RESOURCE_MISSING, "resource_missing"},
                                            {ErrorType::PERMISSION_DENIED, "permission_denied"},
                                            {ErrorType::TIMEOUT, "timeout"},
                                            {ErrorType::DEPENDENCY_ERROR, "dependency_error"},
                                            {ErrorType::EXECUTION_ERROR, "execution_error"},
                                            {ErrorType::TOOL_NOT_FOUND, "tool_not_found"},
                                            {ErrorType::POLICY_BLOCKED, "policy_blocked"},
                                            {ErrorType::PATH_VALIDATION_FAILED, "path_validation_failed"},
                                            {ErrorType::ENVIRONMENT_ERROR, "environment_error"},
                                            {ErrorType::UNAVAILABLE, "unavailable"},
                                            {ErrorType::INTERNAL_ERROR, "internal_error"}}};

// The returned view points at a string literal and stays valid for the whole run. An enumerator
// without a row gives an empty text, which value_of rejects when the record is read back.
template <typename E, std::size_t N>
std::string_view text_of(const Table<E, N>& table, E v) {
    for (const auto& [e, t] : table)
        if (e == v) return t;
    return {};
}

// The match is exact and case-sensitive: "Playbook" throws "'Playbook' is not a valid execution
// mode".
template <typename E, std::size_t N>
E value_of(const Table<E, N>& table, std::string_view text, std::string_view kind) {
    for (const auto& [e, t] : table)
        if (t == text) return e;
    throw SkillValidationError("'" + std::string(text) + "' is not a valid " + std::string(kind));
}

// Typed reads of a JSON object's fields: a present value of the wrong kind names the field.
[[noreturn]] void wrong_kind(std::string_view field, std::string_view expected) {
    throw SkillValidationError(std::string(field) + ": expected " + std::string(expected));
}

// Null means that the key is absent; a JSON null that is present comes back as a pointer to it,
// and each reader decides what that means. The pointer leads into `j` and must not outlive it.
const ordered_json* field(const ordered_json& j, const char* key) {
    auto it = j.find(key);
    return it == j.end() ? nullptr : &*it;
}

// A JSON null is the wrong kind here, not a missing field. An empty string passes.
std::string req_text(const ordered_json& j, const char* key) {
    const auto* v = field(j, key);
    if (!v) throw SkillValidationError(std::string(key) + ": field required");
    if (!v->is_string()) wrong_kind(key, "a string");
    return v->get<std::string>();
}

// Null and absent are the same here, which lets the nulls written by to_json read back as unset.
std::optional<std::string> opt_text(const ordered_json& j, const char* key) {
    const auto* v = field(j, key);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_string()) wrong_kind(key, "a string");
    return v->get<std::string>();
}

// Absent and null both give an empty list. One element that isn't a string rejects the whole list,
// so callers don't get a partial one.
std::vector<std::string> text_list(const ordered_json& j, const char* key) {
    std::vector<std::string> out;
    const auto* v = field(j, key);
    if (!v || v->is_null()) return out;
    if (!v->is_array()) wrong_kind(key, "a list");
    for (const auto& e : *v) {
        if (!e.is_string()) wrong_kind(key, "a list of strings");
        out.push_back(e.get<std::string>());
    }
    return out;
}

// Follows the rules of text_list for absent, null and wrong values. The result is ordered by key,
// whatever the order in the JSON.
std::map<std::string, std::string> text_map(const ordered_json& j, const char* key) {
    std::map<std::string, std::string> out;
    const auto* v = field(j, key);
    if (!v || v->is_null()) return out;
    if (!v->is_object()) wrong_kind(key, "a map");
    for (const auto& [k, e] : v->items()) {
        if (!e.is_string()) wrong_kind(key, "a map of strings");
        out.emplace(k, e.get<std::string>());
    }
    return out;
}

// Returns a copy, so the record doesn't depend on the parsed document afterwards.
std::optional<ordered_json> opt_object(const ordered_json& j, const char* key) {
    const auto* v = field(j, key);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_object()) wrong_kind(key, "an object");
    return *v;
}

// Only a JSON true or false passes; 1 and "true" are refused.
bool req_bool(const ordered_json& j, const char* key) {
    const auto* v = field(j, key);
    if (!v) throw SkillValidationError(std::string(key) + ": field required");
    if (!v->is_boolean()) wrong_kind(key, "a boolean");
    return v->get<bool>();
}

// The default stands in for an absent field only. Unlike in the other optional readers, a null
// matches none of the kinds below and is refused.
std::int64_t opt_int(const ordered_json& j, const char* key, std::int64_t def) {
    const auto* v = field(j, key);
    if (!v) return def;
    if (v->is_number_integer()) return v->get<std::int64_t>();
    if (v->is_number_float()) {
        double d = v->get<double>();
        // Comparing with the truncated value lets 3.0 through as 3, while 3.5 falls through to the
        // error at the end.
        if (d == static_cast<double>(static_cast<std::int64_t>(d))) return static_cast<std::int64_t>(d);
    }
    if (v->is_string()) {  // a whole number written as text is accepted, as a lax validator does
        const auto& s = v->get_ref<const std::string&>();
        std::size_t pos = 0;
        try {
            auto n = std::stoll(s, &pos);
            // stoll stops at the first character it can't use, so the whole text must have been
            // consumed: "12" gives 12, but "12a" stops at position 2 of 3 and is refused. Text
            // without digits or beyond the 64-bit range makes stoll throw, and it ends in the same
            // error because the catch is empty.
            if (pos == s.size()) return n;
        } catch (const std::exception&) {
        }
    }
    // wrong_kind is marked noreturn, which is why the function may end here without a return
    // value.
    wrong_kind(key, "a whole number");
}

// An empty vector becomes [] and not null, so list fields keep their kind in the output.
ordered_json list_json(const std::vector<std::string>& v) { return ordered_json(v); }

}  // namespace

// The overload is picked by the enum's type, which matters where enums share a name: TIMEOUT gives
// "timeout" as a status or an error type, but "TIMEOUT" as an error code.
std::string_view to_text(ExecutionMode v) { return text_of(kModes, v); }
std::string_view to_text(DiscoverStrategy v) { return text_of(kStrategies, v); }
std::string_view to_text(SkillStatus v) { return text_of(kStatuses, v); }
std::string_view to_text(SkillErrorCode v) { return text_of(kCodes, v); }
std::string_view to_text(ErrorType v) { return text_of(kErrorTypes, v); }

// These throw SkillValidationError for an unknown text, and the from_json methods let it pass to
// their caller.
ExecutionMode execution_mode_from_text(std::string_view t) { return value_of(kModes, t, "execution mode"); }
DiscoverStrategy discover_strategy_from_text(std::string_view t) { return value_of(kStrategies, t, "discover strategy"); }
SkillStatus skill_status_from_text(std::string_view t) { return value_of(kStatuses, t, "skill status"); }
SkillErrorCode skill_error_code_from_text(std::string_view t) { return value_of(kCodes, t, "skill error code"); }
ErrorType error_type_from_text(std::string_view t) { return value_of(kErrorTypes, t, "error type"); }

// A single required text field named "request". The object is built on the first call and shared
// by reference afterwards.
const ordered_json& DEFAULT_SKILL_PARAMS() {
    static const ordered_json params = {
        {"type", "object"},
        {"properties",
         {{"request", {{"type", "string"}, {"description", "Describe clearly what you need this skill to do."}}}}},
        {"required", ordered_json::array({"request"})},
    };
    return params;
}

// True as soon as the folder holds a regular file besides its own SKILL.md. SKILL.md with
// .gitignore gives false; SKILL.md with scripts/run.py gives true. No folder, or a path that isn't
// a directory, gives false.
bool is_playbook_folder(const std::optional<fs::path>& dir) {
    std::error_code ec;
    if (!dir || !fs::is_directory(*dir, ec)) return false;
    fs::recursive_directory_iterator it(*dir, fs::directory_options::skip_permission_denied, ec), end;
    // An error while moving on ends the walk, and with nothing found so far the folder counts as
    // no playbook.
    for (; !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        const std::string name = it->path().filename().string();
        if (!name.empty() && name.front() == '.') continue;
        // Depth 0 is the folder itself. A SKILL.md in a subfolder is an ordinary file and makes
        // this a playbook.
        if (it.depth() == 0 && name == "SKILL.md") continue;
        return true;
    }
    return false;
}

// Sets the mode only when none was given, so an explicit mode wins over what the folder holds. The
// result has a mode in either case. Without a source folder it is KNOWLEDGE.
Skill Skill::create(Skill fields) {
    if (!fields.execution_mode) {
        std::optional<fs::path> dir;
        if (fields.source_dir) dir = fs::path(*fields.source_dir);
        fields.execution_mode = is_playbook_folder(dir) ? ExecutionMode::PLAYBOOK : ExecutionMode::KNOWLEDGE;
    }
    return fields;
}

// Name, description and content are required, and the rest falls back to empty, unset or version
// 0. The record goes through create at the end, so a missing or null execution_mode is worked out
// from source_dir on this machine's disk.
Skill Skill::from_json(const ordered_json& j) {
    if (!j.is_object()) throw SkillValidationError("skill: expected an object");
    Skill s{.name = req_text(j, "name"), .description = req_text(j, "description"), .content = req_text(j, "content")};
    s.dependencies = text_list(j, "dependencies");
    s.version = opt_int(j, "version", 0);
    s.files = text_map(j, "files");
    s.references = text_map(j, "references");
    s.source_dir = opt_text(j, "source_dir");
    if (auto mode = opt_text(j, "execution_mode")) s.execution_mode = execution_mode_from_text(*mode);
    s.entry_script = opt_text(j, "entry_script");
    s.required_keys = text_list(j, "required_keys");
    s.parameters = opt_object(j, "parameters");
    s.allowed_tools = text_list(j, "allowed_tools");
    return create(std::move(s));
}

// ordered_json keeps insertion order, so the order of these lines is the order of the keys in the
// output. A skill written with a null mode comes back from from_json with one, since create fills
// it in.
ordered_json Skill::to_json() const {
    ordered_json j;
    j["name"] = name;
    j["description"] = description;
    j["content"] = content;
    j["dependencies"] = list_json(dependencies);
    j["version"] = version;
    j["files"] = files;
    j["references"] = references;
    j["source_dir"] = source_dir ? ordered_json(*source_dir) : ordered_json(nullptr);
    j["execution_mode"] = execution_mode ? ordered_json(std::string(to_text(*execution_mode))) : ordered_json(nullptr);
    j["entry_script"] = entry_script ? ordered_json(*entry_script) : ordered_json(nullptr);
    j["required_keys"] = list_json(required_keys);
    j["parameters"] = parameters ? *parameters : ordered_json(nullptr);
    j["allowed_tools"] = list_json(allowed_tools);
    return j;
}

// Underscores become spaces so that the name reads as separate words: "pdf_report" with "Makes
// PDFs" gives "pdf report | Makes PDFs". The skill's own name is left as it is.
std::string Skill::to_embedding_text() const {
    std::string n = name;
    for (auto& c : n)
        if (c == '_') c = ' ';
    return n + " | " + description;
}

// Null gives the defaults, and so does an object without a source. Any other kind of value is an
// error.
SkillGovernanceMeta SkillGovernanceMeta::from_json(const ordered_json& j) {
    SkillGovernanceMeta m;
    if (j.is_null()) return m;
    if (!j.is_object()) throw SkillValidationError("governance: expected an object");
    if (auto s = opt_text(j, "source")) {
        // The set is closed and compared exactly, so "Cloud" is refused.
        if (*s != "local" && *s != "cloud") throw SkillValidationError("governance.source: expected 'local' or 'cloud'");
        m.source = *s;
    }
    return m;
}

ordered_json SkillGovernanceMeta::to_json() const { return {{"source", source}}; }

// The mode is required here, unlike in Skill::from_json: a manifest reads no source folder from
// which the mode could be worked out.
SkillManifest SkillManifest::from_json(const ordered_json& j) {
    if (!j.is_object()) throw SkillValidationError("manifest: expected an object");
    SkillManifest m{.name = req_text(j, "name"), .description = req_text(j, "description")};
    const auto* mode = field(j, "execution_mode");
    if (!mode) throw SkillValidationError("execution_mode: field required");
    if (!mode->is_string()) wrong_kind("execution_mode", "a string");
    m.execution_mode = execution_mode_from_text(mode->get<std::string>());
    m.parameters = opt_object(j, "parameters");
    m.dependencies = text_list(j, "dependencies");
    // An absent governance keeps the default member, and a null one gives the same defaults
    // through SkillGovernanceMeta::from_json.
    if (const auto* g = field(j, "governance")) m.governance = SkillGovernanceMeta::from_json(*g);
    return m;
}

ordered_json SkillManifest::to_json() const {
    ordered_json j;
    j["name"] = name;
    j["description"] = description;
    j["execution_mode"] = std::string(to_text(execution_mode));
    j["parameters"] = parameters ? *parameters : ordered_json(nullptr);
    j["dependencies"] = list_json(dependencies);
    j["governance"] = governance.to_json();
    return j;
}

// Only `ok` and `status` are required. They are checked one by one and not against each other, so
// an `ok` of true beside the status "failed" is read as it stands.
SkillExecutionResponse SkillExecutionResponse::from_json(const ordered_json& j) {
    if (!j.is_object()) throw SkillValidationError("response: expected an object");
    SkillExecutionResponse r;
    r.ok = req_bool(j, "ok");
    r.status = skill_status_from_text(req_text(j, "status"));
    if (auto code = opt_text(j, "error_code")) r.error_code = skill_error_code_from_text(*code);
    r.summary = opt_text(j, "summary").value_or("");
    // The output may be of any JSON kind, so it is copied unchecked, a null too. The outputs and
    // diagnostics, by contrast, must be objects, and keep their defaults when null or absent.
    if (const auto* v = field(j, "output")) r.output = *v;
    if (auto v = opt_object(j, "outputs")) r.outputs = *v;
    const auto arts = text_list(j, "artifacts");
    r.artifacts = arts;
    if (auto v = opt_object(j, "diagnostics")) r.diagnostics = *v;
    r.skill_name = opt_text(j, "skill_name").value_or("");
    return r;
}

// The same timeout can show in two spellings here, since `status` uses the lower-case table and
// `error_code` the upper-case one.
ordered_json SkillExecutionResponse::to_json() const {
    ordered_json j;
    j["ok"] = ok;
    j["status"] = std::string(to_text(status));
    j["error_code"] = error_code ? ordered_json(std::string(to_text(*error_code))) : ordered_json(nullptr);
    j["summary"] = summary;
    j["output"] = output;
    j["outputs"] = outputs;
    j["artifacts"] = list_json(artifacts);
    j["diagnostics"] = diagnostics;
    j["skill_name"] = skill_name;
    return j;
}

// The two kinds of error text differ in strictness: `error` is free text, while `error_type` must
// be one of the table's words or the whole record is refused.
SkillExecutionOutcome SkillExecutionOutcome::from_json(const ordered_json& j) {
    if (!j.is_object()) throw SkillValidationError("outcome: expected an object");
    SkillExecutionOutcome o;
    o.success = req_bool(j, "success");
    // The key has to be there, but its value may be null: a run without a result must say so
    // explicitly.
    if (!j.contains("result")) throw SkillValidationError("result: field required");
    o.result = j.at("result");
    o.error = opt_text(j, "error");
    if (auto t = opt_text(j, "error_type")) o.error_type = error_type_from_text(*t);
    o.error_detail = opt_object(j, "error_detail");
    o.skill_name = req_text(j, "skill_name");
    o.artifacts = text_list(j, "artifacts");
    // Null or absent leaves the field unset, while [] sets it to an empty list. to_json keeps the
    // two apart by writing null for the first and [] for the second.
    if (const auto* v = field(j, "operation_results"); v && !v->is_null()) {
        if (!v->is_array()) wrong_kind("operation_results", "a list");
        std::vector<ordered_json> ops;
        for (const auto& e : *v) {
            if (!e.is_object()) wrong_kind("operation_results", "a list of objects");
            ops.push_back(e);
        }
        o.operation_results = std::move(ops);
    }
    return o;
}

ordered_json SkillExecutionOutcome::to_json() const {
    ordered_json j;
    j["success"] = success;
    j["result"] = result;
    j["error"] = error ? ordered_json(*error) : ordered_json(nullptr);
    j["error_type"] = error_type ? ordered_json(std::string(to_text(*error_type))) : ordered_json(nullptr);
    j["error_detail"] = error_detail ? *error_detail : ordered_json(nullptr);
    j["skill_name"] = skill_name;
    j["artifacts"] = list_json(artifacts);
    j["operation_results"] = operation_results ? ordered_json(*operation_results) : ordered_json(nullptr);
    return j;
}

// Joins two kinds of source: folder and database paths come from the configuration's getters,
// retrieval and execution limits from the snapshot. A workspace folder set in the snapshot wins
// over the getter's answer; value_or takes its argument by value, so that getter is called either
// way.
SkillConfig SkillConfig::from_global_config() {
    auto& cfg = config::g_config;
    const auto snap = cfg.snapshot();  // one consistent state for every field
    // `skills` and `paths` are references into the snapshot, so `snap` must stay alive until the
    // returned record has been filled.
    const auto& skills = snap->skills;
    const auto& paths = snap->paths;
    return SkillConfig{
        .skills_dir = cfg.get_skills_path(),
        .builtin_skills_dir = cfg.get_builtin_skills_path(),
        .workspace_dir = paths.workspace_dir.value_or(cfg.get_workspace_dir()),
        .db_path = cfg.get_db_path(),
        .embedding_base_url = skills.retrieval.embedding_base_url,
        .embedding_api_key = skills.retrieval.embedding_api_key,
        .embedding_model = skills.retrieval.embedding_model,
        .embedding_dimension = skills.retrieval.embedding_dimension,
        .cloud_catalog_url = skills.cloud_catalog_url,
        .retrieval_top_k = skills.retrieval.top_k,
        .pip_install_timeout = skills.execution.pip_install_timeout_sec,
        .max_attempts = skills.execution.max_attempts,
        .same_signature_limit = skills.execution.same_signature_limit,
        .path_validation_enabled = paths.path_validation_enabled,
    };
}

}  // namespace tovalin::skill

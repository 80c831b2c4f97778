/*
 * Finds skills, makes them available in the skills folder and runs them. discover and search turn
 * store entries or recall candidates into manifests. execute first goes through ensure_local,
 * which loads the skill from disk or downloads, checks and registers it; then the gate may deny
 * the run, the executor works in a folder chosen by date and session, and the outcome is mapped to
 * a SkillExecutionResponse. Without a recall the gateway still serves local skills. Downloads hold
 * a per-folder lock, and an executor created on demand is kept for later runs.
 */
#include "core/skill/skill_gateway.h"

#include <algorithm>
#include <ctime>

#include <boost/asio/use_awaitable.hpp>
#include <openssl/evp.h>

#include "core/skill/created_skill_import.h"
#include "core/skill/execution_policies.h"
#include "core/skill/local_file_recall.h"
#include "middleware/config/config_manager.h"
#include "core/skill/multi_recall.h"
#include "core/utils/name_case.h"
#include "core/skill/remote_recall.h"
#include "core/skill/skill_executor.h"
#include "core/skill/skill_install_lock.h"
#include "core/skill/skill_market.h"
#include "core/skill/skill_loader.h"
#include "core/skill/skill_store.h"
#include "middleware/llm/llm_client.h"
#include "utils/digest.h"
#include "utils/logger.h"
#include "utils/net/http_client.h"
#include "utils/text.h"

namespace tovalin::skill {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::awaitable;
using json = nlohmann::ordered_json;

namespace {

std::shared_ptr<spdlog::logger> gateway_log() { return get_logger("core.skill.skill_gateway"); }

// Returns a view into the caller's text, so the result must not outlive it. Text made up of
// whitespace gives an empty view.
std::string_view trim_ws(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\n\v\f\r");
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t\n\v\f\r");
    return s.substr(first, last - first + 1);
}

bool is_local_candidate(const RecallCandidate& c) { return c.source == "local"; }

}  // namespace

SkillGateway::SkillGateway(SkillConfig config, std::shared_ptr<SkillStore> store, std::shared_ptr<MultiRecall> multi_recall,
                           std::shared_ptr<SkillRunner> executor, std::shared_ptr<llm::LLMClient> llm,
                           SkillGatewayOptions options)
    : config_(std::move(config)),
      store_(std::move(store)),
      recall_(std::move(multi_recall)),
      executor_(std::move(executor)),
      llm_(std::move(llm)),
      options_(std::move(options)) {
    // Tests or callers can supply their own clock and gate; the defaults fill in only what was
    // left empty. The clock decides the date part of the run folder, and the default gate turns a
    // missing detail into a JSON null, which execute later replaces with an empty object.
    if (!options_.clock) options_.clock = [] { return std::chrono::system_clock::now(); };
    if (!options_.gate) {
        options_.gate = [](const Skill& skill, const json& params) {
            const auto decision = run_pre_execute_gate(skill, params);
            return GateDecision{decision.allowed, decision.reason, decision.detail.value_or(json())};
        };
    }
}

SkillGateway::~SkillGateway() = default;

awaitable<std::unique_ptr<SkillGateway>> SkillGateway::from_config(std::optional<SkillConfig> config,
                                                                   SkillGatewayOptions options) {
    // cfg and options are used by the store, the runner factory and the recall before being moved
    // into the gateway at the end, so new setup steps belong before that last statement. An
    // explicit configuration takes precedence over the global one.
    SkillConfig cfg = config ? std::move(*config) : SkillConfig::from_global_config();
    options.download = with_configured_github_addresses(std::move(options.download));
    std::shared_ptr<SkillStore> store = SkillStore::from_config(cfg);
    auto llm = std::make_shared<llm::LLMClient>();
    // A gateway made from the configuration runs skills with the real executor unless told otherwise.
    if (!options.runner_factory) options.runner_factory = skill_executor_factory();
    std::shared_ptr<SkillRunner> executor = options.runner_factory(cfg, llm);
    std::shared_ptr<MultiRecall> recall = co_await MultiRecall::from_config(cfg);
    co_return std::make_unique<SkillGateway>(std::move(cfg), std::move(store), std::move(recall), std::move(executor),
                                             std::move(llm), std::move(options));
}

// ---- manifests ----------------------------------------------------------------------------------------

SkillManifest SkillGateway::manifest_of(const Skill& skill, const std::string& source) {
    // A skill without an execution mode counts as KNOWLEDGE. Its own parameters are used only when
    // they form a non-empty object; null, {} or a list falls back to the default schema, so the
    // manifest still describes an input.
    SkillManifest m;
    m.name = skill.name;
    m.description = skill.description;
    m.execution_mode = skill.execution_mode.value_or(ExecutionMode::KNOWLEDGE);
    const bool own = skill.parameters && skill.parameters->is_object() && !skill.parameters->empty();
    m.parameters = own ? *skill.parameters : DEFAULT_SKILL_PARAMS();
    m.dependencies = skill.dependencies;
    m.governance.source = source;
    return m;
}

SkillManifest SkillGateway::manifest_of(const RecallCandidate& candidate) {
    // A candidate that carries its loaded skill gets that skill's real mode, parameters and
    // dependencies. Otherwise just a name and a description are taken over, and the mode and
    // parameters are the general defaults.
    if (candidate.source == "local" && candidate.skill) return manifest_of(*candidate.skill, "local");
    SkillManifest m;
    m.name = candidate.name;
    m.description = candidate.description;
    m.execution_mode = ExecutionMode::KNOWLEDGE;
    m.parameters = DEFAULT_SKILL_PARAMS();
    m.governance.source = "cloud";
    return m;
}

// ---- discover and search ------------------------------------------------------------------------------

awaitable<std::vector<SkillManifest>> SkillGateway::discover(std::string strategy, std::string query, int k) {
    // A missing recall, an unknown strategy and a thrown exception all give an empty list plus a
    // warning in the log, so a caller cannot tell them from a search that found nothing.
    std::vector<SkillManifest> manifests;
    std::string error;
    try {
        if (strategy == "local_only") {
            for (const auto& [name, skill] : store_->list_skill_heads()) manifests.push_back(manifest_of(skill, "local"));
            // Sorting by name gives callers a stable listing whatever order the store returns.
            std::stable_sort(manifests.begin(), manifests.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
            co_return manifests;
        }
        if (strategy == "multi_recall") {
            if (!recall_) {
                SPDLOG_LOGGER_WARN(gateway_log(), "discover(strategy=multi_recall) called but multi_recall is not initialized");
                co_return manifests;
            }
            // Asks for at least one result even if k is zero or negative. The order of the recall
            // is kept here, unlike in search, which sorts again.
            for (const auto& c : co_await recall_->search(query, std::max(1, k))) manifests.push_back(manifest_of(c));
            co_return manifests;
        }
        SPDLOG_LOGGER_WARN(gateway_log(), "discover got unknown strategy: {}", strategy);
        co_return manifests;
    } catch (const std::exception& e) {
        error = e.what();
    }
    SPDLOG_LOGGER_WARN(gateway_log(), "Skill discover failed(strategy={}): {}", strategy, error);
    co_return std::vector<SkillManifest>{};
}

// Delegates by text, so what to_text returns for a strategy has to match the literals compared in
// the other overload; a mismatch would end in the unknown-strategy warning and an empty list.
awaitable<std::vector<SkillManifest>> SkillGateway::discover(DiscoverStrategy strategy, std::string query, int k) {
    co_return co_await discover(std::string(to_text(strategy)), std::move(query), k);
}

awaitable<std::vector<SkillManifest>> SkillGateway::search(std::string query, int k, bool cloud_only) {
    std::vector<SkillManifest> manifests;
    if (!recall_) co_return manifests;
    std::string error;
    try {
        nlohmann::json extra = nlohmann::json::object();
        if (cloud_only) extra["source_filter"] = "remote";
        auto candidates = co_await recall_->search(query, k, std::nullopt, extra);
        // Local skills come before remote ones whatever their scores, and within each group the
        // higher score comes first: a local 0.4 precedes a remote 0.9. Equal scores keep the order
        // of the recall.
        std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
            if (is_local_candidate(a) != is_local_candidate(b)) return is_local_candidate(a);
            return a.score > b.score;
        });
        for (const auto& c : candidates) manifests.push_back(manifest_of(c));
        co_return manifests;
    } catch (const std::exception& e) {
        error = e.what();
    }
    SPDLOG_LOGGER_WARN(gateway_log(), "Skill search failed for query '{}': {}", query, error);
    co_return std::vector<SkillManifest>{};
}

// ---- making a skill local -----------------------------------------------------------------------------

awaitable<std::optional<std::string>> SkillGateway::cloud_download_url(std::string skill_name) {
    // The catalogue address comes from the remote recall, so without one there is nothing to ask.
    // Lookup errors are logged and turned into nullopt, which ensure_local treats as "not found"
    // rather than as a failed download.
    auto remote = recall_ ? recall_->get_recall_by_type<RemoteRecall>() : nullptr;
    if (!remote) co_return std::nullopt;
    std::string error;
    try {
        co_return co_await catalogue_download_url(remote->base_url(), skill_name, options_.catalogue_timeout,
                                                  options_.download.github_web_domain, nullptr);
    } catch (const std::exception& e) {
        error = e.what();
    }
    SPDLOG_LOGGER_WARN(gateway_log(), "Failed to get cloud skill URL for '{}': {}", skill_name, error);
    co_return std::nullopt;
}

// Returns the skill from disk if it is there, and otherwise tries one download. The order matters:
// name check, disk, remote available, built-in names, lock, disk again, download, checks,
// registration. nullopt covers both an unknown skill and a refused or failed download; the log
// holds the reason.
awaitable<std::optional<Skill>> SkillGateway::ensure_local(std::string skill_name) {
    // The name may come from a model: it must be one folder inside the skills folder before any access.
    if (!is_safe_skill_folder_name(to_kebab_case(skill_name))) {
        SPDLOG_LOGGER_WARN(gateway_log(), "Refusing skill name that is not a folder name: '{}'", skill_name);
        co_return std::nullopt;
    }
    const fs::path skills_dir(config_.skills_dir);
    // An installed skill is answered here without waiting for the lock or touching the network.
    if (auto skill = LocalFileRecall::load_full_skill(skills_dir, skill_name)) co_return skill;
    if (!recall_ || !recall_->get_recall_by_type<RemoteRecall>()) co_return std::nullopt;
    // A built-in skill is never fetched from the catalogue, nor is a skill that would pass for one.
    if (const auto builtin = builtin_skill_named(config_.builtin_skills_dir, skill_name)) {
        SPDLOG_LOGGER_WARN(gateway_log(), "Refusing to download '{}': the name of the built-in skill '{}'", skill_name, *builtin);
        co_return std::nullopt;
    }

    // The folder's lock is shared with the market and every other gateway of the process.
    auto held = co_await SkillInstallLock::acquire(to_kebab_case(to_snake_case(skill_name)));

    // While this call waited for the lock, another one may have installed the same skill. Without
    // this second look the download would be repeated over a folder already in use.
    if (auto skill = LocalFileRecall::load_full_skill(skills_dir, skill_name)) co_return skill;

    // Declared outside the try block because the clean-up after it needs to know whether a folder
    // was created. folder is still empty when the lookup or the download itself throws, and then
    // nothing is removed.
    std::optional<fs::path> folder;
    std::optional<Skill> downloaded;
    std::string error;
    try {
        const auto url = co_await cloud_download_url(skill_name);
        if (!url || url->empty()) co_return std::nullopt;
        auto manager = create_default_download_manager(options_.download);
        folder = co_await manager->download(*url, skills_dir, skill_name);
        if (!folder) co_return std::nullopt;
        // A catalogue's skill keeps to what a created one does: its whole SKILL.md within the cap
        // (its instructions go into every prompt of its runs), its name and description within theirs,
        // checked before anything else reads it.
        const fs::path md = *folder / "SKILL.md";
        std::error_code ec;
        // symlink_status does not follow links, so a SKILL.md that is a symbolic link is refused
        // like a missing one. Following it would let the later reads take in a file from outside
        // the downloaded folder.
        const auto status = fs::symlink_status(md, ec);
        if (ec || !fs::is_regular_file(status)) throw std::runtime_error("Cannot load skill from " + folder->string() + ": no SKILL.md file");
        // ec is tested before size because file_size returns a huge value on failure; the message
        // then gives the system's error instead of a meaningless length.
        if (const auto size = fs::file_size(md, ec); ec || size > kMaxCreatedSkillFileBytes)
            throw std::runtime_error("its SKILL.md is " + (ec ? ec.message() : std::to_string(size) + " bytes long") +
                                     "; a skill's SKILL.md may have at most " + std::to_string(kMaxCreatedSkillFileBytes) + " bytes");
        const Skill read = SkillLoader::load_from_dir(*folder, false, OverLimit::refuse);
        // The name the SKILL.md gives is the one the skill registers under: it must be the name asked
        // for, as a reader compares names, and pass for no built-in skill nor another installed one.
        if (skill_name_key(read.name) != skill_name_key(skill_name))
            throw std::runtime_error("its SKILL.md names '" + read.name + "', not '" + skill_name + "'");
        if (const auto builtin = builtin_skill_named(config_.builtin_skills_dir, read.name))
            throw std::runtime_error("its SKILL.md names '" + read.name + "', the name of the built-in skill '" + *builtin + "'");
        // The new folder already lies in skills_dir and would clash with itself, so it is skipped
        // by its folder name. Names are compared by key, which also catches a different spelling
        // of an installed skill.
        for (const auto& [other, dir] : SkillLoader(skills_dir).skill_folders())
            if (dir.filename() != folder->filename() && skill_name_key(other) == skill_name_key(read.name))
                throw std::runtime_error("its SKILL.md names '" + read.name + "', which reads as the installed skill '" + other + "'");
        // This is a second load, through the store's own storage and by folder name. The result,
        // not read, is what gets registered, which is why its name is compared once more below.
        downloaded = store_->file_storage()->load(to_snake_case(folder->filename().string()));
        if (!downloaded) throw std::runtime_error("Cannot load skill from " + folder->string());
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (!error.empty()) {
        SPDLOG_LOGGER_WARN(gateway_log(), "Failed to download cloud skill '{}': {}", skill_name, error);
        // The folder was not there before this download (the first load found none): a copy that
        // cannot be read would make every later run of this name fail, so it goes again.
        if (folder) {
            std::error_code ec;
            fs::remove_all(*folder, ec);
        }
        co_return std::nullopt;
    }
    // A front matter that names another skill would register (and later be removed) under that
    // other name; such a download is refused and its fresh folder taken away again.
    if (skill_name_key(downloaded->name) != skill_name_key(skill_name)) {
        SPDLOG_LOGGER_WARN(gateway_log(), "Cloud skill '{}' downloaded but failed to add into store: SKILL.md names '{}'",
                           skill_name, downloaded->name);
        std::error_code ec;
        fs::remove_all(*folder, ec);
        co_return std::nullopt;
    }
    try {
        co_await store_->add_skill(*downloaded);
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (!error.empty()) {
        SPDLOG_LOGGER_WARN(gateway_log(), "Cloud skill '{}' downloaded but failed to add into store: {}", skill_name, error);
        co_return std::nullopt;
    }
    // Loading again from disk gives the caller the same kind of result as the early returns above,
    // whether or not the skill was just downloaded.
    co_return LocalFileRecall::load_full_skill(skills_dir, skill_name);
}

// Shares the path of execute, so asking for a skill that is already present returns it as it is
// and downloads nothing.
awaitable<std::optional<Skill>> SkillGateway::install(std::string skill_name) {
    co_return co_await ensure_local(std::move(skill_name));
}

// ---- execute ------------------------------------------------------------------------------------------

fs::path SkillGateway::run_folder(const fs::path& workspace_dir, const std::optional<std::string>& session_id,
                                  std::chrono::system_clock::time_point now) {
    // The result is workspace/YYYY-MM-DD/id, with the date in local time. Runs of one session on
    // one day therefore share a folder, and a session that passes midnight gets a new one.
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&t, &local);
    char date[16];
    std::strftime(date, sizeof date, "%Y-%m-%d", &local);
    std::string id = "default";
    if (session_id) {
        const auto trimmed = trim_ws(*session_id);
        // The id is the first 8 hex digits of the MD5 of the trimmed session id, so characters
        // such as slashes never reach the path. A missing or blank session id uses "default",
        // which such runs share.
        if (!trimmed.empty()) id = utils::md5_hex(trimmed).substr(0, 8);
    }
    return workspace_dir / date / id;
}

awaitable<SkillExecutionResponse> SkillGateway::execute(Skill skill, json params, std::optional<SkillExecOptions> options,
                                                        std::optional<std::string> session_id, SkillStepCallback on_step) {
    // Only the name of the given skill is used. The content is loaded again by name, so changes
    // made to the passed object have no effect on the run.
    co_return co_await execute(skill.name, std::move(params), std::move(options), std::move(session_id), std::move(on_step));
}

awaitable<SkillExecutionResponse> SkillGateway::execute(std::string skill_name, json params,
                                                        std::optional<SkillExecOptions>,
                                                        std::optional<std::string> session_id,
                                                        SkillStepCallback on_step) {
    // Errors while making the skill local, and the gate's own errors, reach the caller.
    const auto skill = co_await ensure_local(skill_name);
    // An unknown skill is reported as an ordinary response, not as an exception, and neither the
    // gate nor the executor is called.
    if (!skill) {
        SkillExecutionResponse r;
        r.ok = false;
        r.status = SkillStatus::FAILED;
        r.error_code = SkillErrorCode::SKILL_NOT_FOUND;
        r.summary = "Skill '" + skill_name + "' not found";
        r.skill_name = skill_name;
        co_return r;
    }

    if (options_.gate) {
        const auto decision = options_.gate(*skill, params);
        if (!decision.allowed) {
            // value() throws on JSON that is not an object, so a null or other detail becomes {}
            // before the lookups below.
            json detail = decision.detail.is_object() ? decision.detail : json::object();
            const auto error_type = detail.value("error_type", json());
            static const std::vector<std::string> blocking = {"policy_blocked", "environment_error", "permission_denied"};
            const bool blocked = error_type.is_string() &&
                                 std::find(blocking.begin(), blocking.end(), error_type.get<std::string>()) != blocking.end();
            const auto missing = detail.value("missing_keys", json());
            SkillExecutionResponse r;
            r.ok = false;
            // Status and error code are decided separately. The status depends on error_type, and
            // the code on the first match of missing keys, a reason, or neither. For error_type
            // "permission_denied" with missing_keys ["A"] the result is BLOCKED with KEY_MISSING;
            // with no detail and the reason "no", it is FAILED with POLICY_DENIED.
            r.status = blocked ? SkillStatus::BLOCKED : SkillStatus::FAILED;
            if (missing.is_array() && !missing.empty()) r.error_code = SkillErrorCode::KEY_MISSING;
            else if (!decision.reason.empty()) r.error_code = SkillErrorCode::POLICY_DENIED;
            else r.error_code = SkillErrorCode::INVALID_INPUT;
            r.summary = decision.reason;
            json error_detail = detail;
            const auto category = detail.value("category", json());
            // A category given by the gate is kept if it is non-empty text, while stage is
            // overwritten in every case, so readers can rely on both keys being there.
            error_detail["category"] = (category.is_string() && !category.get<std::string>().empty()) ? category : json("pre_execute");
            error_detail["stage"] = "pre_execute";
            r.diagnostics = {{"error_type", error_type}, {"error_detail", error_detail}};
            r.skill_name = skill->name;
            co_return r;
        }
    }

    std::string error;
    try {
        // A text request is passed on as it is, and another non-null value as its JSON text.
        // Without a request the whole of params becomes the task: {"x":1} is sent as that JSON
        // text. The executor also receives params itself, so the other arguments are not lost.
        std::string task;
        if (params.is_object() && params.contains("request") && !params["request"].is_null())
            task = params["request"].is_string() ? params["request"].get<std::string>() : utils::json_dumps(params["request"]);
        else
            task = utils::json_dumps(params);
        // The executor is created on first need and kept in executor_, so later runs reuse it. The
        // exception thrown when there is no factory is caught below and becomes an INTERNAL_ERROR
        // response.
        if (!executor_) {
            if (!options_.runner_factory) throw std::runtime_error("no skill executor available");
            executor_ = options_.runner_factory(config_, llm_);
        }
        const auto run_dir = run_folder(fs::path(config_.workspace_dir), session_id, options_.clock());
        // The folder must exist before the run starts. One left by an earlier run of the session
        // is not an error and keeps its files.
        fs::create_directories(run_dir);
        auto result = co_await executor_->execute(*skill, task, params, run_dir, session_id, on_step);
        std::optional<CreatedSkillImport> created;
        // This comes after the run because it looks for what the run wrote into run_dir, and it
        // happens whether or not the outcome counts as a success. For other skills created stays
        // empty and adds nothing to the answer.
        if (is_skill_creator(*skill)) created = co_await import_created_skills(run_dir, config_, store_);
        const auto& outcome = result.outcome;
        // Starts as an empty array so that outputs carries a list even when the run reported no
        // operations.
        json operation_results = json::array();
        if (outcome.operation_results)
            for (const auto& op : *outcome.operation_results) operation_results.push_back(op);
        SkillExecutionResponse r;
        r.skill_name = skill->name;
        r.output = outcome.result;
        r.artifacts = outcome.artifacts;
        if (outcome.success) {
            r.ok = true;
            r.status = SkillStatus::SUCCESS;
            r.summary = "skill executed";
            r.outputs = {{"generated_code", result.generated_code}, {"operation_results", operation_results}};
            r.diagnostics = {{"track", std::string(to_text(skill->execution_mode.value_or(ExecutionMode::KNOWLEDGE)))}};
        } else {
            // RUNTIME_ERROR means the executor returned an unsuccessful outcome; exceptions end in
            // the INTERNAL_ERROR response at the bottom. Operation results are kept here so the
            // caller can see how far the run got, and an absent error type or detail appears as
            // null.
            r.ok = false;
            r.status = SkillStatus::FAILED;
            r.error_code = SkillErrorCode::RUNTIME_ERROR;
            r.summary = outcome.error && !outcome.error->empty() ? *outcome.error : "Skill execution failed";
            r.outputs = {{"operation_results", operation_results}};
            r.diagnostics = {
                {"error_type", outcome.error_type ? ordered_json(std::string(to_text(*outcome.error_type))) : json()},
                {"error_detail", outcome.error_detail && !outcome.error_detail->empty() ? *outcome.error_detail : json()}};
        }
        // What reached the skills folder, and what did not and why: the model reads it from the answer.
        if (created && (!created->installed.empty() || !created->errors.empty())) {
            // Once there is something to report, installed_skills is present even if the list is
            // empty, while skill_install_errors appears only when there are errors.
            r.outputs["installed_skills"] = created->installed;
            if (!created->errors.empty()) r.outputs["skill_install_errors"] = created->errors;
        }
        co_return r;
    } catch (const std::exception& e) {
        error = e.what();
    }
    SPDLOG_LOGGER_WARN(gateway_log(), "Skill execution failed for '{}': {}", skill_name, error);
    // Reached by exceptions from building the task, creating the folder, running the executor or
    // importing created skills. The response carries the name as the caller gave it, whereas the
    // other responses after a successful load use the name of the loaded skill.
    SkillExecutionResponse r;
    r.ok = false;
    r.status = SkillStatus::FAILED;
    r.error_code = SkillErrorCode::INTERNAL_ERROR;
    r.summary = error;
    r.skill_name = skill_name;
    co_return r;
}

}  // namespace tovalin::skill

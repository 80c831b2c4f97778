#pragma once
// The one door to the skill system: lists installed skills, searches local and catalogue skills,
// installs a catalogue skill on demand and runs a skill (pre-execute gate, dated run folder, executor).

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/skill/recall.h"
#include "core/skill/skill_downloader.h"
#include "core/skill/skill_records.h"

namespace tovalin::llm {
class LLMClient;
}

namespace tovalin::skill {

class MultiRecall;
class SkillStore;

// One executed tool call of a skill run, as the step callback receives it.
struct SkillStep {
    int step_number = 0;
    std::string tool_name{};
    std::string status{};  // "success", "error" or "unknown"
    std::string signal{};  // "none", "weak", "medium" or "strong"
    std::string summary{};
};
using SkillStepCallback = std::function<boost::asio::awaitable<void>(SkillStep)>;

// What an executor answers for one run.
struct SkillRunResult {
    SkillExecutionOutcome outcome;
    std::string generated_code{};
};

// The executor as the gateway drives it.
class SkillRunner {
public:
    virtual ~SkillRunner() = default;
    virtual boost::asio::awaitable<SkillRunResult> execute(Skill skill, std::string task, nlohmann::ordered_json params,
                                                           std::filesystem::path run_dir,
                                                           std::optional<std::string> session_id,
                                                           SkillStepCallback on_step) = 0;
};
// Makes the executor on the first run when none was given.
using SkillRunnerFactory =
    std::function<std::shared_ptr<SkillRunner>(const SkillConfig&, std::shared_ptr<llm::LLMClient>)>;

// The pre-execute gate's verdict: a denial carries a reason and a detail map (or null).
struct GateDecision {
    bool allowed = true;
    std::string reason{};
    nlohmann::ordered_json detail = nullptr;
};
using PreExecuteGate = std::function<GateDecision(const Skill&, const nlohmann::ordered_json& params)>;

struct SkillGatewayOptions {
    // The downloads of on-demand installs: no token, no mirror; GitHub's addresses (tests move them).
    DownloadConfig download{};
    // Bound of the catalogue's download-address request.
    std::chrono::milliseconds catalogue_timeout{30'000};
    // The clock of the run folder's date (local date).
    std::function<std::chrono::system_clock::time_point()> clock{};
    PreExecuteGate gate{};                // none: the skill system's pre-execute gate
    SkillRunnerFactory runner_factory{};  // none: from_config uses the real executor; a gateway built directly without one fails runs as an internal error
};

class SkillGateway {
public:
    SkillGateway(SkillConfig config, std::shared_ptr<SkillStore> store, std::shared_ptr<MultiRecall> multi_recall = nullptr,
                 std::shared_ptr<SkillRunner> executor = nullptr, std::shared_ptr<llm::LLMClient> llm = nullptr,
                 SkillGatewayOptions options = {});
    ~SkillGateway();

    // Store, LLM client, executor and recall from the configuration (the loaded one when none is given).
    // Fails when any of them cannot be made (no active model profile, for one).
    static boost::asio::awaitable<std::unique_ptr<SkillGateway>> from_config(std::optional<SkillConfig> config = std::nullopt,
                                                                             SkillGatewayOptions options = {});

    const std::shared_ptr<SkillStore>& skill_store() const { return store_; }
    const std::shared_ptr<MultiRecall>& multi_recall() const { return recall_; }
    const SkillConfig& config() const { return config_; }
    // The model client skill runs call (shared with the executor).
    const std::shared_ptr<llm::LLMClient>& llm() const { return llm_; }

    // strategy: "local_only" (every installed skill, by name) or "multi_recall" (the recall's order).
    boost::asio::awaitable<std::vector<SkillManifest>> discover(std::string strategy = "local_only",
                                                                std::string query = "", int k = 10);
    boost::asio::awaitable<std::vector<SkillManifest>> discover(DiscoverStrategy strategy, std::string query = "",
                                                                int k = 10);
    // Local skills first, then by falling score.
    boost::asio::awaitable<std::vector<SkillManifest>> search(std::string query, int k = 5, bool cloud_only = false);
    boost::asio::awaitable<SkillExecutionResponse> execute(std::string skill_name, nlohmann::ordered_json params,
                                                           std::optional<SkillExecOptions> options = std::nullopt,
                                                           std::optional<std::string> session_id = std::nullopt,
                                                           SkillStepCallback on_step = nullptr);
    // A skill given whole runs under its name.
    boost::asio::awaitable<SkillExecutionResponse> execute(Skill skill, nlohmann::ordered_json params,
                                                           std::optional<SkillExecOptions> options = std::nullopt,
                                                           std::optional<std::string> session_id = std::nullopt,
                                                           SkillStepCallback on_step = nullptr);
    boost::asio::awaitable<std::optional<Skill>> install(std::string skill_name);

    // <workspace>/<local date YYYY-MM-DD>/<first 8 hex of MD5(trimmed session id)> or ".../default".
    static std::filesystem::path run_folder(const std::filesystem::path& workspace_dir,
                                            const std::optional<std::string>& session_id,
                                            std::chrono::system_clock::time_point now);

    static SkillManifest manifest_of(const Skill& skill, const std::string& source = "local");
    static SkillManifest manifest_of(const RecallCandidate& candidate);

private:
    boost::asio::awaitable<std::optional<Skill>> ensure_local(std::string skill_name);
    boost::asio::awaitable<std::optional<std::string>> cloud_download_url(std::string skill_name);

    SkillConfig config_;
    std::shared_ptr<SkillStore> store_;
    std::shared_ptr<MultiRecall> recall_;
    std::shared_ptr<SkillRunner> executor_;
    std::shared_ptr<llm::LLMClient> llm_;
    SkillGatewayOptions options_;
};

}  // namespace tovalin::skill

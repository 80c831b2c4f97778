#pragma once
// The typed runtime configuration: one record per top-level key of the merged configuration (the
// packaged system layer under the user's config.json, plus the computed folders under `paths`).
//
// Reading rules, the same for every record:
// - keys a record does not define are ignored at every level (neither an error nor kept);
// - a key that is absent takes its default; a required key without a value fails validation;
// - types are strict: a text where a number or a boolean is expected fails ("8765" is not a port,
//   "true" is not a boolean); an integer is accepted where a real number is expected, and a whole
//   number with a fraction part of zero (128000.0) where an integer is;
// - a field limited to a set of values fails for any other value.
// Failures throw ConfigValidationError, which names the dotted key at fault.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovalin::config {

using ordered_json = nlohmann::ordered_json;

// A merged configuration that does not fit the records. `key()` is the dotted path at fault (empty
// for the root); what() reads "<key>: <problem>" (or only the problem for a cross-field check).
class ConfigValidationError : public std::invalid_argument {
public:
    ConfigValidationError(std::string key, const std::string& message);
    const std::string& key() const noexcept { return key_; }

private:
    std::string key_;
};

// Public API addresses of the IM platforms, the defaults of their `base_url` settings. The IM clients
// use the same constants as their own defaults.
inline constexpr std::string_view kFeishuDefaultBaseUrl = "https://open.feishu.cn/open-apis";
inline constexpr std::string_view kDingTalkDefaultBaseUrl = "https://api.dingtalk.com";
inline constexpr std::string_view kWechatDefaultBaseUrl = "https://ilinkai.weixin.qq.com";

// `app`
struct AppConfig {
    std::string name;                         // required (system layer)
    std::string theme = "system";
    std::string language = " ";               // one space, not empty: the user file normally says "zh-CN"
    std::optional<ordered_json> theme_options;     // option -> {text: text}, or absent/null
    std::optional<ordered_json> language_options;  // option -> {text: text}, or absent/null

    static AppConfig from_json(const ordered_json& j, std::string_view key = "app");
    ordered_json to_json() const;
};

// One entry of `llm.profiles`.
//
// The LLM client lowers the context window of the loaded profile to the model's known limit. Records
// of a loaded configuration are shared by every reader, so that override lives beside the record:
// copies of one profile (from the same load) share it, and the next load, set or replacement builds
// fresh profiles without it. context_window itself always keeps the configured value.
struct LLMProfile {
    std::string model;                        // required: "provider/model" or a bare model name
    std::optional<std::string> api_key;
    std::optional<std::string> base_url;
    std::string provider_prefix;              // when not empty, the provider the client puts before `model`
    ordered_json extra_headers = ordered_json::object();
    ordered_json extra_body = ordered_json::object();
    std::int64_t context_window = 100000;
    std::int64_t max_tokens = 4096;
    double temperature = 0.7;
    std::int64_t timeout = 120;               // seconds

    LLMProfile();

    // The window in force: the LLM client's override when one was set, else context_window.
    std::int64_t effective_context_window() const;
    // Thread-safe; seen by every copy of this profile from the same load.
    void set_effective_context_window(std::int64_t tokens) const;
    bool has_effective_context_window_override() const;

    // Tokens left for a request's input: window - max_tokens, or when that is not positive the larger
    // of window / 2 and 4096. Uses the window in force.
    std::int64_t input_budget() const;
    // The text before the first "/" of `model` ("" when there is none).
    std::string provider() const;
    // The text after the first "/" of `model` (the whole model when there is none).
    std::string model_name() const;

    static LLMProfile from_json(const ordered_json& j, std::string_view key);
    // Writes the window in force as `context_window`, as the record holds it for its readers.
    ordered_json to_json() const;

private:
    static constexpr std::int64_t kNoOverride = -1;
    std::shared_ptr<std::atomic<std::int64_t>> effective_window_;
};

// `llm`
struct LLMConfig {
    std::string active_profile;
    std::vector<std::pair<std::string, LLMProfile>> profiles;  // in the file's order

    // The profile named by active_profile; nullopt when it is empty or names no profile. The copy
    // shares the effective-window override with the loaded record.
    std::optional<LLMProfile> current() const;
    std::optional<LLMProfile> current_profile() const { return current(); }
    const LLMProfile* find_profile(std::string_view name) const;
    std::vector<std::string> profile_names() const;

    // Includes the active-profile check: a non-empty active_profile must name one of the profiles,
    // unless there are none.
    static LLMConfig from_json(const ordered_json& j, std::string_view key = "llm");
    ordered_json to_json() const;
};

// `skills.retrieval`
struct RetrievalConfig {
    std::int64_t top_k = 5;
    double min_score = 0.012;
    std::string embedding_model = "auto";
    std::int64_t embedding_dimension = 1536;
    std::optional<std::string> embedding_api_key;
    std::optional<std::string> embedding_base_url;
    bool reranker_enabled = true;
    double reranker_min_score = 0.001;

    static RetrievalConfig from_json(const ordered_json& j, std::string_view key = "skills.retrieval");
    ordered_json to_json() const;
};

// `skills.execution`
struct ExecutionConfig {
    std::int64_t timeout_sec = 30;
    std::string sandbox_provider = "uv";      // "local", "e2b", "modal" or "uv"
    std::optional<std::string> e2b_api_key;
    std::string uv_python_version = "3.12";
    std::int64_t bash_timeout_sec = 300;
    std::int64_t pip_install_timeout_sec = 180;
    std::int64_t cli_install_timeout_sec = 300;
    std::int64_t max_attempts = 3;
    std::int64_t same_signature_limit = 2;

    static ExecutionConfig from_json(const ordered_json& j, std::string_view key = "skills.execution");
    ordered_json to_json() const;
};

// `skills`
struct SkillsConfig {
    std::string catalog_path;                 // required
    std::optional<std::string> cloud_catalog_url;  // without it remote retrieval is off
    RetrievalConfig retrieval;                // required (may be {})
    ExecutionConfig execution;                // required (may be {})

    static SkillsConfig from_json(const ordered_json& j, std::string_view key = "skills");
    ordered_json to_json() const;
};

// `paths`: always replaced by the computed folders when the manager builds a record.
struct PathsConfig {
    std::optional<std::filesystem::path> data_dir;
    std::optional<std::filesystem::path> workspace_dir;
    std::optional<std::filesystem::path> skills_dir;
    std::optional<std::filesystem::path> db_dir;
    std::optional<std::filesystem::path> logs_dir;
    std::optional<std::filesystem::path> venv_dir;
    std::optional<std::filesystem::path> context_dir;
    bool path_validation_enabled = false;

    static PathsConfig from_json(const ordered_json& j, std::string_view key = "paths");
    ordered_json to_json() const;
};

// `logging`
struct LoggingConfig {
    std::string level = "INFO";               // "DEBUG", "INFO", "WARNING", "ERROR" or "CRITICAL"

    static LoggingConfig from_json(const ordered_json& j, std::string_view key = "logging");
    ordered_json to_json() const;
};

// `agent` (the configuration file's section, not the agent core's run limits)
struct AgentConfig {
    std::int64_t max_iterations = 100;

    static AgentConfig from_json(const ordered_json& j, std::string_view key = "agent");
    ordered_json to_json() const;
};

// `ota`
struct OTAConfig {
    std::optional<std::string> url;
    bool auto_check = true;
    bool auto_download = true;
    std::int64_t check_interval_hours = 24;
    bool notify_on_complete = true;
    bool install_confirmation = true;

    static OTAConfig from_json(const ordered_json& j, std::string_view key = "ota");
    ordered_json to_json() const;
};

struct FeishuConfig {
    bool enabled = false;
    std::optional<std::string> app_id;
    std::optional<std::string> app_secret;
    std::optional<std::string> webhook_url;
    std::optional<std::string> encrypt_key;
    std::optional<std::string> verification_token;
    std::string base_url{kFeishuDefaultBaseUrl};
    // Who may use the bot on this platform; empty: everyone.
    std::vector<std::string> allowed_senders;

    static FeishuConfig from_json(const ordered_json& j, std::string_view key = "im.feishu");
    ordered_json to_json() const;
};

struct DingTalkConfig {
    bool enabled = false;
    std::optional<std::string> app_key;
    std::optional<std::string> app_secret;
    std::optional<std::string> webhook_url;
    std::optional<std::string> webhook_secret;
    std::string base_url{kDingTalkDefaultBaseUrl};
    // Who may use the bot on this platform; empty: everyone.
    std::vector<std::string> allowed_senders;

    static DingTalkConfig from_json(const ordered_json& j, std::string_view key = "im.dingtalk");
    ordered_json to_json() const;
};

struct WecomConfig {
    bool enabled = false;
    std::optional<std::string> corp_id;
    std::optional<std::string> agent_id;
    std::optional<std::string> secret;
    std::optional<std::string> token;
    std::optional<std::string> encoding_aes_key;
    std::optional<std::string> bot_id;
    std::optional<std::string> bot_secret;
    std::optional<std::string> webhook_url;
    // Who may use the bot on this platform; empty: everyone.
    std::vector<std::string> allowed_senders;

    static WecomConfig from_json(const ordered_json& j, std::string_view key = "im.wecom");
    ordered_json to_json() const;
};

struct WechatConfig {
    bool enabled = false;
    std::string base_url{kWechatDefaultBaseUrl};
    std::optional<std::string> token;
    // Who may use the bot on this platform; empty: everyone.
    std::vector<std::string> allowed_senders;

    static WechatConfig from_json(const ordered_json& j, std::string_view key = "im.wechat");
    ordered_json to_json() const;
};

// `im`
struct IMConfig {
    std::string platform = "feishu";
    FeishuConfig feishu;
    DingTalkConfig dingtalk;
    WecomConfig wecom;
    WechatConfig wechat;

    static IMConfig from_json(const ordered_json& j, std::string_view key = "im");
    ordered_json to_json() const;
};

// `gateway`
struct GatewayConfig {
    bool enabled = true;
    std::string mode = "bridge";              // "bridge" or "gateway"
    std::string websocket_host = "127.0.0.1";
    std::int64_t websocket_port = 8765;
    std::string webhook_host = "127.0.0.1";
    std::int64_t webhook_port = 18080;

    static GatewayConfig from_json(const ordered_json& j, std::string_view key = "gateway");
    ordered_json to_json() const;
};

// `auth`
struct AuthConfig {
    std::string base_url;                     // the account service's address (system layer)

    static AuthConfig from_json(const ordered_json& j, std::string_view key = "auth");
    ordered_json to_json() const;
};

// The root record.
struct GlobalConfig {
    std::optional<std::string> config_schema;  // read and written as "$schema"
    std::string version = "1.0.0";
    AppConfig app;                            // required
    LLMConfig llm;                            // required
    SkillsConfig skills;                      // required
    PathsConfig paths;                        // required (the manager always supplies it)
    LoggingConfig logging;                    // required
    AgentConfig agent;                        // required
    std::optional<ordered_json> env;          // a map, or null/absent
    OTAConfig ota;
    IMConfig im;
    GatewayConfig gateway;
    AuthConfig auth;

    static GlobalConfig from_json(const ordered_json& j);
    // Every field present (nulls kept), paths as texts, the schema reference under "$schema".
    ordered_json to_json_dict() const;
};

}  // namespace tovalin::config

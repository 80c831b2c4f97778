#include "middleware/config/config_records.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>

namespace tovalin::config {

namespace {

std::string join_key(std::string_view parent, std::string_view child) {
    if (parent.empty()) return std::string(child);
    std::string out(parent);
    out += '.';
    out += child;
    return out;
}

std::string json_type_name(const ordered_json& v) {
    switch (v.type()) {
        case ordered_json::value_t::null: return "null";
        case ordered_json::value_t::boolean: return "boolean";
        case ordered_json::value_t::number_integer:
        case ordered_json::value_t::number_unsigned: return "integer";
        case ordered_json::value_t::number_float: return "number";
        case ordered_json::value_t::string: return "text";
        case ordered_json::value_t::array: return "list";
        case ordered_json::value_t::object: return "object";
        default: return "value";
    }
}

// Reads the fields of one record from a JSON object, naming the dotted key in every failure. Values
// are never put in messages (they may be keys or tokens), only their types; the exception is a field
// limited to a set of names, whose value is shown so the user sees which name was not accepted.
class Reader {
public:
    Reader(const ordered_json& j, std::string_view key) : j_(j), key_(key) {
        if (!j.is_object()) fail(key_, "expected an object, got " + json_type_name(j));
    }

    [[noreturn]] static void fail(const std::string& key, const std::string& problem) {
        throw ConfigValidationError(key, problem);
    }

    std::string key(std::string_view field) const { return join_key(key_, field); }

    const ordered_json* find(std::string_view field) const {
        auto it = j_.find(std::string(field));
        return it == j_.end() ? nullptr : &*it;
    }

    const ordered_json& require(std::string_view field) const {
        const ordered_json* v = find(field);
        if (v == nullptr) fail(key(field), "required key is missing");
        return *v;
    }

    void text(std::string_view field, std::string& out, bool required = false) const {
        const ordered_json* v = required ? &require(field) : find(field);
        if (v == nullptr) return;
        if (!v->is_string()) fail(key(field), "expected a text, got " + json_type_name(*v));
        out = v->get<std::string>();
    }

    void optional_text(std::string_view field, std::optional<std::string>& out) const {
        const ordered_json* v = find(field);
        if (v == nullptr || v->is_null()) {
            out.reset();
            return;
        }
        if (!v->is_string()) fail(key(field), "expected a text or null, got " + json_type_name(*v));
        out = v->get<std::string>();
    }

    void optional_path(std::string_view field, std::optional<std::filesystem::path>& out) const {
        std::optional<std::string> t;
        optional_text(field, t);
        if (t) out = std::filesystem::path(*t);
        else out.reset();
    }

    void choice(std::string_view field, std::string& out, std::initializer_list<std::string_view> allowed) const {
        const ordered_json* v = find(field);
        if (v == nullptr) return;
        std::string names;
        for (auto a : allowed) {
            if (!names.empty()) names += ", ";
            names += a;
        }
        if (!v->is_string()) fail(key(field), "expected one of " + names + ", got " + json_type_name(*v));
        const auto s = v->get<std::string>();
        if (std::find(allowed.begin(), allowed.end(), s) == allowed.end()) {
            fail(key(field), "expected one of " + names + ", got '" + s + "'");
        }
        out = s;
    }

    void integer(std::string_view field, std::int64_t& out) const {
        const ordered_json* v = find(field);
        if (v == nullptr) return;
        if (v->is_number_integer()) {
            if (v->is_number_unsigned() && v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
                fail(key(field), "integer out of range");
            }
            out = v->get<std::int64_t>();
            return;
        }
        // A whole number written with a fraction ("128000.0", as some editors and tools write numbers)
        // is still that integer, as JSON Schema counts it too.
        if (v->is_number_float()) {
            const double d = v->get<double>();
            if (std::isfinite(d) && std::trunc(d) == d && d >= -0x1p63 && d < 0x1p63) {
                out = static_cast<std::int64_t>(d);
                return;
            }
        }
        fail(key(field), "expected an integer, got " + json_type_name(*v));
    }

    void real(std::string_view field, double& out) const {
        const ordered_json* v = find(field);
        if (v == nullptr) return;
        if (!v->is_number()) fail(key(field), "expected a number, got " + json_type_name(*v));
        out = v->get<double>();
    }

    void boolean(std::string_view field, bool& out) const {
        const ordered_json* v = find(field);
        if (v == nullptr) return;
        if (!v->is_boolean()) fail(key(field), "expected true or false, got " + json_type_name(*v));
        out = v->get<bool>();
    }

    void object(std::string_view field, ordered_json& out) const {
        const ordered_json* v = find(field);
        if (v == nullptr) return;
        if (!v->is_object()) fail(key(field), "expected an object, got " + json_type_name(*v));
        out = *v;
    }

    void optional_object(std::string_view field, std::optional<ordered_json>& out) const {
        const ordered_json* v = find(field);
        if (v == nullptr || v->is_null()) {
            out.reset();
            return;
        }
        if (!v->is_object()) fail(key(field), "expected an object or null, got " + json_type_name(*v));
        out = *v;
    }

    // option name -> {text: text}, or null
    void option_labels(std::string_view field, std::optional<ordered_json>& out) const {
        optional_object(field, out);
        if (!out) return;
        for (const auto& [option, labels] : out->items()) {
            const std::string option_key = join_key(key(field), option);
            if (!labels.is_object()) fail(option_key, "expected an object, got " + json_type_name(labels));
            for (const auto& [label_key, label] : labels.items()) {
                if (!label.is_string()) {
                    fail(join_key(option_key, label_key), "expected a text, got " + json_type_name(label));
                }
            }
        }
    }

    // A sub-record: absent takes the record's defaults, unless the key is required.
    template <typename Record>
    void record(std::string_view field, Record& out, bool required = false) const {
        const ordered_json* v = required ? &require(field) : find(field);
        if (v == nullptr) return;
        out = Record::from_json(*v, key(field));
    }

private:
    const ordered_json& j_;
    std::string key_;
};

ordered_json opt(const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }

ordered_json opt(const std::optional<std::filesystem::path>& v) {
    return v ? ordered_json(v->string()) : ordered_json(nullptr);
}

ordered_json opt(const std::optional<ordered_json>& v) { return v ? *v : ordered_json(nullptr); }

}  // namespace

ConfigValidationError::ConfigValidationError(std::string key, const std::string& message)
    : std::invalid_argument(key.empty() ? message : key + ": " + message), key_(std::move(key)) {}

// ---- AppConfig ------------------------------------------------------------------------------------

AppConfig AppConfig::from_json(const ordered_json& j, std::string_view key) {
    Reader r(j, key);
    AppConfig c;
    r.text("name", c.name, /*required=*/true);
    r.text("theme", c.theme);
    r.text("language", c.language);
    r.option_labels("theme_options", c.theme_options);
    r.option_labels("language_options", c.language_options);
    return c;
}

ordered_json AppConfig::to_json() const {
    return ordered_json{{"name", name},
                        {"theme", theme},
                        {"language", language},
                        {"theme_options", opt(theme_options)},
                        {"language_options", opt(language_options)}};
}

// ---- LLMProfile -----------------------------------------------------------------------------------

LLMProfile::LLMProfile() : effective_window_(std::make_shared<std::atomic<std::int64_t>>(kNoOverride)) {}

std::int64_t LLMProfile::effective_context_window() const {
    const std::int64_t override_value = effective_window_->load(std::memory_order_acquire);
    return override_value == kNoOverride ? context_window : override_value;
}

void LLMProfile::set_effective_context_window(std::int64_t tokens) const {
    effective_window_->store(tokens, std::memory_order_release);
}

bool LLMProfile::has_effective_context_window_override() const {
    return effective_window_->load(std::memory_order_acquire) != kNoOverride;
}

std::int64_t LLMProfile::input_budget() const {
    const std::int64_t window = effective_context_window();
    const std::int64_t budget = window - max_tokens;
    if (budget > 0) return budget;
    // Rounded toward minus infinity, so a (nonsensical) negative window still rounds down.
    std::int64_t half = window / 2;
    if (window % 2 != 0 && window < 0) --half;
    return std::max<std::int64_t>(half, 4096);
}

std::string LLMProfile::provider() const {
    const auto slash = model.find('/');
    return slash == std::string::npos ? std::string() : model.substr(0, slash);
}

std::string LLMProfile::model_name() const {
    const auto slash = model.find('/');
    return slash == std::string::npos ? model : model.substr(slash + 1);
}

LLMProfile LLMProfile::from_json(const ordered_json& j, std::string_view key) {
    Reader r(j, key);
    LLMProfile p;
    r.text("model", p.model, /*required=*/true);
    r.optional_text("api_key", p.api_key);
    r.optional_text("base_url", p.base_url);
    r.text("provider_prefix", p.provider_prefix);
    r.object("extra_headers", p.extra_headers);
    r.object("extra_body", p.extra_body);
    r.integer("context_window", p.context_window);
    r.integer("max_tokens", p.max_tokens);
    r.real("temperature", p.temperature);
    r.integer("timeout", p.timeout);
    return p;
}

ordered_json LLMProfile::to_json() const {
    return ordered_json{{"model", model},
                        {"api_key", opt(api_key)},
                        {"base_url", opt(base_url)},
                        {"provider_prefix", provider_prefix},
                        {"extra_headers", extra_headers},
                        {"extra_body", extra_body},
                        {"context_window", effective_context_window()},
                        {"max_tokens", max_tokens},
                        {"temperature", temperature},
                        {"timeout", timeout}};
}

// ---- LLMConfig ------------------------------------------------------------------------------------

const LLMProfile* LLMConfig::find_profile(std::string_view name) const {
    for (const auto& [profile_name, profile] : profiles) {
        if (profile_name == name) return &profile;
    }
    return nullptr;
}

std::optional<LLMProfile> LLMConfig::current() const {
    if (active_profile.empty()) return std::nullopt;
    const LLMProfile* p = find_profile(active_profile);
    if (p == nullptr) return std::nullopt;
    return *p;
}

std::vector<std::string> LLMConfig::profile_names() const {
    std::vector<std::string> names;
    names.reserve(profiles.size());
    for (const auto& entry : profiles) names.push_back(entry.first);
    return names;
}

LLMConfig LLMConfig::from_json(const ordered_json& j, std::string_view key) {
    Reader r(j, key);
    LLMConfig c;
    r.text("active_profile", c.active_profile);
    if (const ordered_json* profiles = r.find("profiles")) {
        const std::string profiles_key = r.key("profiles");
        if (!profiles->is_object()) {
            Reader::fail(profiles_key, "expected an object, got " + json_type_name(*profiles));
        }
        for (const auto& [name, value] : profiles->items()) {
            c.profiles.emplace_back(name, LLMProfile::from_json(value, join_key(profiles_key, name)));
        }
    }
    if (!c.profiles.empty() && !c.active_profile.empty() && c.find_profile(c.active_profile) == nullptr) {
        throw ConfigValidationError(r.key("active_profile"),
                                    "Active profile '" + c.active_profile + "' not found in llm.profiles");
    }
    return c;
}

ordered_json LLMConfig::to_json() const {
    ordered_json profile_map = ordered_json::object();
    for (const auto& [name, profile] : profiles) profile_map[name] = profile.to_json();
    return ordered_json{{"active_profile", active_profile}, {"profiles", std::move(profile_map)}};
}

// ---- skills ---------------------------------------------------------------------------------------

RetrievalConfig RetrievalConfig::from_json(const ordered_json& j, std::string_view key) {
    Reader r(j, key);
    RetrievalConfig c;
    r.integer("top_k", c.top_k);
    r.real("min_score", c.min_score);
    r.text("embedding_model", c.embedding_model);
    r.integer("embedding_dimension", c.embedding_dimension);
    r.optional_text("embedding_api_key", c.embedding_api_key);
    r.optional_text("embedding_base_url", c.embedding_base_url);
    r.boolean("reranker_enabled", c.reranker_enabled);
    r.real("reranker_min_score", c.reranker_min_score);
    return c;
}

ordered_json RetrievalConfig::to_json() const {
    return ordered_json{{"top_k", top_k},
                        {"min_score", min_score},
                        {"embedding_model", embedding_model},
                        {"embedding_dimension", embedding_dimension},
                        {"embedding_api_key", opt(embedding_api_key)},
                        {"embedding_base_url", opt(embedding_base_url)},
                        {"reranker_enabled", reranker_enabled},
                        {"reranker_min_score", reranker_min_score}};
}

ExecutionConfig ExecutionConfig::from_json(const ordered_json& j, std::string_view key) {
    Reader r(j, key);
    ExecutionConfig c;
    r.integer("timeout_sec", c.timeout_sec);
    r.choice("sandbox_provider", c.sandbox_provider, {"local", "e2b", "modal", "uv"});
    r.optional_text("e2b_api_key", c.e2b_api_key);
    r.text("uv_python_version", c.uv_python_version);
    r.integer("bash_timeout_sec", c.bash_timeout_sec);
    r.integer("pip_install_timeout_sec", c.pip_install_timeout_sec);
    r.integer("cli_install_timeout_sec", c.cli_install_timeout_sec);
    r.integer("max_attempts", c.max_attempts);
    r.integer("same_signature_limit", c.same_signature_limit);
    return c;
}

ordered_json ExecutionConfig::to_json() const {
    return ordered_json{{"timeout_sec", timeout_sec},
                        {"sandbox_provider", sandbox_provider},
                        {"e2b_api_key", opt(e2b_api_key)},
                        {"uv_python_version", uv_python_version},
                        {"bash_timeout_sec", bash_timeout_sec},
                        {"pip_install_timeout_sec", pip_install_timeout_sec},
                        {"cli_install_timeout_sec", cli_install_timeout_sec},
                        {"max_attempts", max_attempts},
                        {"same_signature_limit", same_signature_limit}};
}

SkillsConfig SkillsConfig::from_json(const ordered_json& j, std::string_view key) {
    Reader r(j, key);
    SkillsConfig c;
    r.text("catalog_path", c.catalog_path, /*required=*/true);
    r.optional_text("cloud_catalog_url", c.cloud_catalog_url);
    r.record("retrieval", c.retrieval, /*required=*/true);
    r.record("execution", c.execution, /*required=*/true);
    return c;
}

ordered_json SkillsConfig::to_json() const {
    return ordered_json{{"catalog_path", catalog_path},
                        {"cloud_catalog_url", opt(cloud_catalog_url)},
                        {"retrieval", retrieval.to_json()},
                        {"execution", execution.to_json()}};
}

// ---- paths, logging, agent, ota -------------------------------------------------------------------

PathsConfig PathsConfig::from_json(const ordered_json& j, std::string_view key) {
    Reader r(j, key);
    PathsConfig c;
    r.optional_path("data_dir", c.data_dir);
    r.optional_path("workspace_dir", c.workspace_dir);
    r.optional_path("skills_dir", c.skills_dir);
    r.optional_path("db_dir", c.db_dir);
    r.optional_path("logs_dir", c.logs_dir);
    r.optional_path("venv_dir", c.venv_dir);
    r.optional_path("context_dir", c.context_dir);
    r.boolean("path_validation_enabled", c.path_validation_enabled);
    return c;
}

ordered_json PathsConfig::to_json() const {
    return ordered_json{{"data_dir", opt(data_dir)},
                        {"workspace_dir", opt(workspace_dir)},
                        {"skills_dir", opt(skills_dir)},
                        {"db_dir", opt(db_dir)},
                        {"logs_dir", opt(logs_dir)},
                        {"venv_dir", opt(venv_dir)},
                        {"context_dir", opt(context_dir)},
                        {"path_validation_enabled", path_validation_enabled}};
}

LoggingConfig LoggingConfig::from_json(const ordered_json& j, std::string_view key) {
    Reader r(j, key);
    LoggingConfig c;
    r.choice("level", c.level, {"DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"});
    return c;
}

ordered_json LoggingConfig::to_json() const { return ordered_json{{"level", level}}; }

AgentConfig AgentConfig::from_json(const ordered_json& j, std::string_view key) {
    Reader r(j, key);
    AgentConfig c;
    r.integer("max_iterations", c.max_iterations);
    return c;
}

ordered_json AgentConfig::to_json() const { return ordered_json{{"max_iterations", max_iterations}}; }

OTAConfig OTAConfig::from_json(const ordered_json& j, std::string_view key) {
    Reader r(j, key);
    OTAConfig c;
    r.optional_text("url", c.url);
    r.boolean("auto_check", c.auto_check);
    r.boolean("auto_download", c.auto_download);
    r.integer("check_interval_hours", c.check_interval_hours);
    r.boolean("notify_on_complete", c.notify_on_complete);
    r.boolean("install_confirmation", c.install_confirmation);
    return c;
}

ordered_json OTAConfig::to_json() const {
    return ordered_json{{"url", opt(url)},
                        {"auto_check", auto_check},
                        {"auto_download", auto_download},
                        {"check_interval_hours", check_interval_hours},
                        {"notify_on_complete", notify_on_complete},
                        {"install_confirmation", install_confirmation}};
}

// ---- im -------------------------------------------------------------------------------------------

FeishuConfig FeishuConfig::from_json(const ordered_json& j, std::string_view key) {
    Reader r(j, key);
    FeishuConfig c;
    r.boolean("enabled", c.enabled);
    r.optional_text("app_id", c.app_id);
    r.optional_text("app_secret", c.app_secret);
    r.optional_text("webhook_url", c.webhook_url);
    r.optional_text("encrypt_key", c.encrypt_key);
    r.optional_text("verification_token", c.verification_token);
    r.text("base_url", c.base_url);
    return c;
}

ordered_json FeishuConfig::to_json() const {
    return ordered_json{{"enabled", enabled},
                        {"app_id", opt(app_id)},
                        {"app_secret", opt(app_secret)},
                        {"webhook_url", opt(webhook_url)},
                        {"encrypt_key", opt(encrypt_key)},
                        {"verification_token", opt(verification_token)},
                        {"base_url", base_url}};
}

DingTalkConfig DingTalkConfig::from_json(const ordered_json& j, std::string_view key) {
    Reader r(j, key);
    DingTalkConfig c;
    r.boolean("enabled", c.enabled);
    r.optional_text("app_key", c.app_key);
    r.optional_text("app_secret", c.app_secret);
    r.optional_text("webhook_url", c.webhook_url);
    r.optional_text("webhook_secret", c.webhook_secret);
    r.text("base_url", c.base_url);
    return c;
}

ordered_json DingTalkConfig::to_json() const {
    return ordered_json{{"enabled", enabled},
                        {"app_key", opt(app_key)},
                        {"app_secret", opt(app_secret)},
                        {"webhook_url", opt(webhook_url)},
                        {"webhook_secret", opt(webhook_secret)},
                        {"base_url", base_url}};
}

WecomConfig WecomConfig::from_json(const ordered_json& j, std::string_view key) {
    Reader r(j, key);
    WecomConfig c;
    r.boolean("enabled", c.enabled);
    r.optional_text("corp_id", c.corp_id);
    r.optional_text("agent_id", c.agent_id);
    r.optional_text("secret", c.secret);
    r.optional_text("token", c.token);
    r.optional_text("encoding_aes_key", c.encoding_aes_key);
    r.optional_text("bot_id", c.bot_id);
    r.optional_text("bot_secret", c.bot_secret);
    r.optional_text("webhook_url", c.webhook_url);
    return c;
}

ordered_json WecomConfig::to_json() const {
    return ordered_json{{"enabled", enabled},
                        {"corp_id", opt(corp_id)},
                        {"agent_id", opt(agent_id)},
                        {"secret", opt(secret)},
                        {"token", opt(token)},
                        {"encoding_aes_key", opt(encoding_aes_key)},
                        {"bot_id", opt(bot_id)},
                        {"bot_secret", opt(bot_secret)},
                        {"webhook_url", opt(webhook_url)}};
}

WechatConfig WechatConfig::from_json(const ordered_json& j, std::string_view key) {
    Reader r(j, key);
    WechatConfig c;
    r.boolean("enabled", c.enabled);
    r.text("base_url", c.base_url);
    r.optional_text("token", c.token);
    return c;
}

ordered_json WechatConfig::to_json() const {
    return ordered_json{{"enabled", enabled}, {"base_url", base_url}, {"token", opt(token)}};
}

IMConfig IMConfig::from_json(const ordered_json& j, std::string_view key) {
    Reader r(j, key);
    IMConfig c;
    r.text("platform", c.platform);
    r.record("feishu", c.feishu);
    r.record("dingtalk", c.dingtalk);
    r.record("wecom", c.wecom);
    r.record("wechat", c.wechat);
    return c;
}

ordered_json IMConfig::to_json() const {
    return ordered_json{{"platform", platform},
                        {"feishu", feishu.to_json()},
                        {"dingtalk", dingtalk.to_json()},
                        {"wecom", wecom.to_json()},
                        {"wechat", wechat.to_json()}};
}

// ---- gateway, auth --------------------------------------------------------------------------------

GatewayConfig GatewayConfig::from_json(const ordered_json& j, std::string_view key) {
    Reader r(j, key);
    GatewayConfig c;
    r.boolean("enabled", c.enabled);
    r.choice("mode", c.mode, {"bridge", "gateway"});
    r.text("websocket_host", c.websocket_host);
    r.integer("websocket_port", c.websocket_port);
    r.text("webhook_host", c.webhook_host);
    r.integer("webhook_port", c.webhook_port);
    return c;
}

ordered_json GatewayConfig::to_json() const {
    return ordered_json{{"enabled", enabled},
                        {"mode", mode},
                        {"websocket_host", websocket_host},
                        {"websocket_port", websocket_port},
                        {"webhook_host", webhook_host},
                        {"webhook_port", webhook_port}};
}

AuthConfig AuthConfig::from_json(const ordered_json& j, std::string_view key) {
    Reader r(j, key);
    AuthConfig c;
    r.text("base_url", c.base_url);
    return c;
}

ordered_json AuthConfig::to_json() const { return ordered_json{{"base_url", base_url}}; }

// ---- GlobalConfig ---------------------------------------------------------------------------------

GlobalConfig GlobalConfig::from_json(const ordered_json& j) {
    Reader r(j, "");
    GlobalConfig c;
    r.optional_text("$schema", c.config_schema);
    r.text("version", c.version);
    r.record("app", c.app, /*required=*/true);
    r.record("llm", c.llm, /*required=*/true);
    r.record("skills", c.skills, /*required=*/true);
    r.record("paths", c.paths, /*required=*/true);
    r.record("logging", c.logging, /*required=*/true);
    r.record("agent", c.agent, /*required=*/true);
    r.optional_object("env", c.env);
    r.record("ota", c.ota);
    r.record("im", c.im);
    r.record("gateway", c.gateway);
    r.record("auth", c.auth);
    return c;
}

ordered_json GlobalConfig::to_json_dict() const {
    return ordered_json{{"$schema", opt(config_schema)},
                        {"version", version},
                        {"app", app.to_json()},
                        {"llm", llm.to_json()},
                        {"skills", skills.to_json()},
                        {"paths", paths.to_json()},
                        {"logging", logging.to_json()},
                        {"agent", agent.to_json()},
                        {"env", opt(env)},
                        {"ota", ota.to_json()},
                        {"im", im.to_json()},
                        {"gateway", gateway.to_json()},
                        {"auth", auth.to_json()}};
}

}  // namespace tovalin::config

#include "utils/debug_trace.h"

#include <cxxabi.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <typeinfo>

#include <spdlog/fmt/fmt.h>

#include "utils/logger.h"
#include "utils/regex.h"
#include "utils/text.h"
#include "utils/token_counter.h"

namespace tovalin::utils {

using ordered_json = nlohmann::ordered_json;

namespace {

std::string repeat(std::string_view unit, std::size_t n) {
    std::string out;
    out.reserve(unit.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
}

// Every record of one trace call, written at the call's level and with the trace function as its
// source, each after its secrets are masked.
class Records {
public:
    Records(spdlog::source_loc where, spdlog::level::level_enum level = spdlog::level::debug)
        : where_(where), level_(level) {}

    void add(std::string_view text) const {
        static const auto logger = get_logger("utils.debug_trace");
        logger->log(where_, level_, "{}", redact_secrets(text));
    }
    void empty() const { add(""); }

private:
    spdlog::source_loc where_;
    spdlog::level::level_enum level_;
};

#define TRACE_SOURCE spdlog::source_loc{__FILE__, __LINE__, static_cast<const char*>(__FUNCTION__)}

// Lines as copies: the texts split here are often temporaries.
std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        const auto nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            out.emplace_back(text.substr(start));
            return out;
        }
        out.emplace_back(text.substr(start, nl - start));
        start = nl + 1;
    }
}

// A value as the records show it: texts as they are, anything else as JSON text.
std::string text_of(const ordered_json& value) {
    if (value.is_string()) return value.get<std::string>();
    return json_dumps(value);
}

const ordered_json* member(const ordered_json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::string demangle(const char* name) {
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
    return status == 0 && out ? std::string(out.get()) : std::string(name);
}

}  // namespace

const std::string SEPARATOR_THICK = repeat("=", 80);
const std::string SEPARATOR_THIN = repeat("-", 80);
const std::string SEPARATOR_DOTTED = repeat("·", 80);

// ---- text helpers -----------------------------------------------------------------------------------

std::string truncate_text(std::string_view text, std::size_t max_length, std::string_view suffix) {
    if (text.empty()) return {};
    return cp_truncate(text, max_length, suffix);
}

ordered_json truncate_dict(const ordered_json& data, std::size_t max_str_length) {
    if (!data.is_object()) return data;
    ordered_json out = ordered_json::object();
    for (const auto& [key, value] : data.items()) {
        if (value.is_string() && cp_length(value.get_ref<const std::string&>()) > max_str_length) {
            out[key] = truncate_text(value.get_ref<const std::string&>(), max_str_length);
        } else {
            out[key] = value;
        }
    }
    return out;
}

std::string format_json(const ordered_json& data, int indent) {
    try {
        return json_dumps(data.is_object() ? truncate_dict(data) : data, {.indent = indent});
    } catch (const std::exception&) {
        return data.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
    }
}

std::string mask_secret(std::string_view value) {
    const std::size_t n = cp_length(value);
    if (n <= 8) return value.empty() ? std::string() : "****";
    return cp_cut(value, 4) + "****" + cp_substr(value, n - 4);
}

bool is_secret_key(std::string_view key) {
    // Split "TAVILY_API_KEY", "accessToken", "app-secret" into lower-case words.
    std::vector<std::string> words;
    std::string word;
    for (std::size_t i = 0; i < key.size(); ++i) {
        const char c = key[i];
        if (!std::isalnum(static_cast<unsigned char>(c))) {
            if (!word.empty()) words.push_back(std::move(word)), word.clear();
            continue;
        }
        if (std::isupper(static_cast<unsigned char>(c)) && i > 0 && std::islower(static_cast<unsigned char>(key[i - 1])) &&
            !word.empty()) {
            words.push_back(std::move(word)), word.clear();
        }
        word += c;
    }
    if (!word.empty()) words.push_back(std::move(word));
    for (auto& w : words) w = ascii_lower(w);
    static const char* const kSecretWords[] = {"token", "secret", "password", "passwd", "pwd", "authorization",
                                               "apikey", "cookie", "credential", "credentials"};
    for (std::size_t i = 0; i < words.size(); ++i) {
        for (const char* w : kSecretWords) {
            if (words[i] == w) return true;
        }
        if (i + 1 < words.size() && words[i + 1] == "key" &&
            (words[i] == "api" || words[i] == "private" || words[i] == "secret" || words[i] == "access")) {
            return true;
        }
    }
    return false;
}

ordered_json mask_secrets(const ordered_json& data) {
    if (data.is_object()) {
        ordered_json out = ordered_json::object();
        for (const auto& [key, value] : data.items()) {
            out[key] = is_secret_key(key) && value.is_string() ? ordered_json(mask_secret(value.get<std::string>()))
                                                               : mask_secrets(value);
        }
        return out;
    }
    if (data.is_array()) {
        ordered_json out = ordered_json::array();
        for (const auto& v : data) out.push_back(mask_secrets(v));
        return out;
    }
    return data;
}

namespace {

struct RememberedSecrets {
    std::mutex mutex;
    // Longest first, so a value holding another is masked whole. Replaced, never changed in place.
    std::shared_ptr<const std::vector<std::string>> values = std::make_shared<const std::vector<std::string>>();
};

RememberedSecrets& remembered() {
    static RememberedSecrets* secrets = new RememberedSecrets();  // outlives every logging thread
    return *secrets;
}

std::shared_ptr<const std::vector<std::string>> remembered_values() {
    auto& r = remembered();
    std::lock_guard lock(r.mutex);
    return r.values;
}

void collect_secret_values(const ordered_json& node, bool under_secret_key, std::vector<std::string>& out) {
    if (node.is_string()) {
        const auto& value = node.get_ref<const std::string&>();
        if (under_secret_key && value.size() >= kMinRememberedSecret) out.push_back(value);
    } else if (node.is_object()) {
        for (const auto& [key, value] : node.items()) collect_secret_values(value, is_secret_key(key), out);
    } else if (node.is_array()) {
        for (const auto& value : node) collect_secret_values(value, under_secret_key, out);
    }
}

// Every remembered value in `text` replaced by its masked form; false when none was there.
bool mask_remembered(std::string_view text, std::string& out) {
    const auto values = remembered_values();
    bool found = false;
    for (const auto& value : *values) {
        const std::string_view current = found ? std::string_view(out) : text;
        auto at = current.find(value);
        if (at == std::string_view::npos) continue;
        if (!found) out.assign(text);
        found = true;
        const std::string masked = mask_secret(value);
        for (; at != std::string::npos; at = out.find(value, at + masked.size())) out.replace(at, value.size(), masked);
    }
    return found;
}

}  // namespace

void remember_secret_values(const ordered_json& tree) {
    std::vector<std::string> found;
    collect_secret_values(tree, false, found);
    if (found.empty()) return;
    auto& r = remembered();
    std::lock_guard lock(r.mutex);
    std::vector<std::string> next = *r.values;
    for (auto& value : found)
        if (std::find(next.begin(), next.end(), value) == next.end()) next.push_back(std::move(value));
    if (next.size() == r.values->size()) return;
    std::stable_sort(next.begin(), next.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    r.values = std::make_shared<const std::vector<std::string>>(std::move(next));
}

void forget_secret_values_for_tests() {
    auto& r = remembered();
    std::lock_guard lock(r.mutex);
    r.values = std::make_shared<const std::vector<std::string>>();
}

std::string redact_secrets(std::string_view input) {
    std::string unmasked;
    const std::string_view text = mask_remembered(input, unmasked) ? std::string_view(unmasked) : input;
    // Cheap pre-check: most records hold nothing that could be a secret.
    const std::string lower = ascii_lower(text);
    if (lower.find("sk-") == std::string::npos && lower.find("bearer") == std::string::npos &&
        lower.find("key") == std::string::npos && lower.find("token") == std::string::npos &&
        lower.find("secret") == std::string::npos && lower.find("passw") == std::string::npos &&
        lower.find("://") == std::string::npos) {
        return std::string(text);
    }
    // Credentials in an address ("https://user:pass@host/"): the password is masked, the user kept.
    static const Regex url_credentials(R"(\b([a-z][a-z0-9+.\-]*://[^\s/?#@:"'<>]*):([^\s/?#@"'<>]+)@)", kIgnoreCase);
    static const Regex provider_key(R"(\bsk-[A-Za-z0-9_\-]{16,})");
    static const Regex bearer(R"(\b(bearer)\s+([A-Za-z0-9._~+/=\-]{8,}))", kIgnoreCase);
    static const Regex pair(
        R"(\b([\w\-]*?(?:api[_\-]?key|apikey|access[_\-]?token|refresh[_\-]?token|auth[_\-]?token|app[_\-]?secret|)"
        R"(client[_\-]?secret|secret[_\-]?key|private[_\-]?key|password|passwd|token|secret)["']?\s*[:=]\s*["']?))"
        R"((?!bearer\b)([^\s"',;&{}\[\]]{4,}))",
        kIgnoreCase);
    std::string out = url_credentials.sub(text, [](const RegexMatch& m) {
        return m.str(1) + ":" + mask_secret(m.str(2)) + "@";
    });
    out = provider_key.sub(out, [](const RegexMatch& m) { return mask_secret(m.str()); });
    out = bearer.sub(out, [](const RegexMatch& m) { return m.str(1) + " " + mask_secret(m.str(2)); });
    out = pair.sub(out, [](const RegexMatch& m) {
        const std::string value = m.str(2);
        // Already masked by the rules above.
        if (value.find("****") != std::string::npos) return m.str();
        return m.str(1) + mask_secret(value);
    });
    return out;
}

// ---- trace records ----------------------------------------------------------------------------------

void log_agent_phase(std::string_view phase_name, std::string_view step_id, std::string_view details) {
    if (!log_level_wanted(spdlog::level::debug)) return;
    const Records r(TRACE_SOURCE);
    r.empty();
    r.add(fmt::format("{} PHASE: {}", MARKER_AGENT, phase_name));
    if (!step_id.empty()) r.add(fmt::format("  Step: {}", step_id));
    if (!details.empty()) r.add("  Details: " + truncate_text(details, 200));
    r.add(SEPARATOR_DOTTED);
}

void log_llm_request(const ordered_json& messages, const ordered_json& tools, std::string_view model) {
    if (!log_level_wanted(spdlog::level::debug)) return;
    const Records r(TRACE_SOURCE);
    r.empty();
    r.add(fmt::format("{} LLM REQUEST", MARKER_LLM));
    r.add(SEPARATOR_THIN);
    const bool has_messages = messages.is_array() ? !messages.empty() : !messages.is_null();
    if (!has_messages) {
        r.add("  (no messages)");
    } else {
        r.add(fmt::format("  Input Tokens: {}", count_tokens_messages(messages, model)));
        r.add(SEPARATOR_DOTTED);
        const ordered_json list = messages.is_array() ? messages : ordered_json::array({messages});
        std::size_t i = 0;
        for (const auto& message : list) {
            std::string role = "unknown";
            std::string content;
            if (message.is_object()) {
                if (const auto* v = member(message, "role"); v && v->is_string()) role = v->get<std::string>();
                if (const auto* v = member(message, "content"); v && !v->is_null()) content = text_of(*v);
            } else {
                content = text_of(message);
            }
            r.add(fmt::format("  [{}] {}:", i++, role));
            if (content.empty()) continue;
            for (const auto& line : split_lines(truncate_text(content, 800))) r.add(fmt::format("      {}", line));
        }
    }
    if (tools.is_array() && !tools.empty()) {
        r.add(fmt::format("  Tools: {} available", tools.size()));
        for (const auto& tool : tools) {
            std::string name = "unknown";
            if (const auto* fn = member(tool, "function")) {
                if (const auto* n = member(*fn, "name"); n && n->is_string()) name = n->get<std::string>();
            }
            r.add(fmt::format("    - {}", name));
        }
    }
    r.add(SEPARATOR_DOTTED);
}

namespace {

// Usage counts as real when any of the three counts is a non-zero number.
void add_token_record(const Records& r, const ordered_json& response, std::string_view model) {
    const ordered_json* usage = member(response, "usage");
    static const char* const kKeys[] = {"prompt_tokens", "completion_tokens", "total_tokens"};
    auto count = [&](const char* key) -> std::string {
        const auto* v = usage ? member(*usage, key) : nullptr;
        if (v == nullptr || v->is_null()) return "N/A";
        if (v->is_number()) return v->get<double>() == 0 ? "N/A" : v->dump();
        const std::string text = text_of(*v);
        return text.empty() ? "N/A" : text;
    };
    bool real = false;
    if (usage && usage->is_object()) {
        for (const char* key : kKeys) {
            const auto* v = member(*usage, key);
            real = real || (v && v->is_number() && v->get<double>() != 0);
        }
    }
    if (real) {
        r.add(fmt::format("  Output Tokens: {} (Prompt: {}, Total: {})", count("completion_tokens"),
                          count("prompt_tokens"), count("total_tokens")));
        return;
    }
    std::string content;
    if (const auto* c = member(response, "content"); c && !c->is_null()) content = text_of(*c);
    const std::size_t estimated = count_tokens(content, model);
    if (usage && usage->is_object() && usage->empty()) {
        r.add(fmt::format("  Output Tokens: {} (estimated, API returned empty usage)", estimated));
    } else {
        r.add(fmt::format("  Output Tokens: {} (estimated)", estimated));
    }
}

}  // namespace

void log_llm_response(const ordered_json& response, std::size_t truncate_length, std::string_view model) {
    if (!log_level_wanted(spdlog::level::debug)) return;
    const Records r(TRACE_SOURCE);
    r.empty();
    r.add(fmt::format("{} LLM RESPONSE", MARKER_LLM));
    r.add(SEPARATOR_THIN);
    add_token_record(r, response, model);

    const auto* finish = member(response, "finish_reason");
    r.add("  Finish Reason: " + (finish == nullptr || finish->is_null() ? std::string("None") : text_of(*finish)));

    const auto* calls = member(response, "tool_calls");
    const std::size_t call_count = calls && calls->is_array() ? calls->size() : 0;
    r.add(fmt::format("  Tool Calls: {}", call_count));
    for (std::size_t i = 0; i < call_count; ++i) {
        const ordered_json& call = (*calls)[i];
        const ordered_json* fn = member(call, "function");
        const ordered_json& holder = fn && fn->is_object() ? *fn : call;
        const auto* name = member(holder, "name");
        r.add(fmt::format("    [{}] {}", i, name && name->is_string() ? name->get<std::string>() : "unknown"));

        ordered_json args = nullptr;
        if (const auto* a = member(holder, "arguments")) args = *a;
        if (args.is_string()) {
            if (auto parsed = json_parse(args.get<std::string>()); parsed && parsed->is_object()) args = *parsed;
        }
        if (args.is_object()) {
            const ordered_json shown = truncate_dict(mask_secrets(args));
            for (const auto& [key, value] : shown.items()) {
                r.add(fmt::format("        {}: {}", key, cp_cut(text_of(value), 100)));
            }
        } else {
            r.add("        args: " + truncate_text(text_of(args), 100));
        }
    }
    if (const auto* c = member(response, "content"); c && !c->is_null()) {
        const std::string content = text_of(*c);
        if (!content.empty()) {
            r.add("  Content:");
            for (const auto& line : split_lines(truncate_text(content, truncate_length))) {
                r.add(fmt::format("      {}", line));
            }
        }
    }
    r.add(SEPARATOR_DOTTED);
}

void log_tool_start(std::string_view tool_name, const ordered_json& args, std::string_view call_id) {
    if (!log_level_wanted(spdlog::level::debug)) return;
    const Records r(TRACE_SOURCE);
    r.empty();
    r.add(fmt::format("{} TOOL CALL START: {}", MARKER_TOOL, tool_name));
    r.add(SEPARATOR_THIN);
    if (!call_id.empty()) r.add(fmt::format("  Call ID: {}", call_id));
    if (args.is_object()) {
        const ordered_json shown = truncate_dict(mask_secrets(args));
        for (const auto& [key, value] : shown.items()) {
            r.add(fmt::format("  {}: {}", key, truncate_text(text_of(value), 150)));
        }
    } else if (!args.is_null()) {
        r.add("  args: " + truncate_text(text_of(mask_secrets(args)), 150));
    }
    r.add(SEPARATOR_DOTTED);
}

void log_tool_end(std::string_view tool_name, std::string_view result, double duration_seconds, bool success) {
    if (!log_level_wanted(spdlog::level::debug)) return;
    const Records r(TRACE_SOURCE);
    r.add(SEPARATOR_DOTTED);
    r.add(fmt::format("{} TOOL CALL END: {}", success ? MARKER_SUCCESS : MARKER_ERROR, tool_name));
    r.add(fmt::format("  Duration: {:.2f}s", duration_seconds));
    r.add("  Result Preview:");
    const std::string preview = truncate_text(result, 800);
    const auto lines = split_lines(preview);
    for (std::size_t i = 0; i < lines.size() && i < 20; ++i) r.add(fmt::format("    {}", lines[i]));
    if (cp_length(result) > 800) r.add("    ... (truncated)");
    r.add(SEPARATOR_THIN);
}

void log_skill_exec(std::string_view skill_name, std::string_view query, std::string_view phase) {
    if (!log_level_wanted(spdlog::level::debug)) return;
    const Records r(TRACE_SOURCE);
    if (phase == "start") {
        r.empty();
        r.add(fmt::format("{} SKILL EXEC START: {}", MARKER_SKILL, skill_name));
        r.add(SEPARATOR_THIN);
        r.add("  Query: " + truncate_text(query, 300));
        r.add(SEPARATOR_DOTTED);
    } else if (phase == "end") {
        r.add(SEPARATOR_DOTTED);
        r.add(fmt::format("{} SKILL EXEC END: {}", MARKER_SKILL, skill_name));
        r.add(SEPARATOR_THIN);
    }
}

void log_sandbox_exec(std::string_view command, std::string_view cwd,
                      const std::optional<std::vector<std::string>>& env_names) {
    if (!log_level_wanted(spdlog::level::debug)) return;
    const Records r(TRACE_SOURCE);
    r.empty();
    r.add(fmt::format("{} SANDBOX EXEC", MARKER_SANDBOX));
    r.add(SEPARATOR_THIN);
    r.add("  Command: " + cp_cut(command, 200));
    if (!cwd.empty()) r.add(fmt::format("  Working Dir: {}", cwd));
    if (env_names) {
        std::string list = "[";
        for (std::size_t i = 0; i < env_names->size() && i < 5; ++i) {
            if (i > 0) list += ", ";
            list += "'" + (*env_names)[i] + "'";
        }
        r.add("  Env Keys: " + list + "]");
    }
    r.add(SEPARATOR_DOTTED);
}

void log_debug_marker(std::string_view title, const ordered_json& data, std::string_view level) {
    spdlog::level::level_enum lvl = spdlog::level::info;
    try {
        lvl = parse_level(level);
    } catch (const std::invalid_argument&) {
    }
    if (!log_level_wanted(lvl)) return;
    const Records r(TRACE_SOURCE, lvl);
    r.empty();
    r.add(SEPARATOR_THIN);
    r.add(fmt::format("{} {}", MARKER_INFO, title));
    if (!data.is_null()) {
        const auto lines = split_lines(format_json(mask_secrets(data)));
        for (std::size_t i = 0; i < lines.size() && i < 50; ++i) r.add(fmt::format("  {}", lines[i]));
    }
    r.add(SEPARATOR_THIN);
}

void log_agent_start(std::string_view session_id, std::string_view model, std::string_view message) {
    if (!log_level_wanted(spdlog::level::debug)) return;
    const Records r(TRACE_SOURCE);
    r.empty();
    r.add(SEPARATOR_THICK);
    r.add(fmt::format("{} AGENT START", MARKER_AGENT));
    r.add(SEPARATOR_THICK);
    r.add(fmt::format("  Session ID: {}", session_id));
    r.add(fmt::format("  Model: {}", model));
    r.add("  Message: " + truncate_text(message, 300));
    r.add(SEPARATOR_THIN);
}

void log_agent_end(std::string_view session_id, double duration_seconds, bool success) {
    if (!log_level_wanted(spdlog::level::debug)) return;
    const Records r(TRACE_SOURCE);
    r.add(SEPARATOR_THIN);
    r.add(fmt::format("{} AGENT END", success ? MARKER_SUCCESS : MARKER_ERROR));
    r.add(fmt::format("  Session ID: {}", session_id));
    r.add(fmt::format("  Duration: {:.2f}s", duration_seconds));
    r.add(SEPARATOR_THICK);
    r.empty();
}

void log_llm_stream_chunk(std::string_view chunk, int chunk_num) {
    if (chunk_num > 3 && chunk_num % 20 != 0) return;
    if (!log_level_wanted(spdlog::level::debug)) return;
    const Records r(TRACE_SOURCE);
    r.add(fmt::format("{} STREAM CHUNK #{}: {}", MARKER_LLM, chunk_num, truncate_text(chunk, 200)));
}

void log_pip_install(const std::vector<std::string>& packages, std::string_view python_path) {
    if (!log_level_wanted(spdlog::level::debug)) return;
    const Records r(TRACE_SOURCE);
    r.empty();
    r.add(fmt::format("{} PIP INSTALL", MARKER_PIP));
    r.add(SEPARATOR_THIN);
    r.add(fmt::format("  Python: {}", python_path));
    if (packages.empty()) {
        r.add("  Packages: (none)");
    } else {
        r.add(fmt::format("  Packages ({}):", packages.size()));
        for (std::size_t i = 0; i < packages.size() && i < 10; ++i) r.add(fmt::format("    - {}", packages[i]));
        if (packages.size() > 10) r.add(fmt::format("    ... and {} more", packages.size() - 10));
    }
    r.add(SEPARATOR_DOTTED);
}

void log_python_exec(std::string_view code, std::string_view script_path) {
    if (!log_level_wanted(spdlog::level::debug)) return;
    const Records r(TRACE_SOURCE);
    r.empty();
    r.add(fmt::format("{} PYTHON EXEC", MARKER_PYTHON));
    r.add(SEPARATOR_THIN);
    if (!script_path.empty()) {
        r.add(fmt::format("  Script: {}", script_path));
    } else if (!code.empty()) {
        r.add("  Code:");
        const auto lines = split_lines(code);
        for (std::size_t i = 0; i < lines.size() && i < 30; ++i) r.add(fmt::format("    {:>3}: {}", i + 1, lines[i]));
        if (lines.size() > 30) r.add(fmt::format("    ... ({} more lines)", lines.size() - 30));
    } else {
        r.add("  Code: (none)");
    }
    r.add(SEPARATOR_DOTTED);
}

void log_error_context(std::string_view error_type, std::string_view message, std::string_view context) {
    if (!log_level_wanted(spdlog::level::err)) return;
    const Records r(TRACE_SOURCE, spdlog::level::err);
    r.empty();
    r.add(SEPARATOR_THICK);
    r.add(fmt::format("{} ERROR OCCURRED", MARKER_ERROR));
    r.add(SEPARATOR_THICK);
    if (!context.empty()) r.add(fmt::format("Context: {}", context));
    r.add(fmt::format("Exception: {}: {}", error_type, message));
    r.add(SEPARATOR_THICK);
}

void log_error_context(const std::exception& error, std::string_view context) {
    log_error_context(demangle(typeid(error).name()), error.what(), context);
}

}  // namespace tovalin::utils

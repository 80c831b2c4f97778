#include "middleware/llm/llm_client.h"

#include <algorithm>
#include <cctype>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "middleware/config/config_manager.h"
#include "middleware/llm/providers/model_registry.h"
#include "middleware/llm/providers/provider.h"
#include "middleware/llm/reply_parsing.h"
#include "middleware/llm/stream_assembler.h"
#include "middleware/llm/tool_call_cleaning.h"
#include "utils/debug_trace.h"
#include "utils/logger.h"
#include "utils/text.h"
#include "utils/token_counter.h"

namespace asio = boost::asio;

namespace tovalin::llm {

namespace {

std::shared_ptr<spdlog::logger> logger() { return get_logger("middleware.llm.llm_client"); }

const char* py_bool(bool value) { return value ? "True" : "False"; }

// Python's repr of a list of texts, as the profile error shows the names.
std::string py_list(const std::vector<std::string>& names) {
    std::string out = "[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += "'" + names[i] + "'";
    }
    return out + "]";
}

void quiet_provider_layer_once() {
    static std::once_flag once;
    std::call_once(once, [] { get_logger("middleware.llm.providers")->set_level(spdlog::level::warn); });
}


std::optional<std::int64_t> window_from_registry(const std::string& model) {
    std::vector<std::string> candidates{model};
    if (auto slash = model.find('/'); slash != std::string::npos) candidates.push_back(model.substr(slash + 1));
    for (const auto& candidate : candidates) {
        auto info = providers::lookup_model(candidate);
        if (!info) continue;
        if (info->max_input_tokens) return info->max_input_tokens;
        if (info->max_tokens) return info->max_tokens;
    }
    return std::nullopt;
}

// A failure the caller gets over: a cancellation goes on up; anything else is logged as
// "{what}: {error}" and left behind.
void log_unless_cancelled(const std::exception_ptr& failure, std::string_view what) {
    if (!failure) return;
    if (is_cancellation(failure)) std::rethrow_exception(failure);
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        SPDLOG_LOGGER_WARN(logger(), "{}: {}", what, e.what());
    } catch (...) {
        SPDLOG_LOGGER_WARN(logger(), "{}: unknown error", what);
    }
}

}  // namespace

std::string model_string(std::string_view model, std::string_view provider_prefix, std::string_view base_url) {
    const std::string m(model);
    if (!provider_prefix.empty()) {
        const std::string prefix = std::string(provider_prefix) + "/";
        return m.starts_with(prefix) ? m : prefix + m;
    }
    if (utils::ascii_lower(base_url).find("openrouter") != std::string::npos) {
        return m.starts_with("openrouter/") ? m : "openrouter/" + m;
    }
    if (providers::lookup_model(m)) return m;
    if (!base_url.empty()) return m.find('/') == std::string::npos ? "openai/" + m : m;
    return m;
}

LLMClient::LLMClient(config::ConfigManager* config_manager, RetryConfig retry_config, CircuitBreakerConfig circuit_config,
                     RawTokenConfig raw_token_config, LLMClientClock clock)
    : config_manager_(config_manager ? config_manager : &config::g_config),
      retry_config_(std::move(retry_config)),
      raw_token_config_(raw_token_config),
      sleep_(clock.sleep ? std::move(clock.sleep) : asio_sleeper()),
      breaker_(circuit_config, std::move(clock.wall_time)) {
    quiet_provider_layer_once();
    load_profile();
}

LLMClient::~LLMClient() = default;

void LLMClient::reload_config() {
    SPDLOG_LOGGER_INFO(logger(), "Reloading LLM configuration...");
    load_profile();
    SPDLOG_LOGGER_INFO(logger(), "LLM configuration reloaded: model={}", profile()->model);
}

void LLMClient::load_profile() {
    try {
        if (!config_manager_->is_loaded()) config_manager_->load();
        const auto llm = config_manager_->llm();
        auto profile = llm.current_profile();
        if (!profile) {
            throw std::invalid_argument("No active LLM profile found. Active profile: '" + llm.active_profile +
                                        "'. Available profiles: " + py_list(llm.profile_names()));
        }
        auto loaded = std::make_shared<Profile>();
        loaded->name = llm.active_profile;
        loaded->model = profile->model;
        loaded->api_key = profile->api_key.value_or("");
        loaded->base_url = profile->base_url.value_or("");
        loaded->provider_prefix = profile->provider_prefix;
        loaded->max_tokens = profile->max_tokens;
        loaded->temperature = profile->temperature;
        loaded->timeout = profile->timeout;
        loaded->extra_headers = profile->extra_headers.is_object() ? profile->extra_headers : Json::object();
        loaded->extra_body = profile->extra_body.is_object() ? profile->extra_body : Json::object();

        const std::int64_t configured = profile->context_window;
        std::int64_t detected = configured;
        if (auto found = window_from_registry(loaded->model)) {
            detected = *found;
            SPDLOG_LOGGER_INFO(logger(), "Auto-detected context_window={} for model {}", detected, loaded->model);
        }
        const std::int64_t effective = std::min(detected, configured);
        if (effective != configured) {
            SPDLOG_LOGGER_INFO(logger(), "Capping profile context_window: {} -> {} (model limit)", configured, effective);
        } else if (detected > configured) {
            SPDLOG_LOGGER_INFO(logger(), "Respecting user context_window cap: {} (model supports {})", configured, detected);
        }
        // Readers of the loaded profile (its input budget) follow the model's real window until the
        // configuration is loaded again; the override is thread-safe and never saved.
        profile->set_effective_context_window(effective);
        loaded->context_window = effective;
        SPDLOG_LOGGER_INFO(logger(), "LLM client initialized with model: {}, context_window: {}, max_tokens: {}",
                           loaded->model, loaded->context_window, loaded->max_tokens);
        std::lock_guard lock(profile_mutex_);
        profile_ = std::move(loaded);
    } catch (const std::exception& e) {
        SPDLOG_LOGGER_ERROR(logger(), "Failed to load LLM config: {}", e.what());
        throw;
    }
}

std::shared_ptr<const LLMClient::Profile> LLMClient::profile() const {
    std::lock_guard lock(profile_mutex_);
    return profile_;
}

Json LLMClient::build_request(const Json& messages, const Json& tools, const Json& kwargs, bool stream) const {
    return build_request(*profile(), messages, tools, kwargs, stream);
}

namespace {

const Json kNoTools;  // a named null, so that choosing between it and the schemas copies neither

// What stands in a message in place of the text cut from it, for the model and for whoever reads the
// request.
std::string cut_note(std::size_t chars, std::int64_t window) {
    return "\n\n[" + std::to_string(chars) +
           " characters of this message were cut here: the request must fit the model's context window of " +
           std::to_string(window) + " tokens]";
}

// The skill catalogue of a prompt (its headings as the agent's prompts write them), in bytes: from
// the line after its heading to the next heading, or the end. It is what a prompt holds the most of
// (every installed skill, a hundred created ones among them) and what it loses least by: a request
// cut to its window cuts it first, from its end, and keeps the sections after it (the session's
// state, the runtime state), which say where the conversation stands.
std::optional<std::pair<std::size_t, std::size_t>> catalogue_span(const std::string& text) {
    for (std::string_view heading : {"### Local Skill Catalog:", "## Available Skills (reference only)", "## Skill catalogue"}) {
        std::size_t at = text.find(heading);
        while (at != std::string::npos && at != 0 && text[at - 1] != '\n') at = text.find(heading, at + 1);
        if (at == std::string::npos) continue;
        std::size_t begin = text.find('\n', at);
        if (begin == std::string::npos) continue;
        ++begin;
        const std::size_t next = text.find("\n#", begin);
        return std::pair{begin, next == std::string::npos ? text.size() : next};
    }
    return std::nullopt;
}

// Cuts the longest texts of `messages` (a skill's instructions, a pasted document, a tool's output)
// until the input fits `limit` tokens, each cut marked by its note: a skill catalogue in the text
// first (catalogue_span), then the text's end. Answers the input's tokens once it fits; throws
// LLMContextWindowError, before anything is sent, when it cannot be made to fit.
std::int64_t fit_into_window(Json& messages, const Json& tools, const std::string& model, std::int64_t input,
                             std::int64_t limit, std::int64_t window) {
    // A few tokens of room for the note and for counting a cut text apart from its neighbours.
    constexpr std::int64_t kSlack = 64;
    for (int round = 0; round < 16 && input > limit; ++round) {
        std::size_t longest = messages.size();
        std::int64_t longest_tokens = 0;
        for (std::size_t i = 0; i < messages.size(); ++i) {
            const Json& m = messages[i];
            if (!m.is_object() || !m.contains("content") || !m["content"].is_string()) continue;
            const auto tokens = static_cast<std::int64_t>(utils::count_tokens_messages(Json::array({m}), model));
            if (tokens > longest_tokens) {
                longest = i;
                longest_tokens = tokens;
            }
        }
        if (longest == messages.size() || longest_tokens <= kSlack) break;
        Json& content = messages[longest]["content"];
        const std::string text = content.get<std::string>();
        // How many of a text's `chars` characters (`tokens` tokens) to keep so that the input fits, a
        // tenth less for the estimate, and at least a tenth cut so that every round makes progress.
        auto kept_chars = [&](std::size_t chars, std::int64_t tokens) {
            const std::int64_t keep_tokens = std::max<std::int64_t>(0, tokens - (input - limit) - kSlack);
            const auto keep = static_cast<std::size_t>(static_cast<double>(chars) * static_cast<double>(keep_tokens) /
                                                       static_cast<double>(tokens) * 0.9);
            return std::min(keep, chars - chars / 10);
        };
        if (const auto span = catalogue_span(text)) {
            const std::string part = text.substr(span->first, span->second - span->first);
            const auto part_tokens = static_cast<std::int64_t>(utils::count_tokens(part, model));
            if (part_tokens > kSlack) {
                const std::size_t chars = utils::cp_length(part);
                std::string head = utils::grapheme_truncate(part, kept_chars(chars, part_tokens));
                // Whole entries only: the catalogue is one skill a line.
                if (const auto line_end = head.rfind('\n'); line_end != std::string::npos) head.resize(line_end + 1);
                else head.clear();
                const std::size_t cut = chars - utils::cp_length(head);
                SPDLOG_LOGGER_WARN(logger(), "The request does not fit the context window ({} tokens, {} of input): {} characters cut from the skill catalogue of a {} message",
                                   window, input, cut, messages[longest].value("role", std::string("?")));
                std::string note = cut_note(cut, window);
                note.erase(0, head.empty() || head.back() == '\n' ? 2 : 0);  // the note's own line
                content = text.substr(0, span->first) + head + note + "\n" + text.substr(span->second);
                input = static_cast<std::int64_t>(utils::count_tokens_messages(messages, model, tools));
                continue;
            }
        }
        const std::size_t chars = utils::cp_length(text);
        std::string head = utils::grapheme_truncate(text, kept_chars(chars, longest_tokens));
        const std::size_t cut = chars - utils::cp_length(head);
        SPDLOG_LOGGER_WARN(logger(), "The request does not fit the context window ({} tokens, {} of input): {} characters cut from a {} message",
                           window, input, cut, messages[longest].value("role", std::string("?")));
        content = std::move(head) + cut_note(cut, window);
        input = static_cast<std::int64_t>(utils::count_tokens_messages(messages, model, tools));
    }
    if (input > limit)
        throw LLMContextWindowError("The request needs " + std::to_string(input) + " tokens of input, and the model's context window of " +
                                        std::to_string(window) + " tokens leaves room for " + std::to_string(limit) +
                                        " beside the reply, even with its longest texts cut; nothing was sent",
                                    model);
    return input;
}

}  // namespace

Json LLMClient::build_request(const Profile& p, Json messages, Json tools, const Json& kwargs, bool stream) {
    const std::int64_t max_tokens = p.max_tokens;
    const std::int64_t context_window = p.context_window;
    const bool with_tools = tools.is_array() && !tools.empty();
    Json prepared = _prepare_messages(std::move(messages), with_tools);
    auto input_tokens = static_cast<std::int64_t>(
        utils::count_tokens_messages(prepared, p.model, with_tools ? tools : kNoTools));
    // Every request fits the window, whatever a turn carries (a skill's instructions, a document): the
    // input leaves room for the smallest reply, or its longest texts are cut with a note, or nothing
    // is sent.
    if (input_tokens + MIN_OUTPUT_TOKENS > context_window)
        input_tokens = fit_into_window(prepared, with_tools ? tools : kNoTools, p.model, input_tokens,
                                       context_window - MIN_OUTPUT_TOKENS, context_window);
    std::int64_t reply_limit = std::min(max_tokens, context_window - input_tokens);
    if (reply_limit < MIN_OUTPUT_TOKENS) reply_limit = MIN_OUTPUT_TOKENS;
    if (reply_limit < max_tokens) {
        SPDLOG_LOGGER_INFO(logger(), "max_tokens capped: {} -> {} (context_window={}, input={})", max_tokens, reply_limit,
                           context_window, input_tokens);
    }

    Json request = Json::object();
    request["model"] = model_string(p.model, p.provider_prefix, p.base_url);
    if (!p.provider_prefix.empty()) {
        // The provider layer routes by these, not by taking the joined model string apart again.
        request["provider"] = p.provider_prefix;
        request["provider_model"] = p.model;
    }
    request["messages"] = std::move(prepared);
    request["max_tokens"] = reply_limit;
    request["temperature"] = p.temperature;
    request["timeout"] = p.timeout;
    request["stream"] = stream;
    request["drop_params"] = true;
    if (!p.api_key.empty()) request["api_key"] = p.api_key;
    if (!p.base_url.empty()) request["base_url"] = p.base_url;
    if (!p.extra_headers.empty()) request["extra_headers"] = p.extra_headers;
    if (!p.extra_body.empty()) request["extra_body"] = p.extra_body;
    if (with_tools) request["tools"] = std::move(tools);

    if (kwargs.is_object()) {
        for (const auto& [key, value] : kwargs.items()) {
            if (key == "max_tokens" && value.is_number() && value.get<double>() > static_cast<double>(reply_limit)) {
                request["max_tokens"] = reply_limit;  // lowered to what fits, never raised
                continue;
            }
            request[key] = value;
        }
    }
    return request;
}

asio::awaitable<Json> LLMClient::call_provider(std::shared_ptr<const Json> request, std::string model_name) {
    const std::optional<std::string> model = model_name;
    // Named, not temporaries in the co_await expression: g++ 12 destroys such temporaries twice. The
    // request is shared, not captured by value: the functions are copied on their way down, and each
    // copy of a long conversation costs.
    std::function<asio::awaitable<Json>()> attempt = [request]() { return providers::completion(*request); };
    std::function<asio::awaitable<Json>()> with_retry = [this, attempt, model]() {
        return _call_with_retry<Json>(attempt, retry_config_, model, sleep_);
    };
    try {
        co_return co_await breaker_.call<Json>(with_retry);
    } catch (...) {
        std::rethrow_exception(_parse_error(std::current_exception(), model));
    }
}

namespace {

Json with_system(Json messages, const std::optional<std::string>& system) {
    Json out = Json::array();
    if (system) out.push_back(Json{{"role", "system"}, {"content", *system}});
    if (messages.is_array())
        for (auto& m : messages) out.push_back(std::move(m));
    return out;
}

// The reply's text before any cleaning, for the re-ask decision.
std::string raw_reply_text(const Json& raw) {
    if (!raw.contains("choices") || !raw["choices"].is_array() || raw["choices"].empty()) return {};
    const auto& choice = raw["choices"][0];
    if (!choice.is_object() || !choice.contains("message") || !choice["message"].is_object()) return {};
    const auto& content = choice["message"].contains("content") ? choice["message"]["content"] : Json();
    return utils::content_text(content);
}

}  // namespace

asio::awaitable<LLMResponse> LLMClient::async_chat(Json messages, Json tools, std::optional<std::string> system, Json kwargs) {
    const auto profile = this->profile();
    const std::string model = profile->model;
    Json full = with_system(std::move(messages), system);
    utils::log_llm_request(full, tools, model);
    // Neither is needed again: the request takes them over.
    const auto request =
        std::make_shared<const Json>(build_request(*profile, std::move(full), std::move(tools), kwargs, /*stream=*/false));

    Json raw = co_await call_provider(request, model);
    LLMResponse response = _sanitize_response(_build_response_from_raw(raw, model));

    for (int reasks = 0; raw_token_config_.retry_on_raw_tokens && reasks < raw_token_config_.max_raw_token_retries; ++reasks) {
        const std::string uncleaned = raw_reply_text(raw);
        const bool worth_asking = !response.has_tool_calls() &&
                                  (looks_like_tool_call_text(uncleaned) ||
                                   (is_tool_finish(response.finish_reason) && uncleaned.empty()));
        if (!worth_asking) break;
        SPDLOG_LOGGER_WARN(logger(), "Tool call recovery retry (attempt {}/{}): finish_reason={}, has_content={}, has_tool_calls={}",
                           reasks + 1, raw_token_config_.max_raw_token_retries, response.finish_reason.value_or("None"),
                           py_bool(!uncleaned.empty()), py_bool(response.has_tool_calls()));
        std::exception_ptr failure;
        try {
            raw = co_await call_provider(request, model);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            log_unless_cancelled(failure, "Raw token retry failed");
            break;
        }
        response = _sanitize_response(_build_response_from_raw(raw, model));
    }
    if (log_level_wanted(spdlog::level::debug)) utils::log_llm_response(response.to_dict(), 1000, model);
    co_return response;
}

asio::awaitable<void> LLMClient::async_stream_chat(Json messages, Json tools, std::optional<std::string> system, Json kwargs,
                                                   StreamSink sink) {
    const auto profile = this->profile();
    const std::string model = profile->model;
    const Json full = with_system(messages, system);
    const Json request = build_request(*profile, full, tools, kwargs, /*stream=*/true);
    SPDLOG_LOGGER_DEBUG(logger(), "[LLM Stream] Starting stream call with model: {}", model);
    utils::log_llm_request(full, tools);  // the trace's default model counts the stream's request

    auto yield = [&sink](std::vector<LLMStreamChunk> chunks) {
        if (!sink) return;
        for (auto& chunk : chunks) sink(std::move(chunk));
    };
    // The non-streaming answer to the same question, for when the stream's tool calls are unusable.
    auto ask_whole = [&]() -> asio::awaitable<std::optional<LLMResponse>> {
        std::exception_ptr failure;
        try {
            co_return co_await async_chat(messages, tools, system, kwargs);
        } catch (...) {
            failure = std::current_exception();
        }
        log_unless_cancelled(failure, "[LLM Stream] Non-stream fallback failed");
        co_return std::nullopt;
    };

    StreamAssembler assembler;
    std::optional<providers::CompletionStream> stream;
    std::exception_ptr failure;
    try {
        stream.emplace(co_await providers::open_completion_stream(request));
    } catch (...) {
        failure = std::current_exception();
    }
    // Only the provider's failures are caught here: what the sink throws goes to the caller unchanged.
    while (!failure) {
        std::optional<Json> chunk;
        try {
            chunk = co_await stream->next();
        } catch (...) {
            failure = std::current_exception();
            break;
        }
        if (!chunk) break;
        auto step = assembler.feed(*chunk);
        yield(std::move(step.chunks));
        if (step.fallback != StreamAssembler::Fallback::none) yield(assembler.finish_fallback(co_await ask_whole()));
    }

    if (failure) {
        if (is_cancellation(failure)) std::rethrow_exception(failure);
        try {
            std::rethrow_exception(failure);
        } catch (const LLMException&) {
            throw;
        } catch (const std::exception& e) {
            const std::string text = utils::ascii_lower(e.what());
            if (text.find("building chunks") != std::string::npos || text.find("usage calculation") != std::string::npos) {
                SPDLOG_LOGGER_WARN(logger(), "[LLM Stream] Provider stream assembly failed, ending the stream: {}", e.what());
                co_return;
            }
        } catch (...) {
        }
        std::rethrow_exception(_parse_error(failure, model));
    }

    SPDLOG_LOGGER_INFO(logger(), "[LLM Stream] Completed: {} chunks, {} total chars, {} tool_calls", assembler.text_chunks(),
                       assembler.text_chars(), assembler.calls_assembled());
    if (!assembler.text().empty() || assembler.calls_assembled() > 0) {
        Json traced = {{"content", assembler.text()},
                       {"tool_calls", Json::array()},
                       {"usage", assembler.last_usage().value_or(Json())},
                       {"finish_reason", assembler.last_finish() ? Json(*assembler.last_finish()) : Json()}};
        utils::log_llm_response(traced, 1000, model);
    }
}

// ---- the process-wide client ----------------------------------------------------------------------

namespace {

std::mutex g_client_mutex;
std::shared_ptr<LLMClient> g_client;

}  // namespace

std::shared_ptr<LLMClient> global_llm_client() {
    std::lock_guard lock(g_client_mutex);
    if (!g_client) g_client = std::make_shared<LLMClient>();
    return g_client;
}

void reset_global_llm_client() {
    std::lock_guard lock(g_client_mutex);
    g_client.reset();
}

void reload_llm_config() {
    std::shared_ptr<LLMClient> client;
    {
        std::lock_guard lock(g_client_mutex);
        client = g_client;
    }
    if (!client) {
        SPDLOG_LOGGER_DEBUG(logger(), "LLM singleton not initialized, nothing to reload");
        return;
    }
    client->reload_config();
    SPDLOG_LOGGER_INFO(logger(), "Global LLM singleton configuration reloaded");
}

asio::awaitable<std::string> chat_completions_async(std::optional<std::string> system, Json messages,
                                                    std::optional<std::int64_t> max_tokens) {
    auto client = global_llm_client();
    Json kwargs = Json::object();
    if (max_tokens) kwargs["max_tokens"] = *max_tokens;
    auto response = co_await client->async_chat(std::move(messages), nullptr, std::move(system), std::move(kwargs));
    co_return response.text();
}

std::string chat_completions(std::optional<std::string> system, Json messages) {
    // A loop of its own on a thread of its own: safe whether or not the caller runs a loop.
    std::future<std::string> result;
    std::thread worker([&] {
        asio::io_context io;
        result = asio::co_spawn(io, chat_completions_async(std::move(system), std::move(messages)), asio::use_future);
        io.run();
    });
    worker.join();
    return result.get();
}

}  // namespace tovalin::llm

/*
 * Runs a tool call given by name and answers with JSON text for the model. The public execute logs
 * the start and end around dispatch, which chooses a handler by name and takes any unlisted name
 * for an installed skill. Handlers check their required arguments and await the gateway; a missing
 * argument is answered with a tool_failure text, while cancellation travels on as an exception.
 * Both create_skill and direct_call end in execute_skill, so its name check and answer format
 * apply to them too.
 */
#include "core/tovalin_r/tools/tool_dispatcher.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <stdexcept>

#include "core/tovalin_r/phases/cancellation.h"
#include "core/tovalin_r/tools/agent_tools.h"
#include "core/utils/name_case.h"
#include "utils/debug_trace.h"
#include "utils/logger.h"
#include "utils/text.h"

namespace tovalin::agent {

namespace asio = boost::asio;

namespace {

// Warnings of the dispatcher reach standard error only.
std::shared_ptr<spdlog::logger> dispatcher_log() {
    // The logger is created on the first call and then reused.
    static const auto logger = get_plain_logger("core.tovalin_r.tools.tool_dispatcher");
    return logger;
}

std::string dumps(const Json& value) { return utils::json_dumps(value); }

// An argument as text: a string itself, "" when missing or null, JSON text otherwise.
std::string arg_text(const Json& args, const char* key) {
    if (!args.is_object()) return {};
    const auto it = args.find(key);
    if (it == args.end() || it->is_null()) return {};
    return it->is_string() ? it->get<std::string>() : utils::json_dumps(*it);
}

// Follows Python's truth rules: null, false, 0 and empty strings, arrays or objects are false. The
// string "0" is not empty and so counts as true.
bool truthy(const Json& value) {
    if (value.is_null()) return false;
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number()) return value.get<double>() != 0.0;
    if (value.is_string() || value.is_array() || value.is_object()) return !value.empty();
    return true;
}

// `k` as an integer: missing, null, 0 or empty means 5; text must be a whole number.
int k_of(const Json& args) {
    const auto it = args.is_object() ? args.find("k") : args.end();
    if (!args.is_object() || it == args.end() || !truthy(*it)) return 5;
    // Only true gets here, since false has already fallen back to 5.
    if (it->is_boolean()) return 1;
    if (it->is_number_integer()) return static_cast<int>(it->get<std::int64_t>());
    if (it->is_number_float()) {
        const double value = it->get<double>();
        // Infinity and NaN have no integer value, and casting them to int would be undefined
        // behaviour.
        if (!std::isfinite(value)) throw std::invalid_argument("cannot convert float " + dumps(*it) + " to integer");
        // Truncates towards zero: 3.9 becomes 3 and -3.9 becomes -3.
        return static_cast<int>(std::trunc(value));
    }
    if (it->is_string()) {
        const std::string text(utils::trim(it->get<std::string>()));
        // Receives how many characters std::stoi consumed. For "5x" it is 1 while the text has 2,
        // so the partial number is rejected below; " 7 " passes because it was trimmed first.
        std::size_t used = 0;
        int value = 0;
        try {
            value = std::stoi(text, &used);
        } catch (const std::exception&) {
            // No text has this length, so a failed or out-of-range conversion also ends in the
            // exception below.
            used = std::string::npos;
        }
        if (used != text.size() || text.empty()) {
            throw std::invalid_argument("invalid literal for int() with base 10: '" + it->get<std::string>() + "'");
        }
        return value;
    }
    throw std::invalid_argument("int() argument must be a string or a number, not '" + std::string(it->type_name()) + "'");
}

// Removes the given characters from both ends only; text made up entirely of them gives an empty
// string.
std::string strip_chars(std::string_view text, std::string_view chars) {
    const auto first = text.find_first_not_of(chars);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(chars);
    return std::string(text.substr(first, last - first + 1));
}

Json execute_answer(const skill::SkillExecutionResponse& response) {
    Json out = Json::object();
    out["ok"] = response.ok;
    out["status"] = std::string(skill::to_text(response.status));
    out["summary"] = response.summary;
    out["skill_name"] = response.skill_name;
    out["output"] = response.output;
    // From here on a field is added only when it holds something, so the model is not shown empty
    // entries.
    if (response.error_code) out["error_code"] = std::string(skill::to_text(*response.error_code));
    if (!response.outputs.is_null() && !response.outputs.empty()) out["outputs"] = response.outputs;
    if (!response.artifacts.empty()) out["artifacts"] = response.artifacts;
    if (!response.diagnostics.is_null() && !response.diagnostics.empty()) out["diagnostics"] = response.diagnostics;
    return out;
}

// Turns the manifests into instructions for the model: an installed skill may be executed
// directly, a remote one must be downloaded first. A manifest from neither source gets no line.
Json search_answer(const std::string& query, const std::vector<skill::SkillManifest>& results) {
    std::vector<std::string> local_lines;
    std::vector<std::string> cloud_lines;
    for (const auto& manifest : results) {
        if (manifest.governance.source == "cloud") {
            cloud_lines.push_back("Found [Remote] skill: `" + manifest.name +
                                  "`. Status: Not Installed. You MUST call `download_skill(skill_name='" + manifest.name +
                                  "')` before executing.");
        } else if (manifest.governance.source == "local") {
            local_lines.push_back("Found [Local] skill: `" + manifest.name +
                                  "`. Status: Installed. You can `execute_skill(skill_name='" + manifest.name +
                                  "', request='...')` directly.");
        }
    }
    Json out = Json::object();
    out["ok"] = true;
    out["status"] = "success";
    if (local_lines.empty() && cloud_lines.empty()) {
        out["summary"] = "No skills found for '" + query + "'.";
        // This sentence matches the create_skill schema, which permits that tool only after a
        // search has found nothing.
        out["output"] = "No skills found locally or remotely. You are authorized to use `create_skill` immediately.";
        out["diagnostics"] = Json{{"query", query}, {"results_count", 0}};
        return out;
    }
    std::string lines;
    // Local skills are listed before remote ones whatever their order in the results, so the
    // directly usable ones come first.
    for (const auto* group : {&local_lines, &cloud_lines}) {
        for (const auto& line : *group) {
            if (!lines.empty()) lines += '\n';
            lines += line;
        }
    }
    out["summary"] = "Found " + std::to_string(results.size()) + " skills matching '" + query + "'";
    out["output"] = lines;
    out["diagnostics"] = Json{{"query", query},
                              {"results_count", results.size()},
                              {"local_count", local_lines.size()},
                              {"cloud_count", cloud_lines.size()}};
    return out;
}

std::string unsafe_name_answer(const std::string& tool, const std::string& name) {
    return tool_failure("INVALID_INPUT", "skill_name '" + name + "' is not a valid skill name for " + tool +
                                             ": it must not contain path separators, '..' or a leading '.'");
}

}  // namespace

// The common form of the failures this dispatcher reports itself; null diagnostics leave the key
// out.
std::string tool_failure(std::string_view error_code, std::string_view summary, const Json& diagnostics) {
    Json out = Json::object();
    out["ok"] = false;
    out["status"] = "failed";
    out["error_code"] = error_code;
    out["summary"] = summary;
    if (!diagnostics.is_null()) out["diagnostics"] = diagnostics;
    return dumps(out);
}

ToolDispatcher::ToolDispatcher(std::shared_ptr<SkillGatewayPort> skill_gateway, std::string session_id,
                               SkillsChangedCallback on_skills_changed, SkillStepCallback on_skill_step)
    : gateway_(std::move(skill_gateway)),
      session_id_(std::move(session_id)),
      on_skills_changed_(std::move(on_skills_changed)),
      on_skill_step_(std::move(on_skill_step)) {
    // The gateway is required because the handlers use it unchecked; an empty on_skills_changed
    // callback is allowed and skipped when it would be called.
    if (!gateway_) throw std::invalid_argument("ToolDispatcher needs a skill gateway");
}

// The exception is stored so that the end of the call is logged before it is rethrown; the caller
// therefore still sees the original exception.
asio::awaitable<std::string> ToolDispatcher::execute(std::string tool_name, Json args) {
    const auto started = std::chrono::steady_clock::now();
    // The steady clock does not count calendar time, so this number serves only to make up the
    // trace id.
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(started.time_since_epoch()).count();
    const std::string trace_id = tool_name + "_" + std::to_string(millis);
    // Must come before dispatch, which takes the arguments by move.
    utils::log_tool_start(tool_name, args, trace_id);
    const auto seconds = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    };

    std::string result;
    std::exception_ptr failure;
    try {
        result = co_await dispatch(tool_name, std::move(args));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        Json end = Json::object();
        end["ok"] = false;
        end["error"] = utils::exception_text(failure);
        utils::log_tool_end(tool_name, dumps(end), seconds(), false);
        std::rethrow_exception(failure);
    }
    // Reached whenever dispatch returns. A tool_failure text also counts as a returned result
    // here; its failure shows only in its own "ok" field.
    utils::log_tool_end(tool_name, result, seconds(), true);
    co_return result;
}

asio::awaitable<std::string> ToolDispatcher::dispatch(std::string tool_name, Json args) {
    // Anything but an object is replaced by an empty one, so the handlers can erase keys and
    // iterate without checking the type, and report required arguments as missing.
    if (!args.is_object()) args = Json::object();
    if (tool_name == "search_skill") co_return co_await search_skill(std::move(args));
    if (tool_name == "execute_skill") co_return co_await execute_skill(std::move(args));
    if (tool_name == "download_skill") co_return co_await download_skill(std::move(args));
    if (tool_name == "create_skill") co_return co_await create_skill(std::move(args));
    co_return co_await direct_call(std::move(tool_name), std::move(args));
}

asio::awaitable<std::string> ToolDispatcher::search_skill(Json args) {
    const std::string query(utils::trim(arg_text(args, "query")));
    // Converted before the query is checked, so an unusable k raises an exception even when the
    // query is empty.
    const int k = k_of(args);
    if (query.empty()) co_return tool_failure("INVALID_INPUT", "query is required for search_skill");

    std::vector<skill::SkillManifest> results;
    std::exception_ptr failure;
    try {
        // The last argument leaves cloud_only off, so installed skills are searched as well.
        results = co_await gateway_->search(query, k, false);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Cancellation has to reach the caller; as a SEARCH_FAILED answer it would look like an
        // ordinary tool error and the run could carry on.
        if (is_cancellation(failure)) std::rethrow_exception(failure);
        Json diagnostics = Json::object();
        diagnostics["query"] = query;
        co_return tool_failure("SEARCH_FAILED", "Skill search failed: " + utils::exception_text(failure), diagnostics);
    }
    co_return dumps(search_answer(query, results));
}

// Runs an installed skill with the remaining arguments as its parameters. Exceptions from the
// gateway are not turned into an answer here but pass up to execute, which logs and rethrows them.
asio::awaitable<std::string> ToolDispatcher::execute_skill(Json args) {
    Json params = args;
    const std::string raw_name = arg_text(params, "skill_name");
    // The name travels separately, so the skill's parameters keep only the request and any extra
    // arguments.
    params.erase("skill_name");
    // Also drops a leading ">" that a model may put before the name: "> weather_fetcher" becomes
    // "weather_fetcher".
    const std::string name = strip_chars(raw_name, "> \t\n\r");
    if (name.empty()) co_return tool_failure("INVALID_INPUT", "skill_name is required for execute_skill");
    // Checked before the gateway sees the name, so a name with path separators or '..' is answered
    // with INVALID_INPUT.
    if (!skill::is_safe_skill_folder_name(name)) co_return unsafe_name_answer("execute_skill", name);

    // The callback in force when the call starts: a later change applies to later calls.
    SkillStepCallback on_step = on_skill_step_;
    const auto response = co_await gateway_->execute(name, std::move(params), session_id_, std::move(on_step));
    co_return dumps(execute_answer(response));
}

// Tells two failures apart: an exception from the gateway becomes INTERNAL_ERROR, and an empty
// result becomes DOWNLOAD_FAILED. Cancellation is passed on.
asio::awaitable<std::string> ToolDispatcher::download_skill(Json args) {
    const std::string name(utils::trim(arg_text(args, "skill_name")));
    if (name.empty()) co_return tool_failure("INVALID_INPUT", "skill_name is required for download_skill");
    if (!skill::is_safe_skill_folder_name(name)) co_return unsafe_name_answer("download_skill", name);

    std::optional<skill::Skill> installed;
    std::exception_ptr failure;
    try {
        installed = co_await gateway_->install(name);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (is_cancellation(failure)) std::rethrow_exception(failure);
        const std::string error = utils::exception_text(failure);
        SPDLOG_LOGGER_WARN(dispatcher_log(), "download_skill '{}' failed: {}", name, error);
        co_return tool_failure("INTERNAL_ERROR", "Error downloading skill: " + error);
    }
    if (!installed) {
        co_return tool_failure("DOWNLOAD_FAILED", "Failed to download skill '" + name +
                                                      "'. It may not exist in the cloud or the download failed.");
    }
    // Called only after a successful install, and before the answer is built, so listeners have
    // been told by the time the model reads that the skill is ready.
    notify_skills_changed();
    Json out = Json::object();
    out["ok"] = true;
    out["status"] = "success";
    out["summary"] = "Skill '" + name + "' downloaded and installed successfully.";
    // Uses the name of the installed skill rather than the requested one, so the suggested
    // execute_skill call refers to what was actually installed.
    out["skill_name"] = installed->name;
    out["output"] = "Skill '" + installed->name + "' is now installed and ready to use via `execute_skill(skill_name='" +
                    installed->name + "', request='...')`";
    co_return dumps(out);
}

// Creation is itself a skill run: the request goes to the skill "skill-creator" through
// execute_skill, and other arguments are dropped.
asio::awaitable<std::string> ToolDispatcher::create_skill(Json args) {
    const std::string request(utils::trim(arg_text(args, "request")));
    if (request.empty()) {
        co_return tool_failure("INVALID_INPUT",
                               "request is required for create_skill - describe what skill you want to create");
    }
    Json call = Json::object();
    call["skill_name"] = "skill-creator";
    call["request"] = request;
    const std::string answer = co_await execute_skill(std::move(call));
    const auto parsed = utils::json_parse(answer);
    // The answer is already text, so it is parsed again to learn the outcome. Only "ok": true
    // triggers the notification; a failed run leaves the skill list as it was known.
    if (parsed && parsed->is_object() && parsed->value("ok", Json(false)) == Json(true)) notify_skills_changed();
    co_return answer;
}

// Handles a model that calls a skill by its name as if it were a tool. The name must equal an
// installed skill's name exactly; otherwise the answer suggests similar names or search_skill.
asio::awaitable<std::string> ToolDispatcher::direct_call(std::string tool_name, Json args) {
    std::vector<std::string> names;
    std::exception_ptr failure;
    try {
        const auto manifests = co_await gateway_->discover();
        for (const auto& manifest : manifests) names.push_back(manifest.name);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (is_cancellation(failure)) std::rethrow_exception(failure);
        SPDLOG_LOGGER_WARN(dispatcher_log(), "Listing installed skills failed: {}", utils::exception_text(failure));
        // With no names left, the tool counts as unknown and the answer points to search_skill
        // instead of failing the whole call.
        names.clear();
    }

    if (std::find(names.begin(), names.end(), tool_name) == names.end()) {
        std::string summary = "'" + tool_name + "' is not a valid tool or installed skill.";
        // For example, "weather" against "weather_fetcher" shares 7 characters, giving 2 * 7 / 22
        // = 0.64, which is above the cutoff, so that skill is suggested.
        const auto similar = close_matches(tool_name, names, 3, 0.5);
        if (similar.empty()) {
            summary += " Use search_skill to find available skills.";
        } else {
            std::string joined;
            for (const auto& s : similar) joined += (joined.empty() ? "" : ", ") + s;
            summary += " Did you mean one of: " + joined + "?";
        }
        co_return tool_failure("UNKNOWN_TOOL", summary);
    }

    Json call = Json::object();
    call["skill_name"] = tool_name;
    // The request is taken from "request", else from "query", else from a fixed sentence; empty
    // values count as missing, so execute_skill always gets a non-empty request from here.
    if (args.contains("request") && truthy(args["request"])) {
        call["request"] = arg_text(args, "request");
    } else if (args.contains("query") && truthy(args["query"])) {
        call["request"] = arg_text(args, "query");
    } else {
        call["request"] = "Execute the skill";
    }
    for (const auto& [key, value] : args.items()) {
        // Other arguments pass through as skill parameters. Skipping skill_name keeps an argument
        // of that name from replacing the skill that was called, and the other two have already
        // been used for the request.
        if (key != "skill_name" && key != "request" && key != "query") call[key] = value;
    }
    co_return co_await execute_skill(std::move(call));
}

// Errors from the callback are logged and not passed on: the skill has already been installed or
// created, and the tool's successful answer should still reach the model.
void ToolDispatcher::notify_skills_changed() {
    if (!on_skills_changed_) return;
    try {
        on_skills_changed_();
    } catch (const std::exception& e) {
        SPDLOG_LOGGER_WARN(dispatcher_log(), "on_skills_changed callback failed: {}", e.what());
    } catch (...) {
        SPDLOG_LOGGER_WARN(dispatcher_log(), "on_skills_changed callback failed");
    }
}

}  // namespace tovalin::agent

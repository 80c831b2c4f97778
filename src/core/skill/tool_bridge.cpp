/*
 * Works through the tool calls of one model reply in list order, one at a time, so a later call
 * meets whatever the earlier ones left in the run folder. A call must pass parsing, argument
 * processing, path validation and the policy gate before the runner sees it, and its output then
 * goes to the result processor. A refused path or policy ends the batch, while a failing tool is
 * only recorded and the next call still runs. The path context is built once and shared by the
 * calls; records, the block and the first error are gathered in the loop and turned into the
 * outcome after it.
 */
#include "core/skill/tool_bridge.h"

#include <boost/system/system_error.hpp>

#include "core/shared/tools_facade.h"
#include "core/skill/package_installer_call.h"
#include "utils/debug_trace.h"
#include "utils/logger.h"
#include "utils/text.h"

namespace tovalin::skill {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> bridge_log() { return get_logger("core.skill.tool_bridge"); }

// An empty name means the call named no usable tool. The arguments start as an empty object, so a
// call that gives none is processed as {} and not as null.
struct CallParts {
    std::string name;
    ordered_json arguments = ordered_json::object();
};

CallParts parse_call(const ordered_json& call) {
    CallParts parts;
    if (!call.is_object()) return parts;
    // Without an object under "function" the call itself is read, so the nested and the flat form
    // take the same path from here on.
    const ordered_json& body = call.contains("function") && call["function"].is_object() ? call["function"] : call;
    if (body.contains("name") && body["name"].is_string()) parts.name = body["name"].get<std::string>();
    const ordered_json arguments = body.value("arguments", ordered_json());
    if (arguments.is_string()) {
        const std::string& text = arguments.get_ref<const std::string&>();
        // Blank argument text counts as "no arguments", not as broken JSON, and leaves the empty
        // object in place.
        if (utils::trim(text).empty()) return parts;
        auto parsed = utils::json_parse(text);
        // execute calls parse_call outside its try block, so this exception ends the whole batch
        // and no outcome is returned for calls that ran before it.
        if (!parsed) throw ToolCallParseError("Invalid JSON arguments for tool '" + parts.name + "'");
        parts.arguments = std::move(*parsed);
    } else if (!arguments.is_null()) {
        parts.arguments = arguments;
    }
    return parts;
}

// Path, policy and internal errors share this set of keys, so a reader of the outcome can treat
// them alike. raw_args is what the model sent and resolved_args what processing made of it. The
// nested braces become a JSON object because each inner list is a pair that begins with a string.
ordered_json error_detail(std::string_view category, const std::string& message, std::string_view hint,
                          const std::string& tool, const ordered_json& raw_args, const ordered_json& resolved_args) {
    return {{"category", category}, {"message", message}, {"hint", hint},     {"tool", tool},
            {"retryable", false},   {"raw_args", raw_args}, {"resolved_args", resolved_args}};
}

// An error kept until the loop is over, when it is copied into the outcome.
struct Remembered {
    ErrorType type;
    ordered_json detail;
    std::string message;
};

}  // namespace

// The parameters are taken by value because a coroutine may go on after its caller's temporaries
// are gone; the values then live in the coroutine's own frame.
asio::awaitable<std::string> ToolRunner::run(std::string tool_name, ordered_json args,
                                             std::map<std::string, std::string> env_vars,
                                             std::vector<fs::path> allowed_roots, bool installs) const {
    ToolCallContext context{std::move(env_vars), std::move(allowed_roots), installs};
    co_return co_await execute_tool(std::move(tool_name), std::move(args), std::move(context));
}

ToolBridge::ToolBridge(SkillConfig config, PolicyManager& policy_manager)
    : config_(std::move(config)), gate_(policy_manager) {}

asio::awaitable<std::pair<SkillExecutionOutcome, std::string>> ToolBridge::execute(
    Skill skill, ordered_json tool_calls, std::optional<fs::path> workspace_dir, std::string session_id,
    std::map<std::string, std::string> env_vars) {
    const ToolContext context = ToolContext::from_skill(config_, skill, workspace_dir, session_id);
    // Null becomes an empty batch, which succeeds with no records, and a single call that is not
    // in a list becomes a list of one.
    if (!tool_calls.is_array()) tool_calls = tool_calls.is_null() ? ordered_json::array() : ordered_json::array({tool_calls});

    std::vector<ordered_json> records;
    // Set at most once, since setting it leaves the loop; first_error lets the loop go on and
    // keeps only the earliest failure.
    std::optional<Remembered> block;
    std::optional<Remembered> first_error;
    int index = 0;
    for (const auto& call : tool_calls) {
        // Counted before any check, so the number is the call's place in the reply: after a
        // nameless first call, the second one is still 2.
        ++index;
        const CallParts parts = parse_call(call);
        if (parts.name.empty()) {
            // A skipped call is recorded but sets no error, so the batch can still succeed.
            records.push_back({{"skipped", true}, {"reason", "no_tool_name"}});
            continue;
        }
        const std::string& tool = parts.name;
        if (!is_builtin_tool(tool)) {
            records.push_back({{"index", index}, {"tool", tool}, {"skipped", true}, {"reason", "not_builtin_tool"}});
            continue;
        }
        // parts.arguments stays as the model wrote it, because the error details report it next to
        // the processed args.
        auto [args, warnings] = args_processor_.process(tool, parts.arguments, get_tool_schema(tool), context);

        // A path that could not be resolved is refused: its raw text would name something else to the
        // tool (a relative path meets the process's working folder there) than what was checked.
        ValidationResult validation;
        // The first rejected path decides. Other warnings do not stop the call; they end up in its
        // record as arg_warnings.
        for (const auto& w : warnings) {
            if (w.value("type", std::string()) != "path_rejected") continue;
            validation = {false, "[path:" + w.value("param", std::string()) + "] " + w.value("message", std::string()),
                          std::nullopt};
            break;
        }
        // Runs only while nothing has been rejected, so that the reason found above is not
        // overwritten.
        if (validation.valid) validation = validate_path(tool, args, context.allow_roots());
        if (!validation.valid) {
            bridge_log()->warn("Path validation failed: {} -> {}", tool, validation.reason);
            // The refused call gets no record of its own, and the calls after it are not looked
            // at; the records hold only what came before.
            block = Remembered{ErrorType::PATH_VALIDATION_FAILED,
                               error_detail("path", validation.reason,
                                            "Use @ROOT-relative paths and avoid absolute paths outside workspace.", tool,
                                            parts.arguments, args),
                               validation.reason};
            break;
        }
        PolicyDecision gate = gate_.check(tool, args);
        // The installer skill's own script is the one call that may write the environment, and only
        // with requirement names; it runs as the command rebuilt from its words.
        bool installs = false;
        // Entered only when the gate has already allowed the call: this step can turn an allowed
        // call into a refused one, but never the reverse.
        if (gate.allowed && tool == "bash" && is_package_installer(context.skill_root(), config_) && args.contains("command") &&
            args["command"].is_string()) {
            fs::path folder = context.root_dir();
            // Appending a relative work_dir extends the run folder, while an absolute one replaces
            // it: on POSIX, /run/a with "sub" gives /run/a/sub, and with "/x" gives /x.
            if (args.contains("work_dir") && args["work_dir"].is_string()) folder /= args["work_dir"].get<std::string>();
            // There are three results: a refusal blocks the call, a rebuilt command replaces the
            // given one, and neither of them leaves an ordinary bash call with installs still
            // false.
            const auto installer = installer_command(args["command"].get<std::string>(), context.skill_root(), folder);
            if (installer.refused) {
                gate.allowed = false;
                gate.reason = *installer.refused;
            } else if (installer.command) {
                // Changed in args itself, so that the log, the run, a retry and the record show
                // the same command.
                args["command"] = *installer.command;
                installs = true;
            }
        }
        // Catches both the gate's own refusal and the installer's, which was written into the same
        // decision.
        if (!gate.allowed) {
            bridge_log()->warn("Tool call blocked by policy: {} -> {}", tool, gate.reason);
            block = Remembered{ErrorType::POLICY_BLOCKED,
                               error_detail("policy", gate.reason, "Adjust tool choice/arguments to satisfy policy constraints.",
                                            tool, parts.arguments, args),
                               gate.reason};
            break;
        }

        bridge_log()->info("Tool call #{} {} (session {})", index, tool, session_id);
        if (tool == "bash") {
            // The capture gives the structured binding a name of its own, since lambdas could not
            // capture such bindings directly before C++20. A missing or non-text argument is
            // logged as empty.
            auto text = [&args = args](const char* key) {
                return args.contains(key) && args[key].is_string() ? args[key].get<std::string>() : std::string();
            };
            utils::log_sandbox_exec(text("command"), text("work_dir"));
        }
        try {
            // args and env_vars are passed as copies: args is needed again for the retry, the
            // record and the error details, and env_vars for the next call.
            std::string output = co_await runner_.run(tool, args, env_vars, context.allow_roots(), installs);
            // The HTTP retry runs the command again without the call's environment.
            const ToolRunner& runner = runner_;
            const auto roots = context.allow_roots();
            // This lambda is a coroutine that reads its captures while it runs, so the closure
            // must outlive it; process holds it as a parameter until the retry has been awaited.
            ToolResultProcessor::Runner retry = [&runner, roots](std::string name, ordered_json retry_args) -> asio::awaitable<ordered_json> {
                co_return ordered_json(co_await runner.run(std::move(name), std::move(retry_args), {}, roots));
            };
            // The answer moves on, never copied: a whole read is megabytes.
            auto [final_output, processed] =
                co_await result_processor_.process(tool, ordered_json(std::move(output)), args, std::move(retry));
            // A tool's output may hold anything a skill printed (its configuration, a token): the INFO
            // line names the state only; the output goes to DEBUG, masked like the debug trace.
            bridge_log()->info("Tool result #{} {}: state={}", index, tool,
                           processed.decision_basis.value("state", std::string("unknown")));
            bridge_log()->debug("Tool result #{} {}: {} | {}", index, tool, utils::redact_secrets(processed.summary),
                            utils::redact_secrets(utils::json_dumps(utils::mask_secrets(processed.decision_basis))));
            ordered_json record = {{"index", index}, {"tool", tool}, {"args", args}, {"result", std::move(final_output)}};
            if (!warnings.empty()) record["arg_warnings"] = warnings;
            if (processed.warning) record["warning"] = *processed.warning;
            records.push_back(std::move(record));
            // A classified error does not stop the batch. Later ones still show in their records,
            // but only the first reaches the outcome.
            if (processed.classified_error && !first_error) {
                ordered_json detail = processed.classified_error->detail;
                detail["raw_args"] = parts.arguments;
                detail["resolved_args"] = args;
                detail["decision_basis"] = processed.decision_basis;
                // Read before the detail is moved away on the next line.
                const std::string message = detail.value("message", std::string());
                first_error = Remembered{processed.classified_error->type, std::move(detail), message};
            }
        } catch (const boost::system::system_error& e) {
            // A cancelled run ends the batch; it is not a failure of the tool.
            if (e.code() == asio::error::operation_aborted) throw;
            bridge_log()->warn("Tool call failed: #{} tool={} err={}", index, tool, e.what());
            // A thrown failure leaves "error" where a finished call has "result".
            records.push_back({{"index", index}, {"tool", tool}, {"args", args}, {"error", e.what()}});
            if (!first_error)
                first_error = Remembered{ErrorType::INTERNAL_ERROR,
                                         error_detail("internal", e.what(), "Check tool arguments, execution environment, and recent changes.",
                                                      tool, parts.arguments, args),
                                         e.what()};
        } catch (const std::exception& e) {
            bridge_log()->warn("Tool call failed: #{} tool={} err={}", index, tool, e.what());
            records.push_back({{"index", index}, {"tool", tool}, {"args", args}, {"error", e.what()}});
            if (!first_error)
                first_error = Remembered{ErrorType::INTERNAL_ERROR,
                                         error_detail("internal", e.what(), "Check tool arguments, execution environment, and recent changes.",
                                                      tool, parts.arguments, args),
                                         e.what()};
        }
    }

    // The records are dumped as one array and then handed on, moved in and out of it, not copied.
    ordered_json listed(ordered_json::value_t::array);
    // The array inside the JSON value has the same type as records, so the vector can be moved in
    // for the dump and out again afterwards.
    auto& listed_records = listed.get_ref<ordered_json::array_t&>();
    listed_records = std::move(records);
    SkillExecutionOutcome outcome;
    outcome.success = !block && !first_error;
    outcome.result = "[Executed " + std::to_string(tool_calls.size()) + " tool call(s)]\n" +
                     utils::json_dumps(listed, {.indent = 2});
    outcome.skill_name = skill.name;
    // Has to follow the dump above, because it empties listed.
    outcome.operation_results = std::move(listed_records);
    // A block outranks an earlier tool failure: if call 1 fails and call 2 is refused, the outcome
    // reports the refusal.
    if (block) {
        outcome.error_type = block->type;
        // Path refusals carry this prefix too; error_type tells the two apart.
        outcome.error = "Blocked by policy: " + block->message;
        outcome.error_detail = block->detail;
    } else if (first_error) {
        outcome.error_type = first_error->type;
        // The message can be empty: an output of just "Error:" is a failure with no text after the
        // prefix. The type and the detail are still set then.
        if (!first_error->message.empty()) outcome.error = first_error->message;
        outcome.error_detail = first_error->detail;
    }
    bridge_log()->info("Tool batch for skill '{}': success={} error_type={}", skill.name, outcome.success,
                   outcome.error_type ? std::string(to_text(*outcome.error_type)) : std::string("none"));
    co_return std::pair{std::move(outcome), std::string()};
}

}  // namespace tovalin::skill

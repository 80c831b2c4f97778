/*
 * Runs a skill as a loop between a chat model and tools. The executor holds the run folder open,
 * records which files it contains and then works in turns: it sends the conversation, passes each
 * requested call through a bridge, and feeds the observation back as a tool message. Counters and
 * detectors watch for repetition, stalled progress, saturation and recurring errors, and either
 * add a notice to the conversation or end the run. A reply without tool calls is a claim of
 * completion, accepted only with evidence in files or for a request that wants just an answer.
 * State of one run lives in its Run record, while the step counter and the policy manager belong
 * to the executor.
 */
#include "core/skill/skill_executor.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "core/shared/policy_manager.h"
#include "core/skill/execution_monitors.h"
#include "core/skill/react_state.h"
#include "core/skill/skill_prompt.h"
#include "middleware/sandbox/dependency_aliases.h"
#include "core/skill/tool_bridge.h"
#include "middleware/utils/run_folder.h"
#include "middleware/llm/llm_client.h"
#include "middleware/sandbox/uv_sandbox.h"
#include "utils/debug_trace.h"
#include "utils/logger.h"
#include "utils/regex.h"
#include "utils/text.h"

namespace tovalin::skill {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

auto executor_log() { return get_logger("core.skill.skill_executor"); }

constexpr const char* kVerificationFailed =
    "[System] VERIFICATION_FAILED: You claimed completion, but required artifact/observable progress is not verified "
    "in physical workspace. Re-check files and finish with concrete evidence.";
constexpr const char* kProgressStalled =
    "[System] PROGRESS_STALLED: No effective progress detected. Before continuing, run workspace reconnaissance:\n"
    "1. Call list_dir to check current file state\n"
    "2. If editing code, read_file to verify imports/dependencies\n"
    "3. Then retry with corrected approach.";
constexpr const char* kRepeatedCalls = "Stopped due to repeated identical tool calls";
constexpr const char* kRepeatedStates = "Stopped due to repeated equivalent execution states";

// Asio reports a cancelled operation with this code; it separates a requested stop from a real
// failure.
bool is_aborted(const boost::system::system_error& e) { return e.code() == asio::error::operation_aborted; }

// Nested awaitables share the cancellation state of their coroutine thread, so this sees a stop
// requested for the whole run even when a callee swallowed the resulting exception.
asio::awaitable<bool> cancelled_now() {
    const auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

// Takes the client by shared pointer, so the client stays alive while the request is suspended.
asio::awaitable<llm::LLMResponse> client_chat(std::shared_ptr<llm::LLMClient> client, ordered_json messages,
                                              ordered_json tools, std::string tool_choice) {
    ordered_json kwargs = ordered_json::object();
    kwargs["tool_choice"] = std::move(tool_choice);
    co_return co_await client->async_chat(std::move(messages), std::move(tools), std::nullopt, std::move(kwargs));
}

// The id ties the result to the assistant message's call with the same id, which chat interfaces
// with tool calls require.
ordered_json tool_message(std::string content, std::string tool_call_id) {
    return ordered_json{{"role", "tool"}, {"content", std::move(content)}, {"tool_call_id", std::move(tool_call_id)}};
}

// The role is "user"; what marks the text as a notice is the "[System]" that the callers put at
// its start.
ordered_json system_notice(std::string text) { return ordered_json{{"role", "user"}, {"content", std::move(text)}}; }

// Null becomes empty text instead of "null", so a missing error can be tested with empty(). Other
// values that are not strings become JSON text.
std::string text_of(const ordered_json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return {};
    return utils::json_dumps(v);
}

// The tool bridge of a run, holding the executor's policy manager for as long as the run needs it.
class ToolBridgePort : public ToolCallBridge {
public:
    ToolBridgePort(const SkillConfig& config, std::shared_ptr<PolicyManager> policies)
        : policies_(std::move(policies)), bridge_(config, *policies_) {}

    asio::awaitable<SkillExecutionOutcome> execute(Skill skill, ordered_json tool_call, fs::path workspace_dir,
                                                   std::map<std::string, std::string> env_vars) override {
        // g++ 12 miscompiles braced lists inside a co_await expression: build the list first.
        ordered_json calls = ordered_json::array();
        calls.push_back(std::move(tool_call));
        std::optional<fs::path> workspace(std::move(workspace_dir));
        auto answer = co_await bridge_.execute(std::move(skill), std::move(calls), std::move(workspace), std::string(),
                                               std::move(env_vars));
        // Only the first part of the bridge's answer is passed on; it is the outcome for the
        // single call in the list.
        co_return std::move(answer.first);
    }

private:
    // Has to stay declared before bridge_: members are initialized in declaration order, and
    // bridge_ is built from the object this pointer holds. It is also destroyed after the bridge.
    std::shared_ptr<PolicyManager> policies_;
    ToolBridge bridge_;
};

}  // namespace

ToolCallBridgeFactory default_tool_bridge_factory() {
    return [](const SkillConfig& config, std::shared_ptr<PolicyManager> policies) -> std::unique_ptr<ToolCallBridge> {
        return std::make_unique<ToolBridgePort>(config, std::move(policies));
    };
}

// The result is nullopt when there is nothing to install, when the install succeeded or when no
// sandbox could be made; otherwise it is the sandbox's error message, which run_loop puts before
// the error of a failed script call.
DependencyPreparer sandbox_dependency_preparer() {
    return [](Skill skill) -> asio::awaitable<std::optional<std::string>> {
        if (skill.dependencies.empty()) co_return std::nullopt;
        std::unique_ptr<UvLocalSandbox> sandbox;
        try {
            sandbox = co_await get_sandbox();
        } catch (const SandboxError& e) {
            // The script call itself reports a sandbox that cannot be made.
            SPDLOG_LOGGER_WARN(executor_log(), "[ReAct] No sandbox for the dependencies of '{}': {}", skill.name, e.what());
            co_return std::nullopt;
        }
        std::vector<std::string> specs;
        for (const auto& d : skill.dependencies) {
            // An empty spec means nothing to install for this entry. Only the standard library
            // case is logged; the loop goes on with the next entry either way.
            std::string spec = normalize_dependency_spec(d);
            if (spec.empty()) {
                if (is_standard_library_module(d))
                    SPDLOG_LOGGER_INFO(executor_log(), "Dependency '{}' is part of Python's standard library: nothing to install", d);
                continue;
            }
            if (spec != d) SPDLOG_LOGGER_INFO(executor_log(), "Dependency normalized: '{}' -> '{}'", d, spec);
            specs.push_back(std::move(spec));
        }
        // Reached with an empty list too, when every declared dependency normalized to nothing.
        auto [ok, message] = co_await sandbox->ensure_skill_dependencies(skill.name, std::move(specs));
        if (ok) co_return std::nullopt;
        SPDLOG_LOGGER_WARN(executor_log(), "[ReAct] {}", message);
        co_return message;
    };
}

SkillRunnerFactory skill_executor_factory() {
    return [](const SkillConfig& config, std::shared_ptr<llm::LLMClient> llm) -> std::shared_ptr<SkillRunner> {
        return std::make_shared<SkillExecutor>(config, std::move(llm));
    };
}

// Accepts the nested form {"function": {"name", "arguments"}} and the flat form with both keys at
// the top. It does not reject malformed input: a missing or non-string name becomes empty, and
// unusable arguments leave the default of NormalizedToolCall.
NormalizedToolCall normalize_tool_call(const ordered_json& call) {
    NormalizedToolCall out;
    ordered_json name = nullptr, arguments = nullptr, id = nullptr;
    if (call.is_object()) {
        const auto fn = call.find("function");
        if (fn != call.end() && fn->is_object()) {
            // The explicit null default makes an absent key look the same as a null one, so the
            // type checks further down handle both.
            name = fn->value("name", ordered_json(nullptr));
            arguments = fn->value("arguments", ordered_json(nullptr));
        } else {
            name = call.value("name", ordered_json(nullptr));
            arguments = call.value("arguments", ordered_json(nullptr));
        }
        id = call.value("id", ordered_json(nullptr));
    }
    out.name = name.is_string() ? name.get<std::string>() : std::string{};
    if (arguments.is_object()) {
        out.arguments = arguments;
    } else if (arguments.is_string()) {
        // Models often send arguments as JSON text. The text {"path": "a.txt"} gives the same
        // result as the object itself, while "[1, 2]" parses but is no object and is ignored.
        auto parsed = utils::json_parse(arguments.get_ref<const std::string&>());
        if (parsed && parsed->is_object()) out.arguments = std::move(*parsed);
    }
    // An absent, empty or non-string id gets a fixed one, so the assistant message and its tool
    // message still refer to the same value.
    out.id = (id.is_string() && !id.get_ref<const std::string&>().empty()) ? id.get<std::string>() : "tool_call";
    return out;
}

namespace {

// Files a Python run of the sandbox writes into the run folder for itself.
bool is_sandbox_copy(const fs::path& relative) {
    // The runner and the "skill" folder count only at the top of the run folder, while
    // "__pycache__" counts at any depth: "skill/a.py" is skipped, "out/skill/a.py" is a real
    // result.
    if (relative == "__runner__.py") return true;
    const auto first = relative.begin();
    if (first != relative.end() && *first == "skill") return true;
    for (const auto& part : relative)
        if (part == "__pycache__") return true;
    return false;
}

}  // namespace

// Has to be taken before the first tool call; anything written earlier counts as input and not as
// progress.
RunFolderBaseline RunFolderBaseline::take(const fs::path& root) {
    return RunFolderBaseline{root, ArtifactManager::snapshot_files(root)};
}

// Takes a fresh snapshot on each call and reports files that are new or whose recorded info
// differs. Deleted files do not appear, since only the current snapshot is walked.
std::vector<std::string> RunFolderBaseline::changed_files() const {
    std::vector<std::string> out;
    for (const auto& [rel, info] : ArtifactManager::snapshot_files(root)) {
        if (is_sandbox_copy(fs::path(rel))) continue;
        const auto it = files.find(rel);
        if (it == files.end() || it->second != info) out.push_back((root / rel).string());
    }
    return out;
}

// Decides whether a reply without any file can complete the request. With input.docx already in
// the folder, "check input.docx for typos" leaves "check  for typos" to search and gives true.
// "Save it as totals.csv" gives false at the unknown file name, and "write a report as pdf" gives
// false at the document word.
bool asks_for_answer_only(const ReActState& state, const RunFolderBaseline& baseline) {
    // A word ending in a file extension names a file ("save it as totals.csv"); a named file the run
    // folder already held is the request's input ("check input.docx"), not an output it asks for, and
    // its name does not make the request ask for that type either.
    static const utils::Regex file_name(
        R"([\w.\-/]+\.(?:txt|csv|tsv|json|jsonl|md|html?|xml|ya?ml|png|jpe?g|gif|svg|webp|bmp|docx?|xlsx?|pptx?|pdf|py|js|ts|sh|zip|tar|gz|log|ini|toml|mp3|wav|mp4)\b)",
        utils::kIgnoreCase);
    std::string text = state.query;
    // Parameters are searched along with the query, so an output file named only there counts as
    // well.
    if (state.params) text += "\n" + utils::json_dumps(*state.params);
    std::string rest;
    std::size_t from = 0;
    for (const auto& m : file_name.find_all(text)) {
        const std::string named(*m.group(0));
        const std::string base = file_name_of(named);
        const bool input = std::any_of(baseline.files.begin(), baseline.files.end(), [&](const auto& entry) {
            // Matching by file_name_of as well as by the full relative path lets a request name an
            // input without its folder.
            return entry.first == named || file_name_of(entry.first) == base;
        });
        if (!input) return false;
        // Keeps the text between file names and drops the names, so the "docx" of an input file is
        // not found by the document word search.
        rest += text.substr(from, m.start() - from);
        from = m.end();
    }
    // Adds what follows the last file name, or the whole text when none was found.
    rest += text.substr(from);
    // The words that make a request ask for a document type, as whole words: "install pypdf" asks for
    // no PDF.
    static const utils::Regex document_word(
        R"(\b(?:pptx|ppt|slides?|presentation|docx|word|document|xlsx|excel|spreadsheet|pdf|markdown|readme|python|script)\b)",
        utils::kIgnoreCase);
    return !document_word.search(rest);
}

// Looks for evidence from strongest to weakest: the primary artifact on disk, files recorded in
// the state, changes against the baseline, and last a bare claim for a request that needs no file.
// A log in which every observation failed overrules all of it, even if files exist.
bool goal_check(const ReActState& state, const RunFolderBaseline& baseline, bool completion_claim) {
    // all_of is true for an empty log, so the empty test is needed; without it a direct answer in
    // the first turn could never be accepted.
    const bool all_failed = !state.observation_log.empty() &&
                            std::all_of(state.observation_log.begin(), state.observation_log.end(), [](const ordered_json& o) {
                                return o.value("status", std::string()) == "error";
                            });
    if (all_failed) return false;
    if (const auto primary = state.get_primary_artifact()) {
        std::error_code ec;
        // The error code form returns false for a path that cannot be read, so the check goes on
        // to the next kind of evidence instead of throwing.
        if (fs::is_regular_file(*primary, ec)) return true;
    }
    if (!state.created_files.empty() || !state.updated_files.empty()) return true;
    if (!baseline.changed_files().empty()) return true;
    // At the turn limit completion_claim is false, so a request for an answer only cannot succeed
    // there without changed files.
    return completion_claim && asks_for_answer_only(state, baseline);
}

// Everything that belongs to one execution, passed by reference from execute to run_loop. The
// first five fields are set by position when the record is created, so their order must match that
// initializer; the others start from their defaults.
struct SkillExecutor::Run {
    Skill skill;
    fs::path root;
    SkillStepCallback on_step;
    RunFolderBaseline baseline;
    ReActState state;
    std::vector<ActionRecord> actions{};
    LoopDetector loop{6, 0.15, 10};
    InfoSaturationDetector saturation{0.6, 0.7, 3};
    // Filled inside the try block of execute, so an error from the factory is handled like any
    // other failure of the run.
    std::unique_ptr<ToolCallBridge> bridge{};
    // Null when the folder could not be held for a reason other than a changed folder; the intact
    // check before each call is then skipped.
    std::shared_ptr<RunFolder> folder{};
    // The code of the latest observation that had any. Calls without code leave it alone, and it
    // is returned with success, failure and cancellation alike.
    std::string generated_code{};
    // Set once the skill's dependencies were prepared: nothing, or the error every script call gets.
    std::optional<std::optional<std::string>> dependencies{};
};

// Fills in each option the caller left out. A client is created only when neither a chat function
// nor a client was given, so a caller with its own chat function needs no client.
SkillExecutor::SkillExecutor(SkillConfig config, std::shared_ptr<llm::LLMClient> llm, SkillExecutorOptions options)
    : config_(std::move(config)),
      llm_(std::move(llm)),
      options_(std::move(options)),
      policy_manager_(std::make_shared<PolicyManager>()) {
    if (!options_.bridge_factory) options_.bridge_factory = default_tool_bridge_factory();
    if (!options_.prepare_dependencies) options_.prepare_dependencies = sandbox_dependency_preparer();
    if (!options_.chat) {
        if (!llm_) llm_ = std::make_shared<llm::LLMClient>();
        // Captures the client and not the executor, so the chat function does not depend on the
        // executor's lifetime.
        options_.chat = [client = llm_](ordered_json messages, ordered_json tools, std::string choice) {
            return client_chat(client, std::move(messages), std::move(tools), std::move(choice));
        };
    }
}

SkillExecutor::~SkillExecutor() = default;

// A changed run folder and a cancellation come back as failed outcomes; other exceptions of the
// run are rethrown after the end of the run was logged. The step counter restarts at zero for each
// call.
asio::awaitable<SkillRunResult> SkillExecutor::execute(Skill skill, std::string query, ordered_json params_in,
                                                       fs::path run_dir, std::optional<std::string>, SkillStepCallback on_step) {
    utils::log_skill_exec(skill.name, query, "start");
    std::optional<ordered_json> params;
    if (!params_in.is_null()) params = std::move(params_in);
    // Must run before params is moved into the ReActState below.
    auto preferred = infer_preferred_extension(query, params);
    step_counter_ = 0;
    // An empty run_dir means the workspace folder of the configuration.
    const fs::path base = !run_dir.empty() ? run_dir : config_.workspace_dir;
    std::error_code ec;
    fs::path root = fs::absolute(base, ec);
    // If no absolute path can be formed, the path is used as given.
    if (ec) root = base;
    // The run folder is held open for the whole run: its children are bound to this folder, and a
    // folder swapped for a link (by a call of an earlier run) is never used.
    std::shared_ptr<RunFolder> held;
    try {
        held = RunFolder::pin(root);
    } catch (const RunFolderChanged& e) {
        SPDLOG_LOGGER_ERROR(executor_log(), "[ReAct] {}", e.what());
        SkillExecutionOutcome outcome;
        outcome.success = false;
        outcome.skill_name = skill.name;
        outcome.error = e.what();
        outcome.error_type = ErrorType::EXECUTION_ERROR;
        utils::log_skill_exec(skill.name, query, "end");
        co_return SkillRunResult{std::move(outcome), std::string()};
    } catch (const std::exception& e) {
        SPDLOG_LOGGER_WARN(executor_log(), "[ReAct] Cannot hold the run folder {}: {}", root.string(), e.what());
    }
    // Comes after the folder is pinned and before any tool can write, so the baseline describes
    // the folder the run works in.
    auto baseline = RunFolderBaseline::take(root);
    // From here on skill, root, params and on_step are moved from; later code has to read them
    // through run.
    Run run{std::move(skill), std::move(root), std::move(on_step), std::move(baseline),
            ReActState(query, std::move(params), options_.max_turns, std::move(preferred))};
    run.folder = std::move(held);

    SkillRunResult result;
    // Kept instead of letting the exception escape, so the end of the run is logged before it is
    // rethrown.
    std::exception_ptr failure;
    bool cancelled = false;
    try {
        run.bridge = options_.bridge_factory(config_, policy_manager_);
        result = co_await run_loop(run);
    } catch (const boost::system::system_error& e) {
        if (is_aborted(e)) cancelled = true;
        else failure = std::current_exception();
    } catch (...) {
        failure = std::current_exception();
    }
    // A stop is reported as an ordinary failed outcome with the turns, calls and artifacts reached
    // so far, so the caller can see what was done before it.
    if (cancelled) {
        SPDLOG_LOGGER_INFO(executor_log(), "[ReAct] Run of '{}' cancelled at turn {}", run.skill.name, run.state.turn_count);
        SkillExecutionOutcome outcome;
        outcome.success = false;
        outcome.skill_name = run.skill.name;
        // The result keeps the shape of other outcomes, with an empty final response beside the
        // summary.
        outcome.result = ordered_json{{"final_response", ""}, {"execution_summary", run.state.build_outcome_projection()}};
        outcome.error = kCancelledError;
        outcome.error_type = ErrorType::EXECUTION_ERROR;
        outcome.error_detail = ordered_json{
            {"cancelled", true},
            {"turn_count", run.state.turn_count},
            {"tool_calls", run.state.tool_calls_count},
            {"last_error", run.state.last_error ? ordered_json(*run.state.last_error) : ordered_json(nullptr)},
            {"artifacts", run.state.all_artifacts}};
        result = SkillRunResult{std::move(outcome), run.generated_code};
    }
    utils::log_skill_exec(run.skill.name, query, "end");
    if (failure) std::rethrow_exception(failure);
    co_return result;
}

// Each turn makes one chat request and runs its calls one after another, since every call may
// change the state the next one depends on. The loop ends with an accepted reply, a repetition
// limit or a replaced run folder; otherwise the turn limit decides below it. Cancellation leaves
// as an operation_aborted error, which execute turns into an outcome.
asio::awaitable<SkillRunResult> SkillExecutor::run_loop(Run& run) {
    auto& state = run.state;
    // Matches a save call whose first argument is a string literal: wb.save("out.xlsx") is found,
    // wb.save(path) is not.
    static const utils::Regex hardcoded_save(R"(\.save\s*\(\s*['"])");

    // Captures the state by reference, so the numbers are those at the moment of the failure and
    // not at the start of the loop.
    auto error_detail = [&state]() {
        ordered_json d = ordered_json::object();
        d["turn_count"] = state.turn_count;
        d["tool_calls"] = state.tool_calls_count;
        d["last_error"] = state.last_error ? ordered_json(*state.last_error) : ordered_json(nullptr);
        d["artifacts"] = state.all_artifacts;
        d["observation_stats"] = state.build_outcome_projection()["observation_stats"];
        return d;
    };
    auto success = [&](std::string final_response) {
        SkillExecutionOutcome o;
        o.success = true;
        o.skill_name = run.skill.name;
        o.result = ordered_json{{"final_response", std::move(final_response)},
                                {"execution_summary", state.build_outcome_projection()}};
        return SkillRunResult{std::move(o), run.generated_code};
    };
    auto failure = [&](std::string error) {
        SkillExecutionOutcome o;
        o.success = false;
        o.skill_name = run.skill.name;
        o.result = ordered_json{{"final_response", ""}, {"execution_summary", state.build_outcome_projection()}};
        o.error = std::move(error);
        o.error_type = ErrorType::EXECUTION_ERROR;
        o.error_detail = error_detail();
        // Reads the message from the outcome because the parameter has already been moved into it.
        SPDLOG_LOGGER_WARN(executor_log(), "[ReAct] {} (skill '{}', turn {})", *o.error, run.skill.name, state.turn_count);
        return SkillRunResult{std::move(o), run.generated_code};
    };
    // Writes to the same scratchpad as the model's own tool, so notes from the detectors also
    // reach the resume hint at the turn limit.
    auto note = [&](std::string text) { state.update_scratchpad(text); };

    // Turns count from 1. A claim that fails verification uses up a turn like any other, so a
    // model that keeps claiming completion still reaches the limit.
    for (int turn = 1; turn <= state.max_turns; ++turn) {
        state.turn_count = turn;
        auto messages = _build_messages(run.skill, state, run.root);
        auto tools = _filter_tools(run.skill.allowed_tools);
        llm::LLMResponse response = co_await options_.chat(std::move(messages), std::move(tools), "auto");

        std::vector<NormalizedToolCall> calls;
        // After this the loop works only with the normalized form, so the shape a provider used
        // for its calls no longer matters.
        for (const auto& tc : response.tool_calls) calls.push_back(normalize_tool_call(tc.to_dict()));
        // The message is rebuilt from the normalized calls, not copied from the response, so that
        // the ids in it equal the ids of the tool messages that answer it.
        ordered_json assistant{{"role", "assistant"}, {"content", response.text()}};
        if (!calls.empty()) {
            ordered_json list = ordered_json::array();
            for (const auto& c : calls)
                list.push_back({{"id", c.id},
                                {"type", "function"},
                                {"function", {{"name", c.name}, {"arguments", utils::json_dumps(c.arguments)}}}});
            assistant["tool_calls"] = std::move(list);
        }
        // Has to be added before the calls run, because tool messages must follow the assistant
        // message that asked for them.
        state.messages.push_back(std::move(assistant));

        if (calls.empty()) {
            // No tool call means the model considers itself done. If the evidence is lacking, the
            // notice asks it to check the files, and the next turn goes on.
            if (goal_check(state, run.baseline, /*completion_claim=*/true)) {
                std::string text = response.text();
                // An empty reply can still be a valid end when the files show the work, so the
                // caller gets a generated sentence.
                if (text.empty()) text = "Task completed in " + std::to_string(state.turn_count) + " turns.";
                co_return success(std::move(text));
            }
            state.messages.push_back(system_notice(kVerificationFailed));
            continue;
        }

        // Counts all requested calls in advance, including scratchpad updates and calls that are
        // not reached because the run ends first.
        state.tool_calls_count += static_cast<int>(calls.size());
        for (auto& call : calls) {
            // 1-2. Identical consecutive calls, across turns and including scratchpad updates.
            const std::string signature = action_signature(call.name, call.arguments);
            // The counter holds repetitions after the first call. With a limit of 2, identical
            // calls give 0, 1, 2 and 3, and the fourth ends the run before it is executed. Any
            // different call sets it back to 0.
            if (state.last_action_signature && *state.last_action_signature == signature) ++state.repeated_action_count;
            else state.repeated_action_count = 0;
            state.last_action_signature = signature;
            if (state.repeated_action_count > state.max_repeated_actions) co_return failure(kRepeatedCalls);

            // 3. The virtual scratchpad tool runs nothing.
            if (call.name == "update_scratchpad") {
                const auto content = call.arguments.value("content", ordered_json(""));
                // The model may send something other than a string; text_of turns it into text
                // instead of failing.
                state.update_scratchpad(text_of(content));
                state.messages.push_back(tool_message("Scratchpad updated. Current notes:\n" + state.scratchpad, call.id));
                // Skips the rest of the steps, so a scratchpad update neither counts as progress
                // nor as a lack of it, and the step callback does not hear of it.
                continue;
            }

            // 4. Through the bridge, with the call's own environment.
            ordered_json args = call.arguments;
            std::optional<std::string> env_warning;
            const auto primary = state.get_primary_artifact();
            if (primary && args.contains("code") && args["code"].is_string()) {
                const auto& code = args["code"].get_ref<const std::string&>();
                // Warns only if a primary artifact exists and the code neither calls
                // os.environ.get nor os.getenv. The warning travels with the call and is appended
                // to the summary the model reads; the call itself still runs.
                if (hardcoded_save.search(code) && code.find("os.environ.get") == std::string::npos &&
                    code.find("os.getenv") == std::string::npos) {
                    env_warning = "WARNING: You are hardcoding file paths. Use os.environ.get('PRIMARY_ARTIFACT_PATH') "
                                  "instead. Expected path: " + *primary;
                    args["_env_var_warning"] = *env_warning;
                }
            }
            std::map<std::string, std::string> env{{"WORKSPACE_ROOT", run.root.string()}};
            // Set only when an artifact is known, so a script can tell the two cases apart by
            // whether the variable exists.
            if (primary) env["PRIMARY_ARTIFACT_PATH"] = *primary;
            // The arguments go out as JSON text, the form in which chat interfaces carry them. The
            // id is left out here and joins the result in build_observation.
            const ordered_json record{{"function", {{"name", call.name}, {"arguments", utils::json_dumps(args)}}}};

            // A run folder changed by a call (swapped for a link) ends the run before anything else
            // reaches it.
            if (run.folder && !run.folder->intact()) {
                const std::string error = "The run folder " + run.folder->path().string() +
                                          " was replaced or moved by a tool call: the run ends.";
                SPDLOG_LOGGER_ERROR(executor_log(), "[ReAct] {}", error);
                co_return failure(error);
            }
            std::optional<SkillExecutionOutcome> outcome;
            std::string bridge_error;
            // Only these two count as script calls; other tools neither trigger an install nor get
            // its error.
            const bool script_call = call.name == "bash" || call.name == "python_repl";
            // Runs at the first script call and once per run. The outer optional says whether it
            // ran and the inner one holds its error, so a failed install is remembered and not
            // repeated.
            if (script_call && !run.dependencies) run.dependencies = co_await options_.prepare_dependencies(run.skill);
            try {
                // The skill is copied for each call because later calls and the outcome still need
                // it.
                outcome = co_await run.bridge->execute(run.skill, record, run.root, std::move(env));
                // A script may not need every declared package (a reader that uses the standard
                // library), so a failed install does not stop the call; when the call fails, its
                // error starts with the packages that could not be installed.
                if (script_call && run.dependencies && *run.dependencies && !outcome->success) {
                    // The first dereference reaches the stored result, the second the message in
                    // it. An install error "no package x" and a script error "import failed"
                    // become two lines, with the install error on top.
                    outcome->error = **run.dependencies + "\n" + outcome->error.value_or("");
                    outcome->error_type = ErrorType::DEPENDENCY_ERROR;
                }
            } catch (const boost::system::system_error& e) {
                // A cancellation has to reach execute. Other errors are kept as text and become an
                // observation, so the model can react to them and the run continues.
                if (is_aborted(e)) throw;
                bridge_error = e.what();
            } catch (const std::exception& e) {
                bridge_error = e.what();
            }
            // A bridge that turns the abort of its tool into an error outcome must not hide the stop.
            if (co_await cancelled_now()) throw boost::system::system_error(asio::error::operation_aborted);

            ordered_json obs;
            if (outcome) {
                obs = build_observation(*outcome, call.id, call.name, state);
                // Added after the observation is built, so it reaches both the tool message and
                // the summary given to the callback.
                if (env_warning) obs["summary"] = obs["summary"].get<std::string>() + "\n\n" + *env_warning;
                for (const auto& a : obs["artifacts"]) {
                    if (a.is_string()) state.lock_artifact(a.get<std::string>());
                    else if (a.is_object()) {
                        // An artifact may be plain text or an object with its path under "path" or
                        // "file_path". "path" wins when present; an entry without a string path is
                        // passed over.
                        const auto p = a.contains("path") ? a["path"] : a.value("file_path", ordered_json(nullptr));
                        if (p.is_string()) state.lock_artifact(p.get<std::string>());
                    }
                }
            } else {
                SPDLOG_LOGGER_WARN(executor_log(), "[ReAct] Tool bridge failed for {}: {}", call.name, bridge_error);
                // Built by hand with the keys the later steps read, so a bridge error takes the
                // same route as a tool error. It sets no exec_status or task_signal; the reads
                // below fall back to "unknown" and "none" for those.
                obs = ordered_json{{"tool_call_id", call.id},
                                   {"status", "error"},
                                   {"summary", "PHYSICAL_EXECUTION_ERROR: " + bridge_error},
                                   {"state_delta", ordered_json::object()},
                                   {"raw", {{"error", bridge_error}}},
                                   {"generated_code", args.contains("code") ? args["code"] : ordered_json(nullptr)}};
            }

            // 5-6.
            if (const auto& code = obs["generated_code"]; code.is_string() && !code.get_ref<const std::string&>().empty())
                run.generated_code = code.get<std::string>();
            state.update_from_observation(obs);

            // 7. The step callback; what it raises is ignored.
            ++step_counter_;
            // The callback gets this text shortened, while the saturation detector gets it in
            // full.
            const std::string summary = text_of(obs.value("summary", ordered_json("")));
            if (run.on_step) {
                const auto status = obs.find("exec_status");
                SkillStep event{step_counter_, call.name,
                                     status != obs.end() && status->is_string() ? status->get<std::string>() : "unknown",
                                     obs.value("task_signal", std::string("none")), utils::cp_cut(summary, 200)};
                try {
                    co_await run.on_step(std::move(event));
                } catch (const std::exception& e) {
                    SPDLOG_LOGGER_DEBUG(executor_log(), "[ReAct] Step callback raised: {}", e.what());
                } catch (...) {
                }
                // The handlers above swallow everything, including an abort raised inside the
                // callback, so a stop has to be looked for again here.
                if (co_await cancelled_now()) throw boost::system::system_error(asio::error::operation_aborted);
            }

            // 8-9. Progress and equivalent states.
            const std::string signal = obs.value("task_signal", std::string("none"));
            // A weaker or missing signal counts as no progress, so a series of calls that succeed
            // without effect still adds up to a stall.
            if (signal == "medium" || signal == "strong") state.no_progress_count = 0;
            else ++state.no_progress_count;
            const std::string fingerprint = state_fingerprint(obs);
            // Counted like the identical calls above but on the result: different calls that lead
            // to the same fingerprint are caught here even though their signatures differ.
            if (state.last_state_fingerprint && *state.last_state_fingerprint == fingerprint)
                ++state.repeated_state_fingerprint_count;
            else state.repeated_state_fingerprint_count = 0;
            state.last_state_fingerprint = fingerprint;

            // 10-11.
            const std::string tool_call_id = text_of(obs["tool_call_id"]);
            // Comes before the notices below, so the model reads the result first and then the
            // remark about it.
            state.messages.push_back(tool_message(utils::json_dumps(obs), tool_call_id));
            // Records the arguments as the model sent them, without the added warning, for the
            // error pattern analysis below.
            run.actions.push_back(ActionRecord{call.name, call.arguments});

            // 12. Loop detector.
            const auto delta = obs.value("state_delta", ordered_json::object());
            // A missing key or a value that is not a list counts as zero entries.
            auto list_size = [&](const char* key) {
                return delta.contains(key) && delta[key].is_array() ? static_cast<int>(delta[key].size()) : 0;
            };
            // Gives the detector the two measures of yield: entities found, and files touched. One
            // created and two updated files count as 3.
            run.loop.record(call.name, std::string(tool_category(call.name)), turn, list_size("result_entities"),
                            list_size("created_files") + list_size("updated_files"));
            // A finding does not stop the run; it adds a notice to the conversation and a short
            // note to the scratchpad.
            if (auto finding = run.loop.detect()) {
                const std::string type = text_of((*finding)["type"]);
                const std::string message = text_of((*finding)["message"]);
                state.messages.push_back(system_notice("[System] ⚠️ LOOP_DETECTED [" + type + "]:\n" + message +
                                                       "\n\nSeverity: " + text_of((*finding)["severity"])));
                note("[LOOP] " + type + ": " + utils::cp_cut(message, 80) + "...");
            }

            // 13. Saturation of web results.
            if (call.name == "search_web" || call.name == "fetch_webpage") {
                // The two web tools carry their subject under different keys, and the detector
                // needs one text for both.
                const char* key = call.name == "search_web" ? "query" : "url";
                run.saturation.record(call.name, text_of(call.arguments.value(key, ordered_json(""))), summary, turn);
                // Like a loop finding, saturation only advises: the model is told to stop
                // collecting and start creating, but further searches are still carried out.
                if (auto finding = run.saturation.check_saturation()) {
                    const auto stats = run.saturation.get_stats();
                    const std::string type = text_of((*finding)["type"]);
                    state.messages.push_back(system_notice(
                        "[System] ⚠️ INFO_SATURATION [" + type + "]:\n" + text_of((*finding)["message"]) + "\n\nStats: " +
                        std::to_string(stats.value("total_searches", 0)) + " searches, " +
                        std::to_string(stats.value("unique_entities", 0)) + " unique entities, " +
                        whole_percent(stats.value("entity_reuse_rate", 0.0)) + " reuse rate\nRecommendation: " +
                        text_of((*finding)["recommendation"])));
                    note("[SATURATION] " + type + ": Information collection complete. Proceed to creation.");
                }
            }

            // 14. Error recording and recovery hints.
            const auto raw = obs.value("raw", ordered_json::object());
            // A raw value that is not an object, or one with a null or missing error, gives empty
            // text and skips the whole step.
            const std::string error_text = raw.is_object() ? text_of(raw.value("error", ordered_json(nullptr))) : "";
            if (!error_text.empty()) {
                state.record_error(error_text, call.name);
                // The count is read after record_error has taken in the current error. A count of
                // zero gives no hint, so a first failure is left to the model, and
                // should_inject_recovery_hint can hold back further ones.
                if (state.repeated_error_count >= 1 && state.should_inject_recovery_hint()) {
                    for (const auto& hint : StatefulErrorPatternDetector::analyze(state.error_history, run.actions)) {
                        state.messages.push_back(system_notice("[System] ERROR_RECOVERY_HINT [" + hint.pattern + "]:\n" +
                                                               hint.hint + "\n\nSeverity: " + hint.severity +
                                                               ", Repeated: " + std::to_string(hint.match_count) + " times"));
                        // Marked inside the loop, so an analysis without findings does not count
                        // as a hint given.
                        state.mark_recovery_hint_injected();
                        note("[RECOVERY] " + hint.pattern + ": " + utils::cp_cut(hint.hint, 100) + "...");
                    }
                }
            }

            // 15. Stalled progress: a notice, never a stop; the state check waits for the next call.
            if (state.no_progress_count > state.max_no_progress) {
                state.messages.push_back(system_notice(kProgressStalled));
                // Starting again from zero spaces the notices out: with a limit of 3, the fourth
                // call without progress brings one, and the next comes four such calls later.
                state.no_progress_count = 0;
                continue;
            }

            // 16.
            if (state.repeated_state_fingerprint_count > state.max_repeated_state_fingerprint)
                co_return failure(kRepeatedStates);
        }
    }

    // Reached only when the turns are used up. Nothing was claimed, so the evidence has to come
    // from artifacts or changed files.
    if (goal_check(state, run.baseline, /*completion_claim=*/false)) {
        SPDLOG_LOGGER_INFO(executor_log(), "[ReAct] Max turns reached but goal met — returning success");
        const auto primary = state.get_primary_artifact();
        co_return success("Task completed at turn limit (" + std::to_string(state.max_turns) +
                          "). Primary artifact: " + primary.value_or("N/A"));
    }

    // The turn limit without evidence: what was done, and what a later run needs to resume.
    const auto primary = state.get_primary_artifact();
    std::vector<std::string> names;
    // The sentence for the reader shows short names; the resume hint keeps the entries as
    // recorded, so a later run can find the files.
    for (const auto& f : state.created_files) names.push_back(file_name_of(f));
    // The scratchpad serves as the description of the remaining work, since it holds the model's
    // own notes and those of the detectors.
    ordered_json resume_hint{
        {"status", "partial"},
        {"completed",
         {{"created_files", state.created_files},
          {"updated_files", state.updated_files},
          {"installed_deps", state.installed_deps},
          {"primary_artifact", primary ? ordered_json(*primary) : ordered_json(nullptr)}}},
        {"remaining", state.scratchpad.empty() ? std::string("No scratchpad notes available.") : state.scratchpad},
        {"turn_count", state.turn_count}};
    SkillExecutionOutcome o;
    // Still a failure, although the result has a filled final response: callers must look at
    // success and not at the presence of text.
    o.success = false;
    o.skill_name = run.skill.name;
    o.result = ordered_json{{"final_response", "Task partially completed after " + std::to_string(state.turn_count) +
                                                   " turns. Created files: " + py_list_repr(names) +
                                                   ". Primary artifact: " + primary.value_or("N/A") + "."},
                            {"execution_summary", state.build_outcome_projection()},
                            {"resume_hint", resume_hint}};
    o.error = "Execution exceeded maximum turns (" + std::to_string(state.max_turns) + ")";
    o.error_type = ErrorType::EXECUTION_ERROR;
    auto detail = error_detail();
    // The hint is placed in the error detail as well as in the result, so a caller that reads only
    // one of them can still resume.
    detail["resume_hint"] = resume_hint;
    o.error_detail = std::move(detail);
    co_return SkillRunResult{std::move(o), run.generated_code};
}

}  // namespace tovalin::skill

/*
 * Gives executor tests a real LLM client pointed at a local fake server and, unless the test
 * passes its own factory, a tool bridge that answers from a handler. SetUp must run before
 * make_executor, which hands on the client built there. Bridges made by the default factory append
 * to the fixture's one call list, so a test reads there what the tools were asked, and reads
 * through request_messages what the model was sent.
 */
#include "executor_fixture_helper.h"

#include <chrono>

#include "utils/text.h"

namespace tovalin::test {

namespace asio = boost::asio;
namespace fs = std::filesystem;

ordered_json fake_call(std::string id, std::string name, ordered_json arguments) {
    // The arguments travel as JSON text inside the call, the form that ScriptedBridge::execute
    // parses back.
    return ordered_json{{"id", std::move(id)}, {"name", std::move(name)}, {"arguments", utils::json_dumps(arguments)}};
}

asio::awaitable<skill::SkillExecutionOutcome> ScriptedBridge::execute(skill::Skill, ordered_json tool_call, fs::path workspace,
                                                                      std::map<std::string, std::string> env) {
    Call call;
    call.name = tool_call["function"]["name"];
    // Text that is not valid JSON is recorded as null instead of throwing.
    call.arguments = utils::json_parse(tool_call["function"]["arguments"].get<std::string>()).value_or(ordered_json());
    call.workspace = std::move(workspace);
    call.env = std::move(env);
    // Recorded before the handler runs, so a call whose handler throws is still listed. The
    // handler gets the local copy, which a later growth of the vector cannot move.
    calls_->push_back(call);
    co_return co_await handler_(call);
}

skill::SkillExecutionOutcome bridge_outcome(const std::string& tool, const std::string& result, bool success,
                                            std::optional<std::string> error) {
    skill::SkillExecutionOutcome o;
    o.success = success;
    o.result = "[Executed 1 tool call(s)]\n" + result;
    o.error = std::move(error);
    if (!success) o.error_type = skill::ErrorType::EXECUTION_ERROR;
    o.operation_results = std::vector<ordered_json>{{{"index", 1}, {"tool", tool}, {"args", ordered_json::object()}, {"result", result}}};
    return o;
}

void ExecutorTest::SetUp() {
    const ordered_json profile{{"model", "fake-model"}, {"api_key", "sk-test"}, {"base_url", server.base_url()}, {"timeout", 10}};
    const ordered_json user_file{{"llm", {{"active_profile", "test"}, {"profiles", {{"test", profile}}}}}};
    write_file(home() / "cfg" / "config.json", user_file.dump(2));
    cm = std::make_unique<config::ConfigManager>(home() / "cfg" / "config.json");
    cm->load();
    llm::LLMClientClock clock;
    // Waits end at once, so retries cost the tests no real time.
    clock.sleep = [](std::chrono::duration<double>) -> asio::awaitable<void> { co_return; };
    // The client gets a plain pointer to cm; cm is declared before client, so the fixture releases
    // its client first.
    client = std::make_shared<llm::LLMClient>(cm.get(), llm::RetryConfig{}, llm::CircuitBreakerConfig{}, llm::RawTokenConfig{},
                                              clock);
    run_dir = home() / "workspace" / "2026-12-14" / "ab12cd34";
    fs::create_directories(run_dir);
}

skill::SkillConfig ExecutorTest::config() const {
    return skill::SkillConfig{.skills_dir = home() / "skills", .workspace_dir = home() / "workspace"};
}

std::unique_ptr<skill::SkillExecutor> ExecutorTest::make_executor(ScriptedBridge::Handler handler,
                                                                  skill::ToolCallBridgeFactory factory) {
    skill::SkillExecutorOptions options;
    // A given factory wins, and the handler is then unused.
    if (factory) {
        options.bridge_factory = std::move(factory);
    } else {
        // Capturing the shared pointer keeps the list alive for the bridge as well as the fixture.
        options.bridge_factory = [calls = calls, handler](const skill::SkillConfig&, std::shared_ptr<skill::PolicyManager>) {
            return std::make_unique<ScriptedBridge>(calls, handler);
        };
    }
    return std::make_unique<skill::SkillExecutor>(config(), client, std::move(options));
}

skill::Skill ExecutorTest::skill_named(std::string name, std::optional<fs::path> dir) {
    skill::Skill s;
    s.name = std::move(name);
    s.description = "A test skill.";
    s.content = "Do the task.";
    if (dir) s.source_dir = dir->string();
    return s;
}

ordered_json ExecutorTest::request_messages(std::size_t n) const {
    const auto bodies = server.bodies();
    // An index past the last request gives null.
    return n < bodies.size() ? bodies[n]["messages"] : ordered_json();
}

}  // namespace tovalin::test

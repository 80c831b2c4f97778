#pragma once
// Shared set-up of the executor tests: a model profile that talks to the fake OpenAI-compatible server
// on 127.0.0.1 through the real LLM client, reply builders, and a scripted tool bridge for the tests of
// the loop's own rules.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/skill/skill_executor.h"
#include "middleware/config/config_manager.h"
#include "middleware/llm/llm_client.h"
#include "support/fake_llm_servers.h"
#include "support/temp_home.h"

namespace tovalin::test {

using nlohmann::ordered_json;

// One call as the fake server's completion takes it.
ordered_json fake_call(std::string id, std::string name, ordered_json arguments);

// A bridge whose answers the test scripts; it records every call it gets.
class ScriptedBridge : public skill::ToolCallBridge {
public:
    struct Call {
        std::string name;
        ordered_json arguments;
        std::filesystem::path workspace;
        std::map<std::string, std::string> env;
    };
    // Answers a call; may throw to play a bridge that raises.
    using Handler = std::function<boost::asio::awaitable<skill::SkillExecutionOutcome>(const Call&)>;

    explicit ScriptedBridge(std::shared_ptr<std::vector<Call>> calls, Handler handler)
        : calls_(std::move(calls)), handler_(std::move(handler)) {}
    boost::asio::awaitable<skill::SkillExecutionOutcome> execute(skill::Skill, ordered_json tool_call, std::filesystem::path workspace,
                                                                 std::map<std::string, std::string> env) override;

private:
    std::shared_ptr<std::vector<Call>> calls_;
    Handler handler_;
};

// A successful bridge outcome whose one operation record carries `result`, as the real bridge reports.
skill::SkillExecutionOutcome bridge_outcome(const std::string& tool, const std::string& result, bool success = true,
                                            std::optional<std::string> error = std::nullopt);

class ExecutorTest : public TempHome {
protected:
    void SetUp() override;

    // The executor over the real client; `handler` answers the scripted bridge's calls (none: the
    // factory given, e.g. the real bridge's).
    std::unique_ptr<skill::SkillExecutor> make_executor(ScriptedBridge::Handler handler,
                                                        skill::ToolCallBridgeFactory factory = nullptr);
    skill::Skill skill_named(std::string name, std::optional<std::filesystem::path> dir = std::nullopt);
    skill::SkillConfig config() const;

    // The messages of the n-th request the server received (0-based).
    ordered_json request_messages(std::size_t n) const;

    FakeOpenAIServer server;
    std::unique_ptr<config::ConfigManager> cm;
    std::shared_ptr<llm::LLMClient> client;
    std::shared_ptr<std::vector<ScriptedBridge::Call>> calls = std::make_shared<std::vector<ScriptedBridge::Call>>();
    std::filesystem::path run_dir;
};

}  // namespace tovalin::test

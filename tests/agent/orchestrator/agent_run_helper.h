#pragma once
// Whole agent runs against the fake OpenAI-compatible server: a real configuration file, a real LLM
// client, the real context manager and chat store in the test's home, and a scripted skill gateway.

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "core/tovalin_r/tovalin_r_agent.h"
#include "middleware/config/config_manager.h"
#include "middleware/llm/llm_client.h"
#include "support/fake_llm_servers.h"
#include "support/temp_home.h"

namespace tovalin::storage {
class DatabaseManager;
}

namespace tovalin::agent::test {

using F = tovalin::test::FakeOpenAIServer;

// Skills listed as installed; each execute answers the next scripted response of that skill (or, when
// a hook is set, what the hook answers).
class ScriptedGateway : public SkillGatewayPort {
public:
    std::vector<skill::SkillManifest> skills;
    std::deque<skill::SkillExecutionResponse> responses;
    std::function<boost::asio::awaitable<skill::SkillExecutionResponse>(std::string, Json)> hook;
    std::vector<std::pair<std::string, Json>> executed;
    int discover_calls = 0;

    void add_skill(std::string name, std::string description = "does things");

    boost::asio::awaitable<std::vector<skill::SkillManifest>> discover() override;
    boost::asio::awaitable<std::vector<skill::SkillManifest>> search(std::string query, int k, bool cloud_only) override;
    boost::asio::awaitable<skill::SkillExecutionResponse> execute(std::string skill_name, Json params,
                                                                 std::optional<std::string> session_id,
                                                                 SkillStepCallback on_step) override;
    boost::asio::awaitable<std::optional<skill::Skill>> install(std::string skill_name) override;
};

skill::SkillExecutionResponse ok_response(std::string summary, Json output = "done");
skill::SkillExecutionResponse failed_response(std::string summary, std::string error_type = "execution_error");

// A model reply with tool calls: {id, name, arguments as an object}.
Json tool_reply(const std::vector<Json>& calls, std::optional<std::string> text = std::nullopt);
Json call(std::string id, std::string name, Json args);
Json execute_call(std::string id, std::string skill, std::string request = "do it");

class AgentRunTest : public tovalin::test::TempHome {
protected:
    void SetUp() override;
    void TearDown() override;

    std::unique_ptr<TovalinRAgent> make_agent(std::int64_t max_iterations = 100);
    // Runs one message to its end on a fresh loop and answers the events.
    std::vector<Event> run(TovalinRAgent& agent, std::string session_id, std::string text);

    // Queues the replies of the judging phases.
    void intent(std::string mode, std::string task = "the task");
    void plan(const std::vector<Json>& steps, std::string goal = "the goal");
    void reflection(std::string decision, std::string reason = "ok");
    void final_stream(const std::vector<std::string>& pieces);

    static std::vector<std::string> types(const std::vector<Event>& events);
    static const Event& last(const std::vector<Event>& events, std::string_view type);

    std::shared_ptr<storage::DatabaseManager> db;
    F server;
    std::unique_ptr<config::ConfigManager> config;
    std::shared_ptr<llm::LLMClient> llm;
    std::shared_ptr<ScriptedGateway> gateway = std::make_shared<ScriptedGateway>();
};

Json step(int id, std::string action, std::optional<std::string> skill = std::nullopt);

}  // namespace tovalin::agent::test

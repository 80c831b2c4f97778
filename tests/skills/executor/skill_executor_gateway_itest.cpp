// The executor as the skill gateway's runner: a gateway built with skill_executor_factory runs a skill
// from its store through the real executor, the fake model server and the real tool bridge.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/skill/skill_executor.h"
#include "core/skill/skill_gateway.h"
#include "middleware/config/config_manager.h"
#include "middleware/llm/llm_client.h"
#include "skills/skill_store_env.h"
#include "skills/tool_call_json.h"
#include "support/fake_llm_servers.h"
#include "support/run_async.h"
#include "utils/text.h"

namespace tovalin::test {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using F = FakeOpenAIServer;
using nlohmann::ordered_json;

// Connects a real gateway and LLM client to the fake server. The client is built on a bare pointer
// to the configuration manager, so cm is declared before client and, members being destroyed in
// reverse, outlives the fixture's own reference to it.
class ExecutorThroughGateway : public SkillStoreEnv {
protected:
    void SetUp() override {
        SkillStoreEnv::SetUp();
        const ordered_json profile{{"model", "fake-model"}, {"api_key", "sk-test"}, {"base_url", server.base_url()}, {"timeout", 10}};
        // The active profile sends the client to the fake server's address. The file has to exist
        // before load(), and the client is built once the profile has been loaded.
        write_file(home() / "cfg" / "config.json",
                   ordered_json{{"llm", {{"active_profile", "test"}, {"profiles", {{"test", profile}}}}}}.dump());
        cm = std::make_unique<tovalin::config::ConfigManager>(home() / "cfg" / "config.json");
        cm->load();
        client = std::make_shared<llm::LLMClient>(cm.get());
    }

    std::unique_ptr<skill::SkillGateway> gateway() {
        skill::SkillGatewayOptions o;
        // Makes the gateway run skills through the real executor; the rest of its options stay at
        // their defaults apart from the clock.
        o.runner_factory = skill::skill_executor_factory();
        // A fixed time keeps the dated run folder the same whenever the test is run.
        o.clock = [] { return std::chrono::system_clock::from_time_t(1'765'700'000); };
        return std::make_unique<skill::SkillGateway>(config(), make_store(), nullptr, nullptr, client, std::move(o));
    }

    FakeOpenAIServer server;
    std::unique_ptr<tovalin::config::ConfigManager> cm;
    std::shared_ptr<llm::LLMClient> client;
};

TEST_F(ExecutorThroughGateway, ARunAnswersASkillResponse) {
    write_skill("notes", "notes", "Takes notes");
    auto gw = gateway();
    server.reply(F::completion(std::nullopt, {call("n1", "file_create", {{"path", "notes.txt"}, {"content", "hi"}})}, "tool_calls"));
    server.reply_text("Final Answer: saved notes.txt");
    std::vector<skill::SkillStep> steps;
    const auto r = run_async(gw->execute("notes", {{"request", "write it down"}}, std::nullopt, std::string("sess-1"),
                                         [&](skill::SkillStep s) -> asio::awaitable<void> {
                                             steps.push_back(s);
                                             co_return;
                                         }));
    ASSERT_TRUE(r.ok) << r.to_json().dump();
    EXPECT_EQ(r.status, skill::SkillStatus::SUCCESS);
    EXPECT_EQ(r.output["final_response"], "Final Answer: saved notes.txt");
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(steps[0].tool_name, "file_create");
    EXPECT_EQ(steps[0].signal, "strong");
    // The request text reached the model; the file landed in the session's dated run folder.
    EXPECT_EQ(server.bodies()[0]["messages"][1]["content"], "write it down");
    // The path is taken from the response and not put together here, since the gateway chooses the
    // run folder.
    const auto created = r.output["execution_summary"]["created_files"][0].get<std::string>();
    EXPECT_EQ(fs::path(created).filename(), "notes.txt");
    // Three steps up from the file: the run's own folder, the dated folder, then the workspace.
    EXPECT_EQ(fs::path(created).parent_path().parent_path().parent_path(), home() / "workspace");
    EXPECT_EQ(read_file(created), "hi");

    // A stopped run is a failed response carrying the stop text and the executor's diagnostics.
    for (int i = 0; i < 4; ++i) server.reply(F::completion(std::nullopt, {call("l" + std::to_string(i), "list_dir", ordered_json::object())}, "tool_calls"));
    const auto stopped = run_async(gw->execute("notes", {{"request", "look"}}, std::nullopt, std::string("sess-1")));
    EXPECT_FALSE(stopped.ok);
    EXPECT_EQ(stopped.summary, "Stopped due to repeated identical tool calls");
    EXPECT_EQ(stopped.diagnostics["error_type"], "execution_error");
    // Counts the second run alone, including the call that stopped it; the file_create of the
    // first run would have made it five.
    EXPECT_EQ(stopped.diagnostics["error_detail"]["tool_calls"], 4);
}

}  // namespace
}  // namespace tovalin::test

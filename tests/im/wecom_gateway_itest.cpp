// End to end through the gateway manager: a message pushed by the fake smart-robot connection reaches
// the real agent (answering from the fake model server) through the gateway and its local worker, and
// the agent's answer comes back to the fake as the reply to that message.

#include <chrono>
#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "core/tovalin_r/tovalin_r_agent.h"
#include "middleware/config/config_manager.h"
#include "middleware/im/gateway/gateway.h"
#include "middleware/im/gateway_starter.h"
#include "middleware/llm/llm_client.h"
#include "middleware/storage/database.h"
#include "middleware/storage/models.h"
#include "shared/chat/chat_manager.h"
#include "support/fake_llm_servers.h"
#include "support/im/gateway_home.h"
#include "support/im/wecom_fake.h"
#include "support/temp_home.h"
#include "utils/event_bus.h"

namespace tovalin::im {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using F = test::FakeOpenAIServer;

// No skills installed: a direct answer needs none.
class NoSkills : public agent::SkillGatewayPort {
public:
    // Each override completes at once with an empty result, so the agent finds no skill to choose,
    // run or install, whatever it asks for.
    asio::awaitable<std::vector<skill::SkillManifest>> discover() override { co_return std::vector<skill::SkillManifest>{}; }
    asio::awaitable<std::vector<skill::SkillManifest>> search(std::string, int, bool) override {
        co_return std::vector<skill::SkillManifest>{};
    }
    asio::awaitable<skill::SkillExecutionResponse> execute(std::string, agent::Json, std::optional<std::string>,
                                                          agent::SkillStepCallback) override {
        co_return skill::SkillExecutionResponse{};
    }
    asio::awaitable<std::optional<skill::Skill>> install(std::string) override { co_return std::nullopt; }
};

// The application's agent, on the fake model server and without skills.
class RealAgent : public BridgeAgent {
public:
    explicit RealAgent(agent::TovalinRAgentOptions options) : agent_(std::move(options)) {}
    // The arguments are taken by value and moved on. They live in the coroutine's frame, so they
    // stay valid while the agent is awaited, even if the caller's own strings are gone by then.
    asio::awaitable<void> reply_stream(std::string session_id, std::string content, agent::RunEventSink sink) override {
        co_await agent_.reply_stream(std::move(session_id), std::move(content), std::move(sink));
    }

private:
    agent::TovalinRAgent agent_;
};

class WecomGatewayTest : public test::TempHome {
protected:
    F model;
    test::WecomRobotServer robot;
    // The manager gets only a raw pointer to this bus through options(), so the bus has to outlive
    // it. Declaring the manager after the bus and the database makes it go first on destruction
    // too.
    utils::EventBus bus;
    std::shared_ptr<storage::DatabaseManager> db = std::make_shared<storage::DatabaseManager>();
    std::shared_ptr<GatewayManager> manager;

    void SetUp() override {
        for (const char* name : {"WECOM_CORP_ID", "WECOM_SECRET", "WECOM_BOT_ID", "WECOM_WS_URL"}) set_env(name, std::nullopt);
        test::open_history(home(), db);

        // The settings start from the minimal configuration, and the gateway, the model profile
        // and the WeCom section are laid over it. The active profile's name must match a key under
        // profiles.
        auto user = config::ConfigManager::minimal_user_config();
        user["gateway"]["enabled"] = true;
        user["llm"] = {{"active_profile", "test"},
                       {"profiles", {{"test", {{"model", "fake-model"}, {"api_key", "sk-test"}, {"base_url", model.base_url()}, {"timeout", 5}}}}}};
        user["im"]["wecom"] = {{"enabled", true}, {"bot_id", "bot-1"}, {"secret", "s3cret"}, {"ws_url", robot.url()}};
        test::write_file(config::g_config.user_config_path(), user.dump(2));
        // The gateway runs inside the test process and its model client reads g_config, so the
        // file just written has to be loaded here, before a manager is built.
        config::g_config.load();
    }
    // The manager is stopped and released before the base class tears down, while the bus, the
    // database and both fakes still exist. It is null if the test ended before creating one.
    void TearDown() override {
        if (manager) manager->shutdown();
        manager.reset();
        TempHome::TearDown();
    }

    GatewayManagerOptions options() {
        GatewayManagerOptions o;
        o.websocket_port = 0;
        o.webhook_port = 0;
        o.token_file = home() / "gw" / "gateway.token";
        o.bus = &bus;
        o.release_step_limit = 2000ms;
        o.worker.bridge.db = db;
        // The paths are copied into locals so that the factory below captures values and not the
        // fixture itself; it is stored in the options and called later.
        const auto context_dir = home() / "context";
        const auto cwd = home();
        // Every call builds a new agent with its own skill port and model client. The clients
        // share the process-wide configuration, and so the fake model's address.
        o.worker.bridge.agent_factory = [context_dir, cwd] {
            agent::TovalinRAgentOptions a;
            a.skill_gateway = std::make_shared<NoSkills>();
            a.llm = std::make_shared<llm::LLMClient>(&config::g_config);
            a.context_options.context_dir = context_dir;
            // Fixed settings are supplied here; the model name is the one the profile in SetUp
            // uses.
            a.context_options.model_settings = [] { return agent::ModelSettings{"fake-model", 100000, 4096, "3.11"}; };
            a.probe.cwd = cwd;
            a.probe.search_path = "";
            return std::make_shared<RealAgent>(std::move(a));
        };
        return o;
    }
};

TEST_F(WecomGatewayTest, ACallbackReachesTheAgentAndItsAnswerReturnsAsTheReply) {
    manager = std::make_shared<GatewayManager>(options());
    EXPECT_EQ(ChannelRegistry::instance().kind_name(ChannelType::WECOM), "WecomAdapter");
    manager->start_in_background();
    // The manager starts in the background, so the test waits for the subscription before pushing
    // anything. If none comes, the manager's startup error is shown as the reason.
    ASSERT_TRUE(robot.wait_frame("aibot_subscribe", 1, 20s)) << manager->get_startup_error().value_or("");

    // The first reply makes the agent answer directly, and the second is that answer in two text
    // chunks. They are queued before the push, because the agent may call the model as soon as the
    // message arrives.
    model.reply_text(R"({"mode": "direct", "task": "greet"})");
    model.reply_stream({F::text_chunk("你好，"), F::text_chunk("Alice!"), F::finish_chunk("stop", F::usage(7, 3))});
    // The time is counted in whole seconds since the epoch, so the message carries the present
    // moment as its creation time.
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const auto req = robot.push_message({{"msgid", "e2e-1"},
                                         {"msgtype", "text"},
                                         {"text", {{"content", "hello agent"}}},
                                         {"from", {{"userid", "alice"}, {"name", "Alice"}}},
                                         {"chattype", "single"},
                                         {"create_time", now}});

    const auto reply = robot.wait_frame("aibot_respond_msg", 1, 30s);
    ASSERT_TRUE(reply);
    // The request id returned by the push must come back in the header; this is how the answer is
    // matched to its message.
    EXPECT_EQ(reply->frame["headers"]["req_id"], req);
    EXPECT_EQ(reply->frame["body"]["stream"]["content"], "你好，Alice!");
    // The joined text of both chunks and the finish mark are expected in the same frame, so the
    // reply is complete without a further one.
    EXPECT_EQ(reply->frame["body"]["stream"]["finish"], true);
    // The answer to a single chat is addressed by its request id alone, with no chat id in the
    // body.
    EXPECT_FALSE(reply->frame["body"].contains("chatid"));

    // The model saw the user's text.
    const auto bodies = model.bodies();
    // At least two model calls are expected, one for the decision and one for the answer. The
    // assertion also guards the back() call below against an empty list.
    ASSERT_GE(bodies.size(), 2u);
    EXPECT_NE(bodies.back().dump().find("hello agent"), std::string::npos);
}

}  // namespace
}  // namespace tovalin::im

// `tovalin dingtalk` in a real terminal (tmux) against the fake DingTalk and the fake model server:
// the banner, one message answered by the real agent, Ctrl+C printing the farewell (a second one ending
// a run that is still going); without credentials the command says why and fails. In this process: a bridge that ends without Ctrl+C
// ends the command without the farewell.

#include <csignal>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "foundation/storage/storage_fixture.h"
#include "im/dingtalk_bridge_command.h"
#include "middleware/config/config_manager.h"
#include "support/im/built_programs.h"
#include "support/fake_llm_servers.h"
#include "support/im/dingtalk_fake.h"
#include "support/poll_until.h"
#include "support/tmux_terminal.h"
#include "utils/file_io.h"
#include "utils/paths.h"
#include "utils/text.h"

namespace tovalin::im {
namespace dingtalk_command_itest {

using namespace std::chrono_literals;
using F = test::FakeOpenAIServer;
using json = nlohmann::json;
using nlohmann::ordered_json;

// These texts are compared with the command's real output, so they have to follow any change to
// its Chinese wording.
constexpr const char* kBanner = "Tovalin-R × 钉钉 Bridge";
constexpr const char* kFarewell = "正在退出...";
constexpr const char* kOneToOne = "/v1.0/robot/oToMessages/batchSend";

// The command runs as its own process in the terminal, while both fake servers live in the test
// process. The two sides meet through the configuration file, which carries the fakes' addresses.
class DingtalkCommandTest : public test::StorageTest {
protected:
    test::DingTalkFake fake;
    F model;

    void SetUp() override {
        StorageTest::SetUp();
        // The commands speak the session's language: Chinese here (LC_MESSAGES), with a UTF-8 character
        // type for tmux.
        set_env("LC_ALL", std::nullopt);
        // LC_ALL is removed first because it would override both of the categories set here.
        set_env("LC_CTYPE", "C.UTF-8");
        set_env("LC_MESSAGES", "zh_CN.UTF-8");
        // Otherwise credentials set on the machine could reach the command and spoil the test that
        // expects none.
        for (const char* name : {"DINGTALK_APP_KEY", "DINGTALK_APP_SECRET", "DINGTALK_WEBHOOK_URL",
                                 "DINGTALK_WEBHOOK_SECRET", "DINGTALK_BASE_URL"})
            set_env(name, std::nullopt);
    }
    // Without credentials the whole im section is left out while the model profile stays valid, so
    // the missing DingTalk settings are the one thing the command can complain about.
    void write_config(bool with_credentials) {
        const ordered_json profile{{"model", "fake-model"}, {"api_key", "sk-test"}, {"base_url", model.base_url()}, {"timeout", 10}};
        ordered_json user{{"llm", {{"active_profile", "test"}, {"profiles", {{"test", profile}}}}}};
        if (with_credentials) {
            user["im"]["dingtalk"] = {{"app_key", fake.options().app_key},
                                      {"app_secret", fake.options().app_secret},
                                      {"base_url", fake.base_url()}};
        }
        test::write_file(utils::PathManager::get_config_file(), user.dump(2));
        // Loads the file for this process, where tests ask for the workspace directory or run the
        // command in place. The program in the terminal has to read the file by itself.
        config::g_config.load();
    }
    // Returns the id to pass to wait_for_reply. The staff id given here is also the key under
    // which the session is saved later.
    std::string push(const std::string& text) {
        return fake.push_callback({{"conversationType", "1"},
                                   {"conversationId", "cid-p2p"},
                                   {"msgId", "msg-" + text},
                                   {"senderStaffId", "staff-1"},
                                   {"senderNick", "张三"},
                                   {"msgtype", "text"},
                                   {"text", {{"content", text}}}});
    }
    static std::string command() { return test::TmuxTerminal::quote(test::cli_path()) + " dingtalk"; }
};

TEST_F(DingtalkCommandTest, AnswersInATerminalAndSaysGoodbyeOnCtrlC) {
    write_config(true);
    model.reply_text(ordered_json{{"mode", "direct"}, {"task", "greet"}}.dump());
    model.reply_stream({F::text_chunk("你好，"), F::text_chunk("我在。"), F::finish_chunk("stop")});

    test::TmuxTerminal terminal(home() / "term", command());
    ASSERT_TRUE(terminal.started());
    ASSERT_TRUE(terminal.wait_for_text(kBanner, 60s)) << terminal.screen();
    // Cyan, as the terminal shows it (bold may carry over from the line before, so tmux need not repeat it).
    const std::string styled = terminal.screen(true);
    const auto at = styled.find(kBanner);
    ASSERT_NE(at, std::string::npos);
    const auto line_start = styled.rfind('\n', at);
    const auto from = line_start == std::string::npos ? 0 : line_start;
    const std::string before = styled.substr(from, at - from);
    // Looks at what stands before the banner on its own line. Matching just the end of the code
    // for cyan also accepts it combined with others, as in "1;36m".
    EXPECT_NE(before.find("36m"), std::string::npos) << before;

    ASSERT_TRUE(fake.wait_for_connections(1, 60s)) << terminal.screen();
    const auto id = push("你好");
    ASSERT_TRUE(fake.wait_for_reply(id, 30s));
    // The reply awaited above only acknowledges the push; the answer itself arrives as this REST
    // request.
    ASSERT_TRUE(fake.rest().wait_for_requests(1, kOneToOne, 60s)) << terminal.screen();
    const json sent = fake.requests_to(kOneToOne)[0].json();
    EXPECT_EQ(sent["userIds"], json::array({"staff-1"}));
    EXPECT_EQ(sent["msgParam"], "{\"content\": \"你好，我在。\"}");
    EXPECT_EQ(terminal.exit_status(), std::nullopt) << "still running after the answer";

    terminal.send_keys("C-c");
    const auto status = terminal.wait_for_exit(30s);
    ASSERT_TRUE(status) << "the command did not end on Ctrl+C: " << terminal.screen();
    EXPECT_EQ(*status, 0);
    EXPECT_NE(terminal.screen().find(kFarewell), std::string::npos) << terminal.screen();
    EXPECT_TRUE(fake.wait_all_closed());
    // The sender keeps its session for the next run.
    const auto file = config::g_config.get_workspace_dir() / "dingtalk_sessions.json";
    // A missing file is read as empty text, so it ends in the assertion below with the file's path
    // and not in an exception.
    const auto saved = utils::json_parse(utils::read_regular_file(file).value_or(""));
    ASSERT_TRUE(saved && saved->contains("staff-1")) << file;
}

TEST_F(DingtalkCommandTest, CtrlCLetsTheRunningAnswerFinishAndASecondCtrlCEndsAtOnce) {
    write_config(true);
    model.reply_text(ordered_json{{"mode", "direct"}, {"task", "greet"}}.dump());
    test::SseOptions stalled;
    stalled.end = test::ScriptedReply::End::stall;
    // The stream sends one piece and then stalls, which keeps the run open until the second
    // Ctrl+C.
    model.reply_stream({F::text_chunk("thinking")}, stalled);

    test::TmuxTerminal terminal(home() / "term", command());
    ASSERT_TRUE(terminal.started());
    ASSERT_TRUE(fake.wait_for_connections(1, 60s)) << terminal.screen();
    ASSERT_TRUE(fake.wait_for_reply(push("你好"), 30s));
    // The second model request is the stalled stream. Pressing Ctrl+C before it would not show
    // what happens to an answer being written.
    ASSERT_TRUE(model.http().wait_for_requests(2, F::kPath, 60s)) << terminal.screen();

    terminal.send_keys("C-c");
    ASSERT_TRUE(terminal.wait_for_text(kFarewell)) << terminal.screen();
    EXPECT_EQ(terminal.exit_status(), std::nullopt) << "the answer being written was dropped";
    terminal.send_keys("C-c");
    const auto status = terminal.wait_for_exit();
    ASSERT_TRUE(status) << terminal.screen();
    // 128 plus the signal number is the shell convention for a process ended by a signal; with
    // SIGINT as 2 this gives 130.
    EXPECT_EQ(*status, 128 + SIGINT);
}

TEST_F(DingtalkCommandTest, WithoutCredentialsItSaysWhyAndFails) {
    write_config(false);
    test::TmuxTerminal terminal(home() / "term", command());
    ASSERT_TRUE(terminal.started());
    const auto status = terminal.wait_for_exit(60s);
    ASSERT_TRUE(status) << terminal.screen();
    EXPECT_EQ(*status, 1);
    const std::string screen = terminal.screen();
    // The banner comes before the credentials are checked, so it appears even in a failed run. The
    // farewell does not, as it belongs to Ctrl+C.
    EXPECT_NE(screen.find(kBanner), std::string::npos) << screen;
    EXPECT_NE(screen.find("错误：钉钉配置缺失：请在 " + utils::PathManager::get_config_file().string()), std::string::npos)
        << screen;
    EXPECT_EQ(screen.find(kFarewell), std::string::npos) << screen;
    // No ticket was issued, so the command gave up before it opened a stream.
    EXPECT_EQ(fake.tickets_issued(), 0U);
}

class SilentAgent : public BridgeAgent {
public:
    // Finishes at once without emitting an event, so this test needs no model replies.
    boost::asio::awaitable<void> reply_stream(std::string, std::string, agent::RunEventSink) override { co_return; }
};

TEST_F(DingtalkCommandTest, ABridgeThatEndsByItselfEndsTheCommandWithoutFarewell) {
    write_config(true);
    DingtalkBridgeCommandOptions options;
    options.bridge.base.agent_factory = [] { return std::make_shared<SilentAgent>(); };
    options.bridge.base.db = manager();
    options.bridge.workspace_dir = home() / "ws";
    std::thread ender;
    // The hook only starts a thread and returns, so the command can go on to connect. The lambda
    // in the thread keeps its own shared pointer, which holds the bridge alive until the stop is
    // done.
    options.on_bridge = [&](const std::shared_ptr<DingtalkBridge>& bridge) {
        ender = std::thread([this, bridge] {
            if (fake.wait_for_connections(1, 30s)) bridge->stop_now();
        });
    };
    testing::internal::CaptureStdout();
    // Runs on the test thread and returns once the bridge has ended, which the other thread brings
    // about after the fake has seen the connection.
    dingtalk_bridge_command(options);
    const std::string printed = testing::internal::GetCapturedStdout();
    // Joined before the checks and before the thread object goes out of scope; destroying a
    // joinable std::thread would terminate the process.
    ender.join();
    EXPECT_NE(printed.find(kBanner), std::string::npos) << printed;
    EXPECT_EQ(printed.find(kFarewell), std::string::npos) << printed;
    // Exactly one connection: the stopped bridge did not connect again.
    EXPECT_EQ(fake.connections(), 1U);
}

}  // namespace dingtalk_command_itest
}  // namespace tovalin::im

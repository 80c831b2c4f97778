// `tovalin wecom` run for real in a terminal (tmux) against the fake smart-robot connection and the fake
// model server: the banner, a message answered by the agent, Ctrl+C printing the farewell; and a robot
// the platform refuses, which ends the command by itself without the farewell.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/im/built_programs.h"
#include "support/fake_llm_servers.h"
#include "support/im/wecom_fake.h"
#include "support/screen_style.h"
#include "support/temp_home.h"
#include "support/tmux_session.h"
#include "utils/paths.h"
#include "utils/text.h"

namespace tovalin::im {
namespace wecom_command_itest {

using namespace std::chrono_literals;
using F = test::FakeOpenAIServer;
using test::WecomRobotServer;
using ordered_json = nlohmann::ordered_json;

// Both texts are searched for literally on the terminal screen, in the Chinese wording that
// SetUp's LC_MESSAGES asks for. The second test only proves that the farewell is absent, so a
// change of wording would let it pass for the wrong reason; the first test, which needs the text
// present, catches that.
constexpr const char* kBanner = "Tovalin-R × 企业微信 Bridge";
constexpr const char* kFarewell = "正在退出...";

using test::style_of;

class WecomCommandTest : public test::TempHome {
protected:
    // Both fakes are members, so they exist before SetUp writes their addresses into the
    // configuration.
    F model;
    WecomRobotServer robot;

    void SetUp() override {
        for (const char* name : {"WECOM_CORP_ID", "WECOM_SECRET", "WECOM_BOT_ID", "WECOM_WS_URL"}) set_env(name, std::nullopt);
        // The commands speak the session's language: Chinese here (LC_MESSAGES), with a UTF-8 character
        // type for tmux.
        set_env("LC_ALL", std::nullopt);
        // LC_ALL outranks the single LC_ variables, so these two settings count only because it
        // was unset first.
        set_env("LC_CTYPE", "C.UTF-8");
        set_env("LC_MESSAGES", "zh_CN.UTF-8");
        const ordered_json profile{{"model", "fake-model"}, {"api_key", "sk-test"}, {"base_url", model.base_url()}, {"timeout", 10}};
        const ordered_json user{{"llm", {{"active_profile", "test"}, {"profiles", {{"test", profile}}}}},
                                {"im", {{"wecom", {{"bot_id", "bot-1"}, {"secret", "s3cret"}, {"ws_url", robot.url()}}}}}};
        // The command runs as a separate process and learns the addresses of the fakes from this
        // file, so it has to be written before a TmuxSession is started.
        test::write_file(utils::PathManager::get_config_file(), user.dump(2));
    }
};

TEST_F(WecomCommandTest, AnswersAMessageAndSaysGoodbyeOnCtrlC) {
    // The replies are queued in the order the agent uses them, first the decision to answer
    // directly and then the streamed answer. Both must be in place before the message is pushed.
    model.reply_text(R"({"mode": "direct", "task": "greet"})");
    model.reply_stream({F::text_chunk("Hello "), F::text_chunk("from the bridge"), F::finish_chunk("stop")});
    test::TmuxSession pane(home() / "tmux", {test::cli_path(), "wecom"});
    ASSERT_TRUE(pane.started());
    // A message can be pushed only once the command has subscribed, hence the wait before
    // push_message.
    ASSERT_TRUE(robot.wait_frame("aibot_subscribe", 1, 60s)) << pane.screen();
    EXPECT_TRUE(pane.wait_for_text(kBanner)) << pane.screen();

    const auto req = robot.push_message({{"msgid", "cli-1"},
                                         {"msgtype", "text"},
                                         {"text", {{"content", "hello bridge"}}},
                                         {"from", {{"userid", "alice"}}},
                                         {"chattype", "single"}});
    const auto reply = robot.wait_frame("aibot_respond_msg", 1, 60s);
    ASSERT_TRUE(reply) << pane.screen();
    // The request id ties the answer to the pushed message; the text alone would not show which
    // message was answered.
    EXPECT_EQ(reply->frame["headers"]["req_id"], req);
    EXPECT_EQ(reply->frame["body"]["stream"]["content"], "Hello from the bridge");
    // The command must still be running after its answer, so that the exit checked below is due to
    // Ctrl+C.
    EXPECT_FALSE(pane.exit_status());

    pane.send_keys("C-c");
    ASSERT_TRUE(pane.wait_for_exit()) << pane.screen();
    EXPECT_EQ(pane.exit_status(), 0) << pane.screen();
    // The escape sequences are kept because style_of needs them to tell bold, faint and coloured
    // text apart.
    const auto styled = pane.screen(/*escapes=*/true);
    const auto banner = style_of(styled, kBanner);
    EXPECT_TRUE(banner.found && banner.bold && banner.foreground == 36) << styled;
    const auto farewell = style_of(styled, kFarewell);
    EXPECT_TRUE(farewell.found && farewell.faint && !farewell.bold) << styled;
    EXPECT_TRUE(robot.wait_open_connections(0)) << "the connection was closed on the way out";

    // The sender's session was kept for the next run, in the workspace folder.
    std::optional<ordered_json> saved;
    // The file is found by name, so the test does not depend on where the workspace folder lies
    // under the home. A missing file and one that does not parse both leave the value empty and
    // stop at the assertion below.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home())) {
        if (entry.path().filename() == "wecom_sessions.json") saved = utils::json_parse(test::read_file(entry.path()));
    }
    ASSERT_TRUE(saved);
    EXPECT_TRUE(saved->contains("alice")) << saved->dump();
}

TEST_F(WecomCommandTest, ARefusedRobotEndsTheCommandWithoutTheFarewell) {
    // The refusal is set before the command starts, since the command subscribes by itself.
    robot.set_subscribe(WecomRobotServer::Subscribe::refuse);
    test::TmuxSession pane(home() / "tmux", {test::cli_path(), "wecom"});
    ASSERT_TRUE(pane.started());
    // No key is sent here, so the exit can only come from the command itself.
    ASSERT_TRUE(pane.wait_for_exit()) << pane.screen();
    EXPECT_EQ(pane.exit_status(), 0) << pane.screen();
    const auto screen = pane.screen();
    EXPECT_NE(screen.find(kBanner), std::string::npos) << screen;
    EXPECT_EQ(screen.find(kFarewell), std::string::npos) << screen;
    EXPECT_EQ(robot.connections(), 1) << "a refused robot is not retried";
}

}  // namespace wecom_command_itest
}  // namespace tovalin::im

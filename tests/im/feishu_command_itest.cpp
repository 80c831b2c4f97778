// `tovalin feishu` run for real in a terminal (tmux) against the fake Feishu platform, its fake long
// connection and the fake model server: the banner, a message answered by the real agent, Ctrl+C with
// the farewell; a receiver that gives up ends the command without one; missing credentials are an
// error; and in a process whose bridge already runs the command only keeps the process alive.

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/im/built_programs.h"
#include "support/fake_llm_servers.h"
#include "support/im/feishu_fake.h"
#include "support/im/feishu_ws_fake.h"
#include "support/poll_until.h"
#include "support/screen_style.h"
#include "support/temp_home.h"
#include "support/tmux_session.h"
#include "utils/paths.h"
#include "utils/text.h"

namespace tovalin::im {
namespace {

using F = test::FakeOpenAIServer;
using test::FeishuFake;
using test::FeishuWsFake;
using test::TmuxSession;
using ordered_json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// The fakes run inside the test process while the command runs as a child in a terminal. The
// config file carries the fakes' addresses to the child, so a test that changes the config, the
// locale or a fake's behaviour has to do it before it builds its TmuxSession.
class FeishuCommandTest : public test::TempHome {
protected:
    void SetUp() override {
        // A value left over from the developer's shell could stand in for a missing credential and
        // let the error cases pass as configured.
        for (const char* name : {"FEISHU_APP_ID", "FEISHU_APP_SECRET", "FEISHU_BASE_URL"}) set_env(name, std::nullopt);
        // The commands speak the session's language: Chinese here (LC_MESSAGES), with a UTF-8 character
        // type for tmux.
        set_env("LC_ALL", std::nullopt);
        // LC_ALL outranks the single categories, so these two count only once it is unset. C.UTF-8
        // names no language, which lets a test switch LC_MESSAGES alone.
        set_env("LC_CTYPE", "C.UTF-8");
        set_env("LC_MESSAGES", "zh_CN.UTF-8");
        // The config names just the REST fake's address, so the socket fake has to be discoverable
        // through that same server.
        ws.install_discovery(fake.server());
        write_config(true);
    }
    // Replaces the whole user config. SetUp writes it with credentials, and a test may call this
    // again with false before it starts the command.
    void write_config(bool with_credentials) {
        const ordered_json profile{{"model", "fake-model"}, {"api_key", "sk-test"}, {"base_url", model.base_url()}, {"timeout", 10}};
        // base_url stays even without credentials, so a command that wrongly went on would still
        // reach the fakes and be counted there.
        ordered_json feishu{{"base_url", fake.base_url()}};
        if (with_credentials) {
            feishu["app_id"] = FeishuFake::kAppId;
            feishu["app_secret"] = FeishuFake::kAppSecret;
        }
        const ordered_json user{{"llm", {{"active_profile", "test"}, {"profiles", {{"test", profile}}}}},
                                {"im", {{"feishu", feishu}}}};
        test::write_file(utils::PathManager::get_config_file(), user.dump(2));
    }
    // Feishu carries a message's content as a JSON string inside the event, not as a nested
    // object, hence the separate dump of {"text": ...}.
    std::string push(const std::string& text) {
        return ws.push_message({{"content", utils::json_dumps(ordered_json{{"text", text}})},
                                {"chat_id", "oc_p2p"},
                                {"chat_type", "p2p"}},
                               1, "ou_alice");
    }

    // Fixture members outlive the locals of a test body, so the servers still answer while the
    // TmuxSession is torn down.
    FeishuFake fake;
    FeishuWsFake ws;
    F model;
};

TEST_F(FeishuCommandTest, BannerThenAnAnsweredMessageThenCtrlCSaysFarewell) {
    // One message costs two model calls: this JSON picks the direct mode, then the stream below
    // gives the answer. The order of the two replies matters, since only the streamed text should
    // reach the sender.
    model.reply_text(ordered_json{{"mode", "direct"}, {"task", "say hello"}}.dump());
    model.reply_stream({F::text_chunk("Hello "), F::text_chunk("from the bridge"), F::finish_chunk("stop")});
    TmuxSession term(home() / "tmux", {test::cli_path(), "feishu"});
    ASSERT_TRUE(term.started());
    ASSERT_TRUE(term.wait_for_text("Tovalin-R × 飞书 Bridge")) << term.screen();
    // The message travels over the socket, so it can be pushed only once the command has
    // connected.
    ASSERT_TRUE(ws.wait_for_connections(1, 60s)) << term.screen();

    push("你好");
    ASSERT_TRUE(fake.wait_for_sent(1, 60s)) << term.screen();
    const auto sent = fake.sent().front();
    // In a p2p chat the answer is addressed to the sender's id and not to the chat id oc_p2p.
    EXPECT_EQ(sent["receive_id"], "ou_alice");
    // The content is itself a JSON string, hence the second parse. The two text chunks arrive as
    // one joined message, not as two.
    EXPECT_EQ(ordered_json::parse(sent["content"].get<std::string>())["text"], "Hello from the bridge");

    // Still running after the answer, so the exit below is the work of Ctrl+C.
    EXPECT_FALSE(term.exit_status().has_value());
    term.send_keys("C-c");
    EXPECT_EQ(term.wait_for_exit(30s), 0) << term.screen();
    const auto screen = term.screen();
    // The leading newline checks that the farewell starts a row of its own, not behind whatever
    // Ctrl+C left on the current one.
    EXPECT_NE(screen.find("\n正在退出..."), std::string::npos) << screen;
    EXPECT_TRUE(ws.wait_for_client_closes(1));
    // Bold cyan banner, dimmed farewell.
    const auto styled = term.screen(true);
    const auto banner = test::style_of(styled, "Tovalin-R × 飞书 Bridge");
    EXPECT_TRUE(banner.found && banner.bold && banner.foreground == 36) << styled;
    const auto farewell = test::style_of(styled, "正在退出...");
    EXPECT_TRUE(farewell.found && farewell.faint && !farewell.bold) << styled;
}

// Ctrl+C while the model is still writing the answer: the farewell shows, the answer is finished and
// reaches the sender, and then the command ends.
TEST_F(FeishuCommandTest, CtrlCWhileAnAnswerIsWrittenLetsItReachTheSender) {
    model.reply_text(ordered_json{{"mode", "direct"}, {"task", "say hello"}}.dump());
    std::promise<void> release;
    // A shared future can be copied into the route's handler, which a plain std::future cannot,
    // and it may be waited on more than once.
    auto released = release.get_future().share();
    std::atomic<bool> asked{false};
    // A failed ASSERT returns from the test at once. The destructor then still frees the handler,
    // which would otherwise wait forever inside the fake server.
    struct Release {
        std::promise<void>& p;
        bool done = false;
        void now() {
            // A second set_value would throw std::future_error, so the exchange makes the
            // destructor's call do nothing after an explicit now().
            if (!std::exchange(done, true)) p.set_value();
        }
        ~Release() { now(); }
    } release_at_end{release};
    model.http().route(F::kPath, [released, &asked](const test::RecordedRequest&) {
        // Set before the wait, so the test knows that the answer is in progress while it is still
        // held back.
        asked = true;
        released.wait();
        std::vector<test::SseEventText> events;
        for (const auto& chunk : {F::text_chunk("Finished "), F::text_chunk("after Ctrl+C"), F::finish_chunk("stop")})
            events.push_back({"", chunk.dump()});
        events.push_back({"", "[DONE]"});
        return test::sse_reply(events, {});
    });
    TmuxSession term(home() / "tmux", {test::cli_path(), "feishu"});
    ASSERT_TRUE(term.started());
    ASSERT_TRUE(ws.wait_for_connections(1, 60s)) << term.screen();

    push("你好");
    // Ctrl+C sent any earlier could stop the command before the answer has begun, which is a
    // different case.
    ASSERT_TRUE(test::poll_until([&] { return asked.load(); }, 60s)) << term.screen();
    term.send_keys("C-c");
    ASSERT_TRUE(term.wait_for_text("正在退出...")) << term.screen();
    ASSERT_TRUE(ws.wait_for_client_closes(1, 60s)) << "the stop has closed the connection";
    // The answer is let go only after the connection is seen closed. What arrives next therefore
    // went out through the REST API, and the stop did not wait for the model before closing the
    // socket.
    release_at_end.now();
    ASSERT_TRUE(fake.wait_for_sent(1, 60s)) << term.screen();
    EXPECT_EQ(ordered_json::parse(fake.sent().front()["content"].get<std::string>())["text"], "Finished after Ctrl+C");
    EXPECT_EQ(term.wait_for_exit(60s), 0) << term.screen();
}

TEST_F(FeishuCommandTest, ReceiverThatGivesUpEndsTheCommandWithoutFarewell) {
    // One attempt allowed, and the connection refuses it.
    ws.set_client_config({{"PingInterval", 120}, {"ReconnectCount", 0}, {"ReconnectInterval", 0}, {"ReconnectNonce", 0}});
    ws.refuse_handshakes(403);
    TmuxSession term(home() / "tmux", {test::cli_path(), "feishu"});
    ASSERT_TRUE(term.started());
    // No key is sent here: the command ends by itself, and giving up still counts as exit code 0.
    EXPECT_EQ(term.wait_for_exit(60s), 0) << term.screen();
    const auto screen = term.screen();
    EXPECT_NE(screen.find("Tovalin-R × 飞书 Bridge"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("正在退出..."), std::string::npos) << screen;
}

TEST_F(FeishuCommandTest, MissingCredentialsAreAnErrorNamingTheConfigFile) {
    write_config(false);
    TmuxSession term(home() / "tmux", {test::cli_path(), "feishu"});
    ASSERT_TRUE(term.started());
    // Exit code 1 sets this apart from the receiver that gives up, which ends with 0.
    EXPECT_EQ(term.wait_for_exit(60s), 1) << term.screen();
    const auto screen = term.screen();
    EXPECT_NE(screen.find("错误：飞书长链接需要 app_id 和 app_secret"), std::string::npos) << screen;
    // The credentials are checked before any connection is tried.
    EXPECT_EQ(ws.connections(), 0);
}

// In an English session the command's own texts are English: the error and where to fix it, and the
// farewell.
TEST_F(FeishuCommandTest, AnEnglishSessionGetsEnglishTexts) {
    set_env("LC_MESSAGES", "en_US.UTF-8");
    // This config also serves the second half, where the host program reaches its keep-alive text
    // without credentials.
    write_config(false);
    {
        TmuxSession term(home() / "tmux", {test::cli_path(), "feishu"});
        ASSERT_TRUE(term.started());
        EXPECT_EQ(term.wait_for_exit(60s), 1) << term.screen();
        const auto screen = term.screen();
        EXPECT_NE(screen.find("Error: The Feishu long connection needs app_id and app_secret: fill them in the im.feishu "
                              "section of " + utils::PathManager::get_config_file().string()),
                  std::string::npos)
            << screen;
        EXPECT_EQ(screen.find("飞书长链接"), std::string::npos) << screen;
    }
    // The first session ended with its block, and this one gets a directory of its own.
    TmuxSession term(home() / "tmux2", {test::feishu_command_host_path(), "feishu"});
    ASSERT_TRUE(term.started());
    ASSERT_TRUE(term.wait_for_text("keeping the process running... (Ctrl+C to quit)")) << term.screen();
    term.send_keys("C-c");
    EXPECT_EQ(term.wait_for_exit(30s), 0) << term.screen();
    EXPECT_NE(term.screen().find("\nQuitting..."), std::string::npos) << term.screen();
}

TEST_F(FeishuCommandTest, WithABridgeAlreadyRunningItOnlyKeepsTheProcessAlive) {
    // The host program stands for a process whose bridge is already up, which the plain CLI
    // started in the other tests is not.
    TmuxSession term(home() / "tmux", {test::feishu_command_host_path(), "feishu"});
    ASSERT_TRUE(term.started());
    ASSERT_TRUE(term.wait_for_text("飞书长链接已由启动项自动建立，保持进程运行... (Ctrl+C 退出)")) << term.screen();
    EXPECT_FALSE(term.exit_status().has_value());
    term.send_keys("C-c");
    EXPECT_EQ(term.wait_for_exit(30s), 0) << term.screen();
    const auto screen = term.screen();
    EXPECT_NE(screen.find("\n正在退出..."), std::string::npos) << screen;
    // A banner would mean that the command had started a bridge of its own. The two zero counts
    // below show the same from the servers' side.
    EXPECT_EQ(screen.find("Bridge"), std::string::npos) << screen;
    EXPECT_EQ(ws.connections(), 0);
    EXPECT_EQ(fake.token_fetches(), 0);
}

}  // namespace
}  // namespace tovalin::im

// `tovalin gateway-worker` as a real child process against a gateway running in this test: with the
// gateway's token file it joins and answers a channel message through the real agent (the model is the
// fake OpenAI-compatible server); without a token the gateway refuses it and its error says why.

#include <signal.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "middleware/im/gateway/gateway.h"
#include "support/im/built_programs.h"
#include "support/fake_llm_servers.h"
#include "support/im/fake_channel_adapter.h"
#include "support/loop_thread.h"
#include "support/poll_until.h"
#include "support/temp_home.h"
#include "utils/paths.h"

// Runs the built command-line program as a child and judges it by its exit status, its two output
// files and the number of agents the gateway counts. The fixture writes a configuration into a
// temporary home and starts a gateway on a loop thread, on ports the system picks. The child
// copies the test's environment when it is spawned, so the language variables and config.json must
// be in place before a WorkerProcess is built. The gateway lives on the loop thread, so the test
// thread reads its state through loop.call.
extern char** environ;

namespace tovalin::im {
namespace {

namespace fs = std::filesystem;
using F = test::FakeOpenAIServer;

// A child process whose output goes to two files; ended by SIGINT (or killed at the end of the test).
class WorkerProcess {
public:
    // Takes args by value because argv only borrows the strings' buffers, which must stay alive
    // until posix_spawn returns.
    WorkerProcess(std::vector<std::string> args, const fs::path& out, const fs::path& err) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // posix_spawn does no PATH search, so argv[0] must be a usable path. It returns the error
        // number instead of setting errno.
        const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // A failed spawn may leave pid_ unspecified; -1 makes started() false and keeps the
        // destructor from signalling anything.
        if (rc != 0) pid_ = -1;
    }
    // Acts only on a child not yet reaped: once status_ is set, the system may have given the pid
    // to another process. The blocking waitpid after SIGKILL leaves no zombie behind.
    ~WorkerProcess() {
        if (pid_ > 0 && !status_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool started() const { return pid_ > 0; }
    // Call only after started() was true and before wait() has returned a status, since kill with
    // pid -1 addresses every process the user may signal.
    void interrupt() { kill(pid_, SIGINT); }
    // The exit status once the child has ended within `limit`.
    std::optional<int> wait(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!status_ && std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            // WNOHANG makes waitpid return 0 while the child runs, so the loop sleeps and asks
            // again. A child that calls exit(1) yields 1; one ended by any signal yields 128,
            // whichever signal it was.
            if (waitpid(pid_, &status, WNOHANG) == pid_) status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
            else std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return status_;
    }

private:
    pid_t pid_ = -1;
    // Empty until the child is reaped. A child can be reaped only once, so the result is kept for
    // later calls and for the destructor.
    std::optional<int> status_;
};

class GatewayWorkerCliTest : public test::TempHome {
protected:
    test::LoopThread loop;
    ChannelRegistry registry;
    F model;
    std::shared_ptr<Gateway> gateway;

    void SetUp() override {
        // The command speaks the session's language: Chinese here.
        set_env("LC_ALL", std::nullopt);
        // LC_ALL would override LC_MESSAGES, which is why it is cleared first. The tests that want
        // English then need to change only this variable.
        set_env("LC_MESSAGES", "zh_CN.UTF-8");
        test::FakeChannelAdapter::register_kind(registry, ChannelType::WECHAT);
        const ordered_json profile{{"model", "fake-model"}, {"api_key", "sk-test"}, {"base_url", model.base_url()}, {"timeout", 10}};
        const ordered_json user{{"llm", {{"active_profile", "test"}, {"profiles", {{"test", profile}}}}},
                                {"gateway", {{"enabled", true}}},
                                {"im", {{"wechat", {{"enabled", true}}}}}};
        test::write_file(utils::PathManager::get_config_file(), user.dump(2));
        GatewayOptions o;
        // Port 0 lets the system choose a free port, so tests can run side by side; the real
        // number is read back through websocket_port().
        o.websocket_port = 0;
        o.webhook_port = 0;
        // The gateway gets a plain pointer, so the registry must outlive it; TearDown drops the
        // gateway before the members are destroyed.
        o.registry = &registry;
        o.token_file = home() / "elsewhere" / "gateway.token";
        gateway = std::make_shared<Gateway>(loop.executor(), o);
        set_gateway(gateway);  // the router reaches the channel accounts through it
        loop.run(gateway->start());
    }

    // The order matters: shutdown and the final release both need a running loop, so the loop
    // stops only after them, and the temporary home goes last.
    void TearDown() override {
        loop.run(gateway->shutdown());
        set_gateway(nullptr);
        loop.call([&] { gateway.reset(); });
        loop.stop();
        TempHome::TearDown();
    }

    // The configuration the child reads, with the gateway's worker endpoint at `port`.
    void configure_gateway_port(std::uint16_t port) {
        // Edits the file SetUp wrote instead of replacing it, so the model profile and the channel
        // settings survive. Call it before spawning the child.
        auto user = nlohmann::ordered_json::parse(test::read_file(utils::PathManager::get_config_file()));
        user["gateway"]["websocket_host"] = "127.0.0.1";
        user["gateway"]["websocket_port"] = port;
        test::write_file(utils::PathManager::get_config_file(), user.dump(2));
    }

    std::vector<std::string> command(std::vector<std::string> extra) {
        // The address must stay at index 3, because the test without a gateway overwrites args[3].
        std::vector<std::string> args{test::cli_path(), "gateway-worker", "--url",
                                      "ws://127.0.0.1:" + std::to_string(loop.call([&] { return gateway->websocket_port(); })),
                                      "--agent-id", "cli_worker"};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    bool agent_connected() {
        const auto stats = loop.call([&] { return gateway->getStats(); });
        // True for exactly one agent, which is enough as each test has its own gateway.
        return stats["routing"]["agents"] == 1;
    }
};


TEST_F(GatewayWorkerCliTest, JoinsWithTheTokenFileAndAnswersThroughTheGateway) {
    // Two model replies are scripted in order: a JSON object with the direct mode, then a stream
    // whose chunks "Hello " and "from the worker" join into the one message expected below.
    model.reply_text(nlohmann::ordered_json{{"mode", "direct"}, {"task", "say hello"}}.dump());
    model.reply_stream({F::text_chunk("Hello "), F::text_chunk("from the worker"), F::finish_chunk("stop")});
    const auto out = home() / "out.txt";
    const auto err = home() / "err.txt";
    WorkerProcess child(command({"--token-file", (home() / "elsewhere" / "gateway.token").string()}), out, err);
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(test::poll_until([&] { return agent_connected() || child.wait(std::chrono::milliseconds(0)); },
                                 std::chrono::seconds(60)))
        << test::read_file(err);
    ASSERT_TRUE(agent_connected()) << test::read_file(out) << test::read_file(err);

    // The account starts only after the worker has joined, so the message emitted below finds an
    // agent.
    loop.run(gateway->startAccount("wechat_main", ChannelType::WECHAT, ordered_json::object(), ConnectionMode::POLLING));
    auto adapter = std::dynamic_pointer_cast<test::FakeChannelAdapter>(registry.get_adapter("wechat_main"));
    ASSERT_TRUE(adapter);
    adapter->emit("wx-user", "你好", "wx-user");
    ASSERT_TRUE(adapter->wait_for_sent(1, std::chrono::seconds(60))) << test::read_file(out);
    EXPECT_EQ(adapter->sent()[0].chat_id, "wx-user");
    EXPECT_EQ(adapter->sent()[0].content, "Hello from the worker");

    child.interrupt();
    const auto status = child.wait(std::chrono::seconds(30));
    ASSERT_TRUE(status) << "the worker did not end on Ctrl+C";
    // 0 means the worker handled SIGINT and exited by itself; death by the signal would have given
    // 128.
    EXPECT_EQ(*status, 0);
    const auto printed = test::read_file(out);
    EXPECT_NE(printed.find("Tovalin-R × Gateway Agent Worker"), std::string::npos);
    EXPECT_NE(printed.find("正在退出..."), std::string::npos);
    // The terminal shows the banner and problems only; the start-up's INFO lines go to the log file.
    const auto shown = printed + test::read_file(err);
    EXPECT_EQ(shown.find("INFO"), std::string::npos) << shown;
}

// Without --url the worker joins the gateway that config.json describes, not one on the built-in port
// (which, on a shared machine, may be another user's); in an English session it says goodbye in English.
TEST_F(GatewayWorkerCliTest, WithoutAnAddressItJoinsTheConfiguredGateway) {
    set_env("LC_MESSAGES", "en_US.UTF-8");
    // The port is known only once the gateway runs, so it is written into the configuration here,
    // ahead of the spawn.
    configure_gateway_port(loop.call([&] { return gateway->websocket_port(); }));
    const auto out = home() / "out.txt";
    const auto err = home() / "err.txt";
    // Built by hand because command() always adds --url.
    WorkerProcess child({test::cli_path(), "gateway-worker", "--agent-id", "cli_worker", "--token-file",
                         (home() / "elsewhere" / "gateway.token").string()},
                        out, err);
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(test::poll_until([&] { return agent_connected() || child.wait(std::chrono::milliseconds(0)); },
                                 std::chrono::seconds(60)))
        << test::read_file(err);
    ASSERT_TRUE(agent_connected()) << test::read_file(out) << test::read_file(err);
    child.interrupt();
    const auto status = child.wait(std::chrono::seconds(30));
    ASSERT_TRUE(status) << "the worker did not end on Ctrl+C";
    EXPECT_EQ(*status, 0);
    const auto printed = test::read_file(out);
    EXPECT_NE(printed.find("\nQuitting..."), std::string::npos) << printed;
    EXPECT_EQ(printed.find("正在退出"), std::string::npos) << printed;
}

TEST_F(GatewayWorkerCliTest, NoGatewayAtTheAddressIsOnePlainSentence) {
    set_env("LC_MESSAGES", "en_US.UTF-8");
    boost::asio::io_context io;
    std::uint16_t port = 0;
    {
        // Binding to port 0 yields a free port number, and leaving the block closes the acceptor,
        // so a connection to that port is refused.
        boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
        port = probe.local_endpoint().port();
    }
    auto args = command({});
    args[3] = "ws://127.0.0.1:" + std::to_string(port);
    const auto out = home() / "out.txt";
    const auto err = home() / "err.txt";
    WorkerProcess child(args, out, err);
    ASSERT_TRUE(child.started());
    const auto status = child.wait(std::chrono::seconds(60));
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1);
    const auto errors = test::read_file(err);
    EXPECT_NE(errors.find("Error: cannot connect to the gateway at 127.0.0.1:" + std::to_string(port) + ": Connection refused"),
              std::string::npos)
        << errors;
    // Boost can append a "[system:...]" tag with the error number to its messages; the user should
    // see only the sentence.
    EXPECT_EQ(errors.find("[system:"), std::string::npos) << errors;
}

TEST_F(GatewayWorkerCliTest, WithoutTheTokenTheGatewayRefusesAndSaysWhy) {
    set_env("LC_MESSAGES", "en_US.UTF-8");
    // No token beside config.json: the gateway wrote its token elsewhere.
    const auto out = home() / "out.txt";
    const auto err = home() / "err.txt";
    // The address is the running gateway's and only the token is left out, so the refusal comes
    // from the gateway and not from a failed connection.
    WorkerProcess child(command({}), out, err);
    ASSERT_TRUE(child.started());
    const auto status = child.wait(std::chrono::seconds(60));
    ASSERT_TRUE(status) << "the refused worker kept running";
    EXPECT_EQ(*status, 1);
    const auto errors = test::read_file(err);
    EXPECT_NE(errors.find("Error: "), std::string::npos) << errors;
    EXPECT_NE(errors.find("unauthorized"), std::string::npos) << errors;
    EXPECT_FALSE(agent_connected());
}

}  // namespace
}  // namespace tovalin::im

// The gateway against hostile peers and slow platforms, over real sockets: a repeated CONNECT that
// tries another name, an inbound text far over the limit, an agent connection whose peer stopped
// reading, a platform send that hangs, and descriptor exhaustion on both listening ports.

#include <dirent.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/system/error_code.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "gateway_fixture.h"
#include "support/im/stub_worker.h"
#include "support/log_capture.h"
#include "support/run_async.h"
#include "utils/net/http_client.h"

namespace tovalin::im {
namespace {

using namespace std::chrono_literals;
using test::WsTestClient;

TEST_F(GatewayFixture, RepeatedConnectKeepsTheConnectionsName) {
    test::StubWorker worker(port_, token_);
    ASSERT_TRUE(worker.connected());
    start_account("wecom_main", ChannelType::WECOM);
    auto wecom = adapter("wecom_main");
    struct Case {
        const char* name;
        const char* source;
        const char* source_type;
        bool with_token;
        bool kept;  // the connection stays open
    };
    const Case cases[] = {
        {"another agent's name", "agent_main", "tool", true, false},
        {"another type", "probe_tool", "agent", true, false},
        {"same name without the token", "probe_tool", "tool", false, false},
        {"same name and token", "probe_tool", "tool", true, true},
    };
    std::size_t answers = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto probe = peer("probe_tool", "tool");
        nlohmann::json again{{"type", "connect"}, {"source", c.source}, {"source_type", c.source_type}, {"metadata", nlohmann::json::object()}};
        if (c.with_token) again["metadata"]["auth_token"] = token_;
        ASSERT_TRUE(probe->send_json(again));
        if (c.kept) {
            EXPECT_TRUE(probe->read_type("connect_ack"));
        } else {
            EXPECT_EQ(probe->wait_closed(), 1008);
        }
        // The desktop's worker still gets the users' messages and answers them.
        wecom->emit("u1", "hello", "alice");
        ASSERT_TRUE(wecom->wait_for_sent(++answers));
        EXPECT_EQ(wecom->sent().back().content, "echo: hello");
        EXPECT_TRUE(eventually([&] { return gateway_->connection_manager().pool().get_by_source("agent_main") != nullptr; }));
        probe->close();
        EXPECT_TRUE(eventually([&] { return gateway_->connection_manager().pool().get("ws:probe_tool") == nullptr; }));
    }
    // The worker counts an answer once it has sent it, which can be after the gateway handed it on.
    EXPECT_TRUE(eventually([&] { return worker.answered() == answers; }));
}

TEST_F(GatewayFixture, OversizeInboundTextIsAnsweredAndTheAgentGoesOn) {
    test::StubWorker worker(port_, token_);
    ASSERT_TRUE(worker.connected());
    start_account("wechat_main", ChannelType::WECHAT);
    auto wechat = adapter("wechat_main");
    // Carried twice, as the bot server's frames do: as the text and inside the raw message.
    const std::string huge(9'000'000, 'x');
    wechat->emit("u1", huge, "alice", {{"raw_message", huge}});
    ASSERT_TRUE(wechat->wait_for_sent(1));
    EXPECT_EQ(wechat->sent()[0].chat_id, "u1");
    EXPECT_EQ(wechat->sent()[0].content, kMessageTooLongReply);
    EXPECT_EQ(wechat->sent()[0].options["sender_id"], "alice");
    // The same sender and another one are answered by the agent at once.
    wechat->emit("u1", "again", "alice");
    wechat->emit("u2", "hi", "bob");
    ASSERT_TRUE(wechat->wait_for_sent(3));
    std::set<std::string> answers;
    for (const auto& sent : wechat->sent()) answers.insert(sent.chat_id + ":" + sent.content);
    EXPECT_TRUE(answers.count("u1:echo: again"));
    EXPECT_TRUE(answers.count("u2:echo: hi"));
    EXPECT_TRUE(eventually([&] { return worker.answered() == 2u; }));
    // The limit itself still passes.
    wechat->emit("u3", std::string(kMaxInboundTextBytes, 'y'), "carol");
    ASSERT_TRUE(wechat->wait_for_sent(4));
    EXPECT_EQ(wechat->sent()[3].content.size(), kMaxInboundTextBytes + 6);
}

// Connects `ws` to the worker endpoint with a small receive buffer (the gateway's queue then moves only
// as the peer reads) and sends its CONNECT as the agent `source`.
void connect_agent(boost::beast::websocket::stream<boost::asio::ip::tcp::socket>& ws, std::uint16_t port,
                   const std::string& token, const std::string& source) {
    auto& socket = ws.next_layer();
    socket.open(boost::asio::ip::tcp::v4());
    socket.set_option(boost::asio::socket_base::receive_buffer_size(4096));
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    ws.handshake("127.0.0.1", "/");
    ws.text(true);
    ws.write(boost::asio::buffer(
        nlohmann::json{{"type", "connect"}, {"source", source}, {"source_type", "agent"}, {"metadata", {{"auth_token", token}}}}.dump()));
}

// An agent peer that completed its CONNECT and then never reads: its queue overflows and the
// connection is marked as failed.
class NonReadingPeer {
public:
    NonReadingPeer(std::uint16_t port, const std::string& token) : ws_(io_) { connect_agent(ws_, port, token, "agent_stuck"); }
    // Whether the gateway has closed the TCP connection (reads everything it sent until then).
    bool closed_by_gateway() {
        boost::system::error_code ec;
        boost::beast::flat_buffer buffer;
        while (!ec) {
            buffer.clear();
            ws_.read(buffer, ec);
        }
        return true;
    }

private:
    boost::asio::io_context io_;
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
};

TEST_F(GatewayFixture, FailedAgentConnectionIsClosedAndNewConversationsGoToLiveAgents) {
    NonReadingPeer stuck(port_, token_);
    ASSERT_TRUE(eventually([&] { return gateway_->connection_manager().pool().get("ws:agent_stuck") != nullptr; }));
    // The messages the stuck agent took wait for the next one, which comes once the stuck one is cut
    // off: on a loaded machine (a sanitized build queueing 24 MB) that is past the usual wait for an
    // agent, whose notice is not what this case is about.
    loop_.call([&] {
        gateway_->router().set_send_stall_limit(std::chrono::milliseconds(500));
        gateway_->router().set_hold_limit(std::chrono::minutes(10));
    });
    start_account("wecom_main", ChannelType::WECOM);
    auto wecom = adapter("wecom_main");
    const std::string text(60'000, 'z');
    // Some 24 MB, past what the agent's queue takes: its queue fills and stands still, and it is cut off.
    const std::size_t flooded = 400;
    for (std::size_t i = 0; i < flooded; ++i) wecom->emit("flood" + std::to_string(i), text, "flooder");
    ASSERT_TRUE(eventually([&] { return gateway_->connection_manager().pool().get("ws:agent_stuck") == nullptr; },
                           std::chrono::seconds(30)));
    EXPECT_TRUE(stuck.closed_by_gateway());
    EXPECT_TRUE(loop_.call([&] { return gateway_->router().routing_table().get_targets("agent").empty(); }));
    // The live agent reads on a busy machine: a short pause of its echoes is no stall.
    loop_.call([&] { gateway_->router().set_send_stall_limit(std::chrono::seconds(30)); });

    // The next agent answers what the stuck one took and left (some 16 MiB of text each way, which a
    // sanitized build on a busy machine takes a while to echo), then the new conversations.
    test::StubWorker worker(port_, token_, {.source = "agent_live"});
    ASSERT_TRUE(worker.connected());
    for (const char* chat : {"new1", "new2", "new3", "new4", "new5", "new6"}) wecom->emit(chat, "hello", chat);
    ASSERT_TRUE(wecom->wait_for_sent(flooded + 6, std::chrono::seconds(240)));
    std::map<std::string, int> answers;
    for (const auto& sent : wecom->sent()) {
        ++answers[sent.chat_id];
        EXPECT_EQ(sent.content, sent.chat_id.rfind("new", 0) == 0 ? "echo: hello" : "echo: " + text);
    }
    EXPECT_EQ(answers.size(), flooded + 6);
    for (const auto& [chat, count] : answers) EXPECT_EQ(count, 1) << chat;
}

// An agent whose connection failed (marked, not yet gone) still holds older messages of a conversation:
// the conversation's newer ones wait for those to be handed over and go after them.
TEST_F(GatewayFixture, FailedAgentsMessagesGoBeforeNewerOnesOfTheirConversation) {
    auto failing = peer("agent_a");
    start_account("wecom_main", ChannelType::WECOM);
    auto wecom = adapter("wecom_main");
    for (int i = 0; i < 5; ++i) wecom->emit("chat1", "m" + std::to_string(i), "s");
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(failing->read_type("channel_message"));
    test::StubWorker live(port_, token_, {.source = "agent_b"});
    ASSERT_TRUE(live.connected());
    loop_.call([&] { gateway_->connection_manager().pool().get_by_source("agent_a")->state = ConnectionState::ERROR; });
    for (int i = 5; i < 8; ++i) wecom->emit("chat1", "m" + std::to_string(i), "s");
    ASSERT_TRUE(eventually([&] { return gateway_->router().in_hand() == 8u; }));
    EXPECT_TRUE(wecom->sent().empty());
    failing->abort();
    ASSERT_TRUE(wecom->wait_for_sent(8));
    for (int i = 0; i < 8; ++i) EXPECT_EQ(wecom->sent()[i].content, "echo: m" + std::to_string(i));
}

// An agent that reads its frames one at a time with a pause after each (its receive buffer small), and
// answers each channel_message with "echo: " and
// the message's first word.
class SlowReadingAgent {
public:
    SlowReadingAgent(std::uint16_t port, const std::string& token, std::chrono::milliseconds pause) : ws_(io_) {
        connect_agent(ws_, port, token, "agent_main");
        thread_ = std::thread([this, pause] { run(pause); });
    }
    ~SlowReadingAgent() {
        boost::system::error_code ec;
        ws_.next_layer().shutdown(boost::asio::socket_base::shutdown_both, ec);
        thread_.join();
    }
    std::size_t answered() const { return answered_; }

private:
    void run(std::chrono::milliseconds pause) {
        for (;;) {
            boost::system::error_code ec;
            boost::beast::flat_buffer buffer;
            ws_.read(buffer, ec);
            if (ec) return;
            const auto frame = nlohmann::json::parse(boost::beast::buffers_to_string(buffer.data()), nullptr, false);
            if (!frame.is_object()) continue;
            const std::string type = frame.value("type", "");
            nlohmann::json answer;
            if (type == "ping") {
                answer = {{"type", "pong"}, {"source", "agent_main"}, {"correlation_id", frame["id"]}};
            } else if (type == "channel_message") {
                std::this_thread::sleep_for(pause);
                const std::string content = frame.value("content", "");
                answer = {{"type", "agent_response"},
                          {"source", "agent_main"},
                          {"chat_id", frame["chat_id"]},
                          {"content", "echo: " + content.substr(0, content.find(' '))},
                          {"correlation_id", frame["id"]},
                          {"metadata",
                           {{"original_connection_id", frame["metadata"]["original_connection_id"]},
                            {"sender_id", frame["sender_id"]}}}};
                ++answered_;
            } else {
                continue;
            }
            ws_.write(boost::asio::buffer(answer.dump()), ec);
            if (ec) return;
        }
    }

    boost::asio::io_context io_;
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
    std::atomic<std::size_t> answered_{0};
    std::thread thread_;
};

class ShortHoldGateway : public GatewayFixture {
protected:
    // Production's: far above the pause between two reads of an agent that reads (over 5 s seen at a
    // load of 46 on 8 cores), and below what the messages that wait for room in its queue wait in all.
    static constexpr std::chrono::milliseconds kHold{20'000};
    GatewayOptions options() override {
        auto o = GatewayFixture::options();
        o.agent_hold_limit = kHold;
        return o;
    }
};

// A burst of long messages, each within the limit and together past the agent's queue, to an agent that
// reads them slowly: the messages that wait for room in its queue wait longer than the hold limit, as
// long as it reads. None is given up, the agent is not cut off, and every conversation is answered in
// order. (How fast a burst goes through is the benchmark's.)
TEST_F(ShortHoldGateway, ABurstWaitsAsLongAsTheAgentReads) {
    test::LogCapture logs;
    // Some 140 messages fill the queue: those behind them wait at least 21 s.
    SlowReadingAgent agent(port_, token_, std::chrono::milliseconds(150));
    ASSERT_TRUE(eventually([&] { return gateway_->connection_manager().pool().get("ws:agent_main") != nullptr; }));
    // Whether a queue that stands still means a dead agent is another case's: a loaded machine pauses
    // this one's reads for seconds.
    loop_.call([&] { gateway_->router().set_send_stall_limit(std::chrono::minutes(2)); });
    start_account("wecom_main", ChannelType::WECOM);
    auto wecom = adapter("wecom_main");
    const std::size_t burst = 180;  // some 11 MB: the queue takes some 8 MB before the rest waits
    const auto began = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < burst; ++i) {
        const std::string word = "w" + std::to_string(i) + " ";
        wecom->emit("chat" + std::to_string(i % 4), word + std::string(60'000 - word.size(), 'y'), "s");
    }
    ASSERT_TRUE(wecom->wait_for_sent(burst, std::chrono::seconds(270)));
    // The case shows what it is about only when the burst outlasted the hold limit.
    EXPECT_GT(std::chrono::steady_clock::now() - began, kHold);
    std::map<std::string, int> last;
    for (const auto& sent : wecom->sent()) {
        ASSERT_EQ(sent.content.rfind("echo: w", 0), 0u) << sent.content.substr(0, 80);
        const int i = std::stoi(sent.content.substr(7));
        EXPECT_EQ(sent.chat_id, "chat" + std::to_string(i % 4));
        if (last.count(sent.chat_id)) {
            EXPECT_LT(last[sent.chat_id], i) << sent.chat_id;
        }
        last[sent.chat_id] = i;
    }
    EXPECT_FALSE(logs.contains("No agent took message"));
    EXPECT_TRUE(loop_.call([&] { return gateway_->connection_manager().pool().get("ws:agent_main") != nullptr; }));
    EXPECT_EQ(agent.answered(), burst);
}

// Messages held for an agent whose queue stands still are given up a hold limit after it stopped
// reading, not a hold limit after they came.
TEST_F(ShortHoldGateway, HeldMessagesAreGivenUpOnceTheAgentStopsReading) {
    NonReadingPeer stuck(port_, token_);
    ASSERT_TRUE(eventually([&] { return gateway_->connection_manager().pool().get("ws:agent_stuck") != nullptr; }));
    // The stuck agent is not cut off here: only the hold gives its messages up.
    loop_.call([&] { gateway_->router().set_send_stall_limit(std::chrono::minutes(10)); });
    start_account("wecom_main", ChannelType::WECOM);
    auto wecom = adapter("wecom_main");
    const std::size_t burst = 200;  // some 12 MB: what the queue does not take waits
    for (std::size_t i = 0; i < burst; ++i) wecom->emit("chat" + std::to_string(i), std::string(60'000, 'z'), "s");
    ASSERT_TRUE(eventually([&] { return !wecom->sent().empty(); }, std::chrono::seconds(120)));
    for (const auto& sent : wecom->sent()) EXPECT_EQ(sent.content, kAssistantUnavailableReply);
}

TEST_F(GatewayFixture, HangingSendHoldsUpOnlyItsOwnConversation) {
    test::StubWorker worker(port_, token_);
    ASSERT_TRUE(worker.connected());
    start_account("wecom_main", ChannelType::WECOM, ConnectionMode::WEBSOCKET, {{"hang_chat", "slow"}});
    auto wecom = adapter("wecom_main");
    wecom->emit("slow", "first", "s");
    ASSERT_TRUE(eventually([&] { return wecom->hanging(); }));
    wecom->emit("slow", "second", "s");
    wecom->emit("fast", "hello", "f");
    ASSERT_TRUE(wecom->wait_for_sent(1));
    EXPECT_EQ(wecom->sent()[0].chat_id, "fast");
    // The slow chat's second answer waits for its first: order within a conversation holds.
    ASSERT_TRUE(eventually([&] { return worker.answered() == 3u; }));
    EXPECT_EQ(wecom->sent().size(), 1u);
    loop_.call([&] { wecom->release_hang(); });
    ASSERT_TRUE(wecom->wait_for_sent(3));
    EXPECT_EQ(wecom->sent()[1].content, "echo: first");
    EXPECT_EQ(wecom->sent()[2].content, "echo: second");
}

class ShortRouteGateway : public GatewayFixture {
protected:
    GatewayOptions options() override {
        auto o = GatewayFixture::options();
        o.route_timeout = 50ms;
        return o;
    }
};

TEST_F(ShortRouteGateway, SendPastItsLimitIsGivenUpAndNoLongerHoldsItsConversation) {
    test::StubWorker worker(port_, token_);
    ASSERT_TRUE(worker.connected());
    start_account("wecom_main", ChannelType::WECOM, ConnectionMode::WEBSOCKET, {{"hang_chat", "slow"}});
    auto wecom = adapter("wecom_main");
    test::LogCapture logs;
    wecom->emit("slow", "first", "s");
    ASSERT_TRUE(eventually([&] { return wecom->hanging(); }));
    wecom->emit("slow", "second", "s");
    // Past the limit the hanging send is given up (the fake's one hang is taken). The platform may
    // hold it: its sender is not told it was not sent, and the conversation's next answer goes.
    ASSERT_TRUE(wecom->wait_for_sent(1));
    EXPECT_EQ(wecom->sent()[0].content, "echo: second");
    EXPECT_TRUE(logs.contains("arrived is not known (no answer from the platform within the send limit)", spdlog::level::warn));
    EXPECT_TRUE(eventually([&] { return gateway_->router().sends_waiting() == 0; }));
    EXPECT_EQ(wecom->sent().size(), 1u);
}

std::size_t open_descriptors() {
    std::size_t n = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (::readdir(dir)) ++n;
        ::closedir(dir);
    }
    return n;
}

// Fills the descriptor table with client connections to `port` under a lowered limit, so the
// server's accept fails; restores the limit when it goes.
class DescriptorExhaustion {
public:
    explicit DescriptorExhaustion(std::uint16_t port) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = open_descriptors() + 24;
        ::setrlimit(RLIMIT_NOFILE, &lowered);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (;;) {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            if (fd < 0) break;
            clients_.push_back(fd);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) break;
        }
    }
    ~DescriptorExhaustion() { release(); }
    void release() {
        // The limit first: what the server does as these close may need descriptors of its own.
        ::setrlimit(RLIMIT_NOFILE, &saved_);
        for (int fd : clients_) ::close(fd);
        clients_.clear();
    }

private:
    rlimit saved_{};
    std::vector<int> clients_;
};

TEST_F(GatewayFixture, DescriptorExhaustionBacksOffAndServesAgain) {
    const auto webhook_port = loop_.call([&] { return gateway_->webhook_port(); });
    net::HttpRequest health{.method = "GET", .url = "http://127.0.0.1:" + std::to_string(webhook_port) + "/health"};
    // One round first with descriptors to spare: the sanitizer checks each class once and needs a
    // descriptor for that, which it would not find later.
    {
        test::LogCapture warm_logs;
        auto warm = peer("agent_warm");
        EXPECT_TRUE(warm->is_open());
        EXPECT_EQ(test::run_async(net::request(health)).status, 200);
        EXPECT_FALSE(boost::system::error_code(EMFILE, boost::system::system_category()).message().empty());
        (void)warm_logs.count("Accept paused");
    }
    // Every handler of the warm round has ended and let its stream go, so nothing of it is torn down
    // while the descriptors are exhausted.
    ASSERT_TRUE(eventually([&] { return gateway_->getStats()["open_handlers"] == 0; }));
    for (const auto& [name, port] : {std::pair<std::string, std::uint16_t>{"worker", port_}, {"webhook", webhook_port}}) {
        SCOPED_TRACE(name);
        test::LogCapture logs;
        {
            DescriptorExhaustion exhausted(port);
            // Six pauses (10 + 20 + ... + 320 ms): a spinning loop would have failed thousands of times.
            // Polled from this thread alone: nothing here may need a descriptor meanwhile.
            const auto deadline = std::chrono::steady_clock::now() + 30s;
            while (logs.count("Accept paused") < 6 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(1ms);
            ASSERT_GE(logs.count("Accept paused"), 6u);
        }
        EXPECT_EQ(logs.count("Too many open files"), 1u);  // once a minute
        // Each acceptor's pauses double from 10 ms: within the 30 s above, a couple of dozen at the
        // most, where an accept loop that does not back off fails thousands of times (counted, not
        // timed: the process's CPU time over so short a wall time was mostly the exhaustion's own).
        EXPECT_LT(logs.count("Accept paused"), 40u);
    }
    // Served again: a worker completes its CONNECT, the webhook answers.
    auto client = peer("agent_after");
    EXPECT_TRUE(client->is_open());
    EXPECT_EQ(test::run_async(net::request(health)).status, 200);
}

// Connections that never present the token do not pile up: past the cap the oldest is dropped.
TEST_F(GatewayFixture, SilentConnectionsAreCappedOldestFirst) {
    std::vector<std::unique_ptr<WsTestClient>> silent;
    for (int i = 0; i < 65; ++i) {
        silent.push_back(std::make_unique<WsTestClient>());
        ASSERT_TRUE(silent.back()->connect(port_));
    }
    EXPECT_TRUE(silent.front()->wait_closed().has_value());
    EXPECT_TRUE(silent.back()->is_open());
    auto client = peer("agent_after");
    EXPECT_TRUE(client->is_open());
}

}  // namespace
}  // namespace tovalin::im

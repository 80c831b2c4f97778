// The connection manager over real loopback WebSocket connections: a small endpoint accepts each peer,
// registers it and feeds what it reads to handle_message, as the gateway's endpoint does.

#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "middleware/im/gateway/connection_manager.h"
#include "middleware/im/gateway/websocket_stream.h"
#include "support/log_capture.h"
#include "support/loop_thread.h"
#include "support/ws_test_client.h"

namespace tovalin::im {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using test::WsTestClient;
using namespace std::chrono_literals;

// Manager, acceptor and streams are worked on the thread of loop_, while the test body and the
// clients run outside it. Tests therefore go through loop_.call or eventually() to touch manager
// state; reading it directly would race with the send, heartbeat and read tasks.
class ConnectionManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        manager_ = std::make_unique<ConnectionManager>(loop_.executor());
        // Port 0 lets the system choose a free port, which is read back for the clients, so
        // parallel runs do not collide.
        acceptor_ = std::make_unique<tcp::acceptor>(loop_.context(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        port_ = acceptor_->local_endpoint().port();
        asio::co_spawn(loop_.context(), accept_loop(), asio::detached);
    }

    void TearDown() override {
        // The teardown runs on the loop so that no handler is active meanwhile. Closing the
        // acceptor makes accept_loop return through its error code, and closing the streams ends
        // the pending reads. The manager goes while its executor still exists, and only then is
        // the loop stopped.
        loop_.call([this] {
            boost::system::error_code ec;
            acceptor_->close(ec);
            for (auto& s : streams_) s->close_now();
            manager_.reset();
        });
        loop_.stop();
    }

    // Each accepted peer n becomes "ws:peer{n}" with the next configuration of the queue (an agent
    // with a 30 s heartbeat when none is queued).
    asio::awaitable<void> accept_loop() {
        // The counter also advances when a WebSocket handshake fails, so ids number the accepted
        // sockets. streams_ gets no entry for a failed one, and its indexes match the ids only
        // while every handshake succeeds.
        for (int n = 0;; ++n) {
            boost::system::error_code ec;
            tcp::socket socket = co_await acceptor_->async_accept(asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            auto stream = co_await WebSocketStream::accept(std::move(socket), WebSocketAcceptOptions{});
            if (!stream) continue;
            ConnectionConfig config;
            config.connection_id = "ws:peer" + std::to_string(n);
            config.connection_type = ConnectionType::AGENT;
            if (n < static_cast<int>(configs_.size())) {
                config = configs_[static_cast<std::size_t>(n)];
                // The id is set again because the assignment from configs_ overwrote it. Tests
                // leave it blank there, and connect() waits for the exact name.
                config.connection_id = "ws:peer" + std::to_string(n);
            }
            // Nothing suspends between this push and the registration, so a test that sees the
            // pooled record also finds its stream in streams_.
            streams_.push_back(stream);
            manager_->register_connection(stream, config);
            asio::co_spawn(loop_.context(), read_loop(stream, config.connection_id), asio::detached);
        }
    }

    // The next frame is read only after handle_message has finished, so the frames of one peer are
    // handled in order. A read error ends the loop without unregistering, which leaves the record
    // in the pool for the tests to inspect.
    asio::awaitable<void> read_loop(std::shared_ptr<WebSocketStream> stream, std::string id) {
        for (;;) {
            auto read = co_await stream->read();
            if (read.error) co_return;
            co_await manager_->handle_message(id, GatewayMessage::from_json(read.text));
        }
    }

    // Connects a client and waits until the manager has pooled it.
    std::unique_ptr<WsTestClient> connect(std::string expected_id) {
        // Ids follow the order of acceptance, so the caller has to pass the matching one:
        // "ws:peer0" for the first client, "ws:peer1" for the second. The returned pointer owns
        // the client, and the test must keep it to keep the connection open.
        auto client = std::make_unique<WsTestClient>();
        EXPECT_TRUE(client->connect(port_));
        EXPECT_TRUE(eventually([&] { return manager_->pool().get(expected_id) != nullptr; }));
        return client;
    }

    // Polls a condition on the loop until it holds (bounded).
    template <typename F>
    bool eventually(F condition, std::chrono::milliseconds timeout = 5s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            // The condition is evaluated on the loop, so it may read manager state without a lock.
            // The sleep happens on the calling thread and leaves the loop free to make progress.
            if (loop_.call([&] { return static_cast<bool>(condition()); })) return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }

    static GatewayMessage message(std::string content) {
        GatewayMessage m;
        m.content = std::move(content);
        return m;
    }

    // Declared first and so destroyed last: the members below hold objects that use its context.
    test::LoopThread loop_;
    std::unique_ptr<ConnectionManager> manager_;
    std::unique_ptr<tcp::acceptor> acceptor_;
    std::vector<std::shared_ptr<WebSocketStream>> streams_;
    // Entry n applies to peer n and is read when that peer is accepted, so a test fills this
    // before it connects.
    std::vector<ConnectionConfig> configs_;
    std::uint16_t port_ = 0;
};

TEST_F(ConnectionManagerTest, FramesLeaveInQueueOrderWithSeveralProducers) {
    auto client = connect("ws:peer0");
    constexpr int kProducers = 4, kEach = 50;
    std::vector<std::string> queued;  // filled on the loop, in the order send() was called
    // The coroutines reach their captures through this closure after each resume, so it is a named
    // local that lives until the test ends, not a temporary in the co_spawn call.
    auto producer = [&](int p) -> asio::awaitable<void> {
        for (int i = 0; i < kEach; ++i) {
            auto m = message("p" + std::to_string(p) + "-" + std::to_string(i));
            // There is no suspension between send() and the push, so no other producer can slip in
            // and the recorded order is the order of the manager's queue.
            if (manager_->send("ws:peer0", m)) queued.push_back(m.content);
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);  // let the others in
        }
    };
    loop_.call([&] {
        for (int p = 0; p < kProducers; ++p) asio::co_spawn(loop_.context(), producer(p), asio::detached);
        return 0;
    });
    std::vector<std::string> received;
    // 4 producers with 50 messages each make 200 frames.
    for (int i = 0; i < kProducers * kEach; ++i) {
        auto frame = client->read_json();
        ASSERT_TRUE(frame) << "after " << i << " frames";
        received.push_back((*frame)["content"]);
    }
    EXPECT_EQ(received, loop_.call([&] { return queued; }));
    // All producers are spawned in one turn, and each goes to the back of the loop after one
    // message. The order starts p0-0, p1-0, p2-0, p3-0, p0-1, which puts p1-0 at index 1.
    EXPECT_EQ(received[1], "p1-0");  // the producers really interleaved
    // The client may hold the last frame before the loop has counted it, so the counter is polled.
    EXPECT_TRUE(eventually([&] { return manager_->pool().get("ws:peer0")->messages_sent == kProducers * kEach; }));
}

TEST_F(ConnectionManagerTest, RepeatedConnectIsAnsweredAndAuthenticates) {
    auto client = connect("ws:peer0");
    // The accept loop has already registered this peer as an agent. The frame names it "tools_1"
    // of type tool, and the acknowledgement returns both values as target and target_type.
    ASSERT_TRUE(client->send_json({{"type", "connect"}, {"source", "tools_1"}, {"source_type", "tool"},
                                   {"metadata", {{"tools", {"search", "fetch"}}}}}));
    auto ack = client->read_json();
    ASSERT_TRUE(ack);
    EXPECT_EQ((*ack)["type"], "connect_ack");
    EXPECT_EQ((*ack)["target"], "tools_1");
    EXPECT_EQ((*ack)["target_type"], "tool");
    EXPECT_EQ((*ack)["connection_id"], "ws:peer0");
    EXPECT_EQ((*ack)["metadata"], (nlohmann::json{{"status", "connected"}}));
    EXPECT_EQ(loop_.call([&] { return manager_->get_state("ws:peer0"); }), ConnectionState::AUTHENTICATED);
    loop_.call([&] {
        auto info = manager_->pool().get("ws:peer0");
        EXPECT_TRUE(info->authenticated);
        EXPECT_EQ(info->subscribed_tools, (std::vector<std::string>{"search", "fetch"}));
        // The source name must lead to the very record that is pooled under the connection id, not
        // to a copy.
        EXPECT_EQ(manager_->pool().get_by_source("tools_1"), info);
        return 0;
    });
    // Still live: routed messages keep arriving.
    ASSERT_TRUE(loop_.call([&] { return manager_->send("ws:peer0", message("after")); }));
    EXPECT_EQ((*client->read_type("channel_message"))["content"], "after");
}

TEST_F(ConnectionManagerTest, PongReachesNoCallbackButOtherFramesDo) {
    std::vector<MessageType> seen;
    loop_.call([&] {
        // Three callbacks are registered: the first and third record the type, the second throws.
        // One channel message therefore leaves two entries in seen, and a pong leaves none.
        manager_->on_message([&](ConnectionPtr, GatewayMessage m) -> asio::awaitable<void> {
            seen.push_back(m.type);
            co_return;
        });
        manager_->on_message([&](ConnectionPtr, GatewayMessage) -> asio::awaitable<void> {
            throw std::runtime_error("callback broke");
            // Never reached, but it makes the lambda a coroutine. The exception is then raised
            // when the manager awaits the callback, not while it is calling it.
            co_return;
        });
        manager_->on_message([&](ConnectionPtr, GatewayMessage m) -> asio::awaitable<void> {
            seen.push_back(m.type);  // still runs after the failing one
            co_return;
        });
        return 0;
    });
    test::LogCapture logs;
    auto client = connect("ws:peer0");
    ASSERT_TRUE(client->send_json({{"type", "pong"}, {"source", "agent_main"}, {"correlation_id", "x"}}));
    ASSERT_TRUE(client->send_json({{"type", "channel_message"}, {"content", "hi"}}));
    // The pong was sent first and frames are handled one after another, so two entries here mean
    // the pong has been dealt with too.
    ASSERT_TRUE(eventually([&] { return seen.size() == 2; }));
    loop_.call([&] {
        auto info = manager_->pool().get("ws:peer0");
        EXPECT_GT(info->last_pong, 0);
        // The pong counts as received even though no callback sees it.
        EXPECT_EQ(info->messages_received, 2);
        EXPECT_EQ(seen, (std::vector<MessageType>{MessageType::CHANNEL_MESSAGE, MessageType::CHANNEL_MESSAGE}));
        return 0;
    });
    EXPECT_TRUE(logs.contains("Message callback error: callback broke"));
}

TEST_F(ConnectionManagerTest, HeartbeatPingsAtItsIntervalAndNotAtZero) {
    ConnectionConfig fast{.connection_id = "", .connection_type = ConnectionType::AGENT};
    fast.heartbeat_interval_ms = 5;
    ConnectionConfig none = fast;
    none.heartbeat_interval_ms = 0;
    // The position decides who gets what: peer0 has interval 0 and must stay silent, peer1 pings
    // every 5 ms.
    configs_ = {none, fast};
    auto quiet = connect("ws:peer0");
    auto pinged = connect("ws:peer1");
    for (int i = 0; i < 3; ++i) {
        auto ping = pinged->read_type("ping");
        ASSERT_TRUE(ping);
        EXPECT_EQ((*ping)["connection_id"], "ws:peer1");
        EXPECT_TRUE((*ping)["timestamp"].is_number_float());
    }
    EXPECT_GT(loop_.call([&] { return manager_->pool().get("ws:peer1")->last_ping; }), 0);
    // Both connections share the loop: three pings on one mean the other had every chance to ping.
    EXPECT_EQ(quiet->pending(), 0u);
    EXPECT_EQ(loop_.call([&] { return manager_->pool().get("ws:peer0")->last_ping; }), 0);
}

TEST_F(ConnectionManagerTest, FailedWriteTurnsTheConnectionToError) {
    auto client = connect("ws:peer0");
    test::LogCapture logs;
    loop_.call([&] {
        // The stream is closed behind the manager's back, so the record still looks connected and
        // the message is accepted.
        streams_[0]->close_now();
        return manager_->send("ws:peer0", message("lost"));  // queued: the failure shows in the send task
    });
    ASSERT_TRUE(eventually([&] { return manager_->get_state("ws:peer0") == ConnectionState::ERROR; }));
    // Once the state is ERROR, send() refuses at once and returns false instead of queueing.
    EXPECT_FALSE(loop_.call([&] { return manager_->send("ws:peer0", message("refused")); }));
    EXPECT_TRUE(logs.contains("Send error ws:peer0"));
    EXPECT_TRUE(logs.contains("Cannot send to ws:peer0: connection not found or not connected"));
    // The record stays pooled until its handler unregisters it.
    EXPECT_TRUE(loop_.call([&] { return manager_->pool().get("ws:peer0") != nullptr; }));
}

TEST_F(ConnectionManagerTest, StalledPeerCannotGrowTheQueueWithoutEnd) {
    auto client = connect("ws:peer0");
    // All in one turn of the loop, so the send task cannot drain anything in between.
    const auto queued = loop_.call([&] {
        const GatewayMessage big = message(std::string(1024 * 1024, 'x'));
        // The bound of 40 ends the loop below even if no limit applied. At just over 1 MiB a
        // frame, 15 frames stay under 16 MiB and the 16th would go over it.
        int n = 0;
        while (n < 40 && manager_->send("ws:peer0", big)) ++n;
        return n;
    });
    EXPECT_EQ(queued, 15);  // 16 frames of just over 1 MiB would pass 16 MiB
    // Hitting the limit does more than refuse a frame: the connection is given up and its queue
    // emptied, so the 15 waiting frames no longer take memory.
    EXPECT_EQ(loop_.call([&] { return manager_->get_state("ws:peer0"); }), ConnectionState::ERROR);
    EXPECT_EQ(loop_.call([&] { return manager_->pool().get("ws:peer0")->send_queue_bytes; }), 0u);
}

TEST_F(ConnectionManagerTest, UnregisterCancelsTasksAndFreesSourceAndSessions) {
    ConnectionConfig config{.connection_id = "", .connection_type = ConnectionType::AGENT};
    config.heartbeat_interval_ms = 5;
    configs_ = {config};
    auto client = connect("ws:peer0");
    // Waiting for a ping proves the heartbeat task is running before the test cancels it.
    ASSERT_TRUE(client->read_type("ping"));
    // A weak pointer shows when the last owner lets go of the record; a shared one would keep it
    // alive and the later check could not succeed.
    std::weak_ptr<ConnectionInfo> record = loop_.call([&] {
        manager_->register_source("agent_main", "ws:peer0");
        manager_->bind_session("feishu:c1", "ws:peer0");
        manager_->bind_session("feishu:c2", "ws:peer0");
        EXPECT_EQ(manager_->get_stats()["sessions"], 2);
        std::weak_ptr<ConnectionInfo> weak = manager_->pool().get("ws:peer0");
        // Source and sessions must be gone as soon as this returns, and the next block checks them
        // without polling. The tasks need further turns of the loop to end, so their release is
        // polled.
        manager_->unregister("ws:peer0");
        return weak;
    });
    loop_.call([&] {
        EXPECT_EQ(manager_->pool().get_by_source("agent_main"), nullptr);
        EXPECT_FALSE(manager_->get_connection_for_session("feishu:c1"));
        EXPECT_EQ(manager_->get_stats()["sessions"], 0);
        EXPECT_EQ(manager_->get_state("ws:peer0"), ConnectionState::DISCONNECTED);
        EXPECT_FALSE(manager_->send("ws:peer0", message("x")));
        return 0;
    });
    // Both tasks end and let go of the record; the connection itself stays open (its handler owns it).
    EXPECT_TRUE(eventually([&] { return record.expired(); }));
    EXPECT_TRUE(client->is_open());
}

TEST_F(ConnectionManagerTest, ReRegisteringAPooledIdCancelsTheOldTasks) {
    auto first = connect("ws:peer0");
    auto second = connect("ws:peer1");
    std::weak_ptr<ConnectionInfo> old = loop_.call([&] { return std::weak_ptr<ConnectionInfo>(manager_->pool().get("ws:peer0")); });
    loop_.call([&] {
        ConnectionConfig config{.connection_id = "ws:peer0", .connection_type = ConnectionType::AGENT};
        // Peer1's stream is registered a second time, now under peer0's id. One stream then serves
        // two pool entries, and the first client's stream has none.
        manager_->register_connection(streams_[1], config);
        return 0;
    });
    EXPECT_TRUE(eventually([&] { return old.expired(); }));
    ASSERT_TRUE(loop_.call([&] { return manager_->send("ws:peer0", message("to the new one")); }));
    // Arrival at the second client shows that the id now leads to the new stream.
    EXPECT_EQ((*second->read_json())["content"], "to the new one");
    // The old entry was replaced, not joined by another: the pool holds the new "ws:peer0" and
    // "ws:peer1".
    EXPECT_EQ(loop_.call([&] { return manager_->pool().list_by_type(ConnectionType::AGENT).size(); }), 2u);
}

TEST_F(ConnectionManagerTest, StatsAndUnknownConnections) {
    test::LogCapture logs;
    auto client = connect("ws:peer0");
    loop_.call([&] {
        // Comparing the dumped text fixes the order of the keys as well as their values, and
        // requires types without connections to appear as 0.
        EXPECT_EQ(manager_->get_stats().dump(),
                  R"({"total":1,"by_type":{"channel":0,"agent":1,"tool":0,"operator":0},"sessions":0})");
        EXPECT_FALSE(manager_->send("ws:nobody", message("x")));
        EXPECT_FALSE(manager_->send_to_source("nobody", message("x")));
        EXPECT_EQ(manager_->get_state("ws:nobody"), ConnectionState::DISCONNECTED);
        // broadcast returns how many connections took the message: one without a filter, none for
        // TOOL because the only peer is an agent.
        EXPECT_EQ(manager_->broadcast(message("all")), 1u);
        EXPECT_EQ(manager_->broadcast(message("tools"), ConnectionType::TOOL), 0u);
        return 0;
    });
    EXPECT_TRUE(logs.contains("Cannot send to ws:nobody: connection not found or not connected"));
    EXPECT_EQ((*client->read_json())["content"], "all");
    // stop() is a coroutine and has to finish on the loop before the total is read.
    loop_.run(manager_->stop());
    EXPECT_EQ(loop_.call([&] { return manager_->get_stats()["total"].get<int>(); }), 0);
}

}  // namespace
}  // namespace tovalin::im

// DingTalk's stream receiver against the fake stream gateway on 127.0.0.1: the open request, the
// ticket, acknowledgements, pings, reconnection with a fresh ticket, and stopping.

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "middleware/im/im_platform/dingtalk/receiver.h"
#include "middleware/utils/process_runner.h"
#include "support/im/dingtalk_fake.h"
#include "support/log_capture.h"
#include "support/loop_thread.h"
#include "support/temp_home.h"
#include "support/ws_server.h"

namespace tovalin::im::platform {
namespace {

// Fills only the plain member, so the receiver gets an ordinary function that has finished by the
// time the call returns; async_callback below fills the coroutine member instead.
IncomingCallback plain_callback(std::function<void(const IMIncomingMessage&)> fn) {
    IncomingCallback callback;
    callback.plain = std::move(fn);
    return callback;
}

// The handler takes its message by value because a coroutine can outlive the call that started it:
// a reference parameter could dangle after the first suspension.
IncomingCallback async_callback(std::function<boost::asio::awaitable<void>(IMIncomingMessage)> fn) {
    IncomingCallback callback;
    callback.async = std::move(fn);
    return callback;
}

namespace asio = boost::asio;
using json = nlohmann::json;
using namespace std::chrono_literals;

// The text also goes into msgId, so messages with different texts have different ids. The content
// gets a space on each side: "你好" is sent as " 你好 ", and the first test expects "你好" back, which
// holds only if the receiver trims it.
json robot_message(const std::string& text, const std::string& conversation_type = "1") {
    // Both a staff id and an opaque sender id are present; the first test expects "staff-1" as
    // sender_id, so the staff id must win. Likewise conversationType "1" must come out as
    // chat_type "p2p".
    return {{"conversationId", "cid-1"},
            {"conversationType", conversation_type},
            {"msgId", "msg-" + text},
            {"senderNick", "张三"},
            {"senderStaffId", "staff-1"},
            {"senderId", "$:LWCP_v1:$sender"},
            {"createAt", 1700000000000LL},
            {"msgtype", "text"},
            {"text", {{"content", " " + text + " "}}},
            {"robotCode", "ding-app-key"}};
}

std::string thread_name() {
    // The zeroed buffer yields an empty string if the call fails without writing to it, so its
    // result needs no check.
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

// Callbacks write into members of this fixture from the loop's thread. A test that runs a client
// on the loop therefore calls stop() and waits for the client's future before it returns.
class DingTalkStreamTest : public test::TempHome {
protected:
    test::DingTalkFake fake;
    test::LoopThread loop;  // stands in for the gateway loop
    // Guards messages and callback_threads, which grow on the loop's thread. Elements already
    // counted by message_count() may then be read without the lock, as long as no further message
    // is under way.
    std::mutex mutex;
    std::vector<IMIncomingMessage> messages;
    std::vector<std::thread::id> callback_threads;

    // The base address ends in a slash, yet the tests look requests up under
    // "/v1.0/gateway/connections/open": the receiver has to join the two without doubling the
    // slash.
    void SetUp() override { set_env("DINGTALK_BASE_URL", fake.base_url() + "/"); }

    // Both vectors grow under one lock, so the same index in each belongs to the same delivery.
    // The callback captures the fixture and must not run after it is gone.
    IncomingCallback recording() {
        return plain_callback([this](const IMIncomingMessage& m) {
            std::lock_guard lock(mutex);
            messages.push_back(m);
            callback_threads.push_back(std::this_thread::get_id());
        });
    }

    // The retry waits are set before run_on_loop() builds the client. They run from 5 ms to 40 ms,
    // so a test that needs several opens ends quickly. The secret is a parameter so that a test
    // can have its opens refused.
    std::unique_ptr<DingTalkReceiver> make_receiver(IncomingCallback callback, std::string secret = "ding-app-secret") {
        auto receiver = std::make_unique<DingTalkReceiver>(std::move(callback), "ding-app-key", std::move(secret));
        receiver->stream_options().retry_initial = 5ms;
        receiver->stream_options().retry_max = 40ms;
        return receiver;
    }

    // Runs the receiver's client on the loop, as the gateway's channel does.
    std::future<void> run_on_loop(DingTalkReceiver& receiver) {
        auto client = receiver._build_client();
        // The future becomes ready when start() returns, which is how tests see that stop() has
        // ended the client. An exception from start() is kept in it and thrown by get();
        // destroying the future does not wait.
        return asio::co_spawn(loop.executor(), client->start(), asio::use_future);
    }

    std::size_t message_count() {
        std::lock_guard lock(mutex);
        return messages.size();
    }

    // Polls every millisecond for states that have no wait function of their own. It returns false
    // after 10 s instead of failing, so callers assert the result. The condition runs without the
    // fixture's lock and may take it; calling this with the lock held would deadlock on
    // message_count().
    bool wait_until(const std::function<bool()>& condition) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }
};

TEST_F(DingTalkStreamTest, OpensWithTheRobotTopicAndAcknowledgesEachMessageOnTheLoop) {
    auto receiver = make_receiver(recording());
    auto done = run_on_loop(*receiver);
    ASSERT_TRUE(fake.wait_for_connections(1));

    // The ticket comes from the open request, so once a connection exists that request has already
    // been recorded and needs no separate wait.
    const auto opens = fake.requests_to("/v1.0/gateway/connections/open");
    ASSERT_EQ(opens.size(), 1u);
    const json body = opens[0].json();
    EXPECT_EQ(body["clientId"], "ding-app-key");
    EXPECT_EQ(body["clientSecret"], "ding-app-secret");
    EXPECT_EQ(body["subscriptions"], json::parse(R"([{"type":"CALLBACK","topic":"/v1.0/im/bot/messages/get"}])"));

    // The returned id is the frame's messageId; the acknowledgement is found by it and must carry
    // it back in its headers.
    const std::string id = fake.push_callback(robot_message("你好"));
    const auto ack = fake.wait_for_reply(id);
    ASSERT_TRUE(ack);
    EXPECT_EQ((*ack)["code"], 200);
    EXPECT_EQ((*ack)["message"], "OK");
    EXPECT_EQ((*ack)["headers"]["messageId"], id);

    const std::string ping = fake.push_ping();
    ASSERT_TRUE(fake.wait_for_reply(ping));  // the fake checks that headers and data come back unchanged

    // No wait is needed here: the acknowledgement is sent only after the callback has finished, so
    // the message was recorded before the reply arrived.
    ASSERT_EQ(message_count(), 1u);
    EXPECT_EQ(messages[0].text("content"), "你好");
    EXPECT_EQ(messages[0].text("sender_id"), "staff-1");
    EXPECT_EQ(messages[0].text("chat_type"), "p2p");
    EXPECT_EQ(callback_threads[0], loop.thread_id());
    // The text after << is evaluated only when the expectation fails, so front() is not called on
    // an empty list.
    EXPECT_TRUE(fake.problems().empty()) << fake.problems().front();

    receiver->stop();
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(fake.wait_all_closed());
}

TEST_F(DingTalkStreamTest, AcknowledgesOkEvenWhenTheCallbackThrowsAndTheConnectionGoesOn) {
    test::LogCapture logs;
    // Atomic because the callback counts on the loop's thread while the test thread reads the
    // value.
    std::atomic<int> calls{0};
    auto receiver = make_receiver(plain_callback([&](const IMIncomingMessage&) {
        ++calls;
        throw std::runtime_error("agent unavailable");
    }));
    auto done = run_on_loop(*receiver);
    ASSERT_TRUE(fake.wait_for_connections(1));

    const std::string thrown = fake.push_callback(robot_message("boom"));
    const std::string garbled = fake.push_callback(json("{this is not json"));  // data that is no JSON object
    // Both frames get the same OK: the answer confirms receipt and says nothing about success. The
    // garbled one does not reach the callback, which is why the call count below stays at 1 for
    // two frames.
    for (const auto& id : {thrown, garbled}) {
        const auto ack = fake.wait_for_reply(id);
        ASSERT_TRUE(ack) << id;
        EXPECT_EQ((*ack)["message"], "OK");
    }
    EXPECT_EQ(calls.load(), 1);
    EXPECT_TRUE(logs.contains("处理钉钉消息时出错：agent unavailable", spdlog::level::err));
    EXPECT_TRUE(fake.wait_for_reply(fake.push_ping()));
    // Still the first connection: neither the exception nor the unreadable data made the client
    // reconnect.
    EXPECT_EQ(fake.connections(), 1u);
    EXPECT_TRUE(fake.problems().empty()) << fake.problems().front();

    receiver->stop();
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
}

TEST_F(DingTalkStreamTest, SlowHandlerHoldsBackOnlyItsOwnAcknowledgement) {
    // An asynchronous callback that waits until the test releases it.
    auto gate = std::make_shared<asio::steady_timer>(loop.executor(), asio::steady_timer::time_point::max());
    // The timer's expiry is the largest time point, so only a cancel ends the wait. The captured
    // gate lives in the closure, not in the coroutine's frame, so the callback object has to stay
    // alive while the coroutine is suspended.
    auto receiver = make_receiver(async_callback([gate](IMIncomingMessage) -> asio::awaitable<void> {
        boost::system::error_code ec;
        // Cancelling completes the wait with an error. Redirected into ec, it lets the handler
        // return normally instead of throwing, so the acknowledgement follows an ordinary
        // completion.
        co_await gate->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }));
    auto done = run_on_loop(*receiver);
    ASSERT_TRUE(fake.wait_for_connections(1));

    const std::string slow = fake.push_callback(robot_message("slow"));
    // Sent after the slow message but answered before it, which shows that the client goes on
    // reading and replying while a handler is suspended.
    const std::string ping = fake.push_ping();
    ASSERT_TRUE(fake.wait_for_reply(ping));
    EXPECT_FALSE(fake.wait_for_reply(slow, 50ms));  // still running: not acknowledged yet
    // The cancel runs on the loop's thread because a timer must not be used from two threads at
    // once. It ends only waits that have already begun, so it has to come after the handler was
    // entered.
    loop.call([gate] { gate->cancel(); });
    ASSERT_TRUE(fake.wait_for_reply(slow));

    receiver->stop();
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
}

TEST_F(DingTalkStreamTest, DisconnectAndDroppedConnectionBothReconnectWithANewTicket) {
    auto receiver = make_receiver(recording());
    auto done = run_on_loop(*receiver);
    ASSERT_TRUE(fake.wait_for_connections(1));

    fake.push_disconnect();  // the server asks for a new connection
    ASSERT_TRUE(fake.wait_for_connections(2));
    // The new connection may be counted before the old one has finished closing, so the number of
    // open ones is polled instead of checked once.
    ASSERT_TRUE(wait_until([&] { return fake.open_connections() == 1; }));  // the old one was closed
    ASSERT_TRUE(fake.wait_for_reply(fake.push_callback(robot_message("after disconnect"))));

    fake.drop_connection();  // the network drops it
    ASSERT_TRUE(fake.wait_for_connections(3));
    ASSERT_TRUE(fake.wait_for_reply(fake.push_callback(robot_message("after drop"))));

    // Three connections used three tickets and three were issued, so no ticket was fetched in
    // vain. No upgrade was refused either, so the client did not try an old ticket first.
    const auto tickets = fake.tickets_used();
    ASSERT_EQ(tickets.size(), 3u);
    EXPECT_NE(tickets[0], tickets[1]);
    EXPECT_NE(tickets[1], tickets[2]);
    EXPECT_EQ(fake.tickets_issued(), 3u);
    EXPECT_EQ(fake.refused_upgrades(), 0u);
    EXPECT_EQ(message_count(), 2u);
    EXPECT_TRUE(receiver->client()->connected());

    receiver->stop();
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
}

TEST_F(DingTalkStreamTest, RefusedOpenIsRetriedUntilStopAndStopIsQuiet) {
    test::LogCapture logs;
    auto receiver = make_receiver(recording(), "wrong-secret");
    auto done = run_on_loop(*receiver);
    // Three opens mean that at least two retries followed the first refusal. Without a ticket
    // there is nothing to connect with, so the connection count below stays at 0.
    ASSERT_TRUE(fake.rest().wait_for_requests(3, "/v1.0/gateway/connections/open"));
    EXPECT_TRUE(logs.contains("HTTP 400", spdlog::level::warn));
    EXPECT_FALSE(logs.contains("wrong-secret"));  // the secret never reaches a log line
    EXPECT_EQ(fake.connections(), 0u);

    receiver->stop();
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    // Throws if start() ended with an exception, so a stop in the middle of the retries has to
    // count as a normal end.
    done.get();

    // Stopping a connected client: it ends without a warning or an error.
    auto second = make_receiver(recording());
    auto running = run_on_loop(*second);
    ASSERT_TRUE(fake.wait_for_connections(1));
    // Drops the warnings from the refused opens above, so that the level check below sees only
    // what the second client logs from its stop onwards.
    logs.clear();
    second->stop();
    ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(fake.wait_all_closed());
    for (const auto& line : logs.lines()) EXPECT_LT(line.level, spdlog::level::warn) << line.text;
    EXPECT_TRUE(logs.contains("钉钉 Stream 长链接已停止", spdlog::level::info));
}

TEST_F(DingTalkStreamTest, PlainWebSocketOnlyTowardsThisMachine) {
    // The ticket is a credential: an endpoint without TLS on another host is refused before any
    // connection is made, and a new open follows.
    test::LogCapture logs;
    // The scripted reply serves one request only; the next open gets the fake's regular answer.
    // The two opens counted below are therefore the refused endpoint and the one that connected.
    fake.rest().enqueue("/v1.0/gateway/connections/open",
                        test::ScriptedReply::json({{"endpoint", "ws://10.255.255.1:9/connect"}, {"ticket", "t-secret"}}));
    auto receiver = make_receiver(recording());
    auto done = run_on_loop(*receiver);
    ASSERT_TRUE(fake.wait_for_connections(1));  // the second open gave the fake's own endpoint
    EXPECT_TRUE(logs.contains("plain ws:// to a remote host", spdlog::level::warn));
    EXPECT_FALSE(logs.contains("t-secret"));
    EXPECT_EQ(fake.requests_to("/v1.0/gateway/connections/open").size(), 2u);
    receiver->stop();
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
}

// A stream gateway over TLS on 127.0.0.1 with a certificate made for the test: it records the name the
// client asked for (SNI), pushes one robot message on each connection and keeps the acknowledgement.
class TlsStreamGateway {
public:
    TlsStreamGateway(const std::filesystem::path& cert, const std::filesystem::path& key) : tls_(cert.string(), key.string()) {
        acceptor_.open(asio::ip::tcp::v4());
        // Port 0 lets the system pick a free port, which port() reads back. The socket already
        // listens when the constructor returns, so a client may connect before the thread has
        // reached its accept.
        acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
        acceptor_.listen();
        // Spawned before the thread starts: run() returns as soon as it has no work, and the
        // pending accept is what keeps it going.
        asio::co_spawn(io_, accept_loop(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~TlsStreamGateway() {
        // The acceptor and open_ belong to the io thread, so closing is posted there. It makes the
        // pending accepts and reads fail, the coroutines end, run() runs out of work and join()
        // can return.
        asio::post(io_, [this] {
            boost::system::error_code ec;
            acceptor_.close(ec);
            for (auto* conn : open_) conn->drop();
        });
        thread_.join();
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    std::optional<json> wait_for_ack(std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        // The predicate also covers an answer that came before the wait and wake-ups without
        // cause. With a timeout of 0 ms this just reports the present state, empty if nothing has
        // been acknowledged.
        changed_.wait_for(lock, timeout, [&] { return ack_.has_value(); });
        return ack_;
    }
    std::string server_name() {
        std::lock_guard lock(mutex_);
        return sni_;
    }
    int tls_failures() {
        std::lock_guard lock(mutex_);
        return failures_;
    }

private:
    asio::awaitable<void> accept_loop() {
        for (;;) {
            boost::system::error_code ec;
            auto socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            asio::co_spawn(io_, session(std::move(socket)), asio::detached);
        }
    }
    asio::awaitable<void> session(asio::ip::tcp::socket socket) {
        test::WsServerConnection ws(std::move(socket), &tls_);
        auto* raw = &ws;
        // Registered before the handshake so that the destructor can also drop a connection stuck
        // in it. The object lives in this coroutine's frame, so the pointer is erased at the end,
        // before the frame goes.
        open_.push_back(raw);
        boost::system::error_code ec;
        co_await ws.tls_handshake(ec);
        {
            // The block releases the lock before the next co_await; held across a suspension, it
            // would block the test thread for as long as the client took to answer.
            std::lock_guard lock(mutex_);
            if (ec) ++failures_;
            if (auto name = ws.server_name(); !name.empty()) sni_ = name;
        }
        if (!ec) co_await ws.accept(ec);
        if (!ec) {
            const json frame = {{"specVersion", "1.0"},
                                {"type", "CALLBACK"},
                                {"headers", {{"messageId", "tls-1"}, {"topic", "/v1.0/im/bot/messages/get"}}},
                                {"data", robot_message("over tls").dump()}};
            ws.set_binary(false);
            co_await ws.write(frame.dump(), ec);
            while (!ec) {
                const std::string text = co_await ws.read(ec);
                if (ec) break;
                std::lock_guard lock(mutex_);
                // Parsing without exceptions turns unreadable text into a discarded value, so the
                // waiting test is still woken and the session goes on.
                ack_ = json::parse(text, nullptr, false);
                changed_.notify_all();
            }
        }
        std::erase(open_, raw);
    }

    // Declared first because the acceptor is built on it; members are destroyed in reverse order,
    // so it also outlives the acceptor.
    asio::io_context io_;
    test::WsServerTls tls_;
    asio::ip::tcp::acceptor acceptor_{io_};
    std::thread thread_;
    std::vector<test::WsServerConnection*> open_;  // on the io thread only
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<json> ack_;
    std::string sni_;
    int failures_ = 0;
};

// A self-signed certificate for `name` (subject and alternative name), made by the openssl program.
bool make_certificate(const std::filesystem::path& dir, const std::string& name) {
    // A missing program and a failed run both give false, and the caller skips the test for
    // either.
    const auto openssl = skill::find_program("openssl");
    if (!openssl) return false;
    skill::ProcessSpec spec;
    // The key is left unencrypted so that no passphrase is asked for, and the name is also given
    // as an alternative name, for example DNS:localhost, since that is where host name checks
    // look.
    spec.argv = {openssl->string(), "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=" + name,
                 "-addext", "subjectAltName=DNS:" + name, "-keyout", (dir / "key.pem").string(), "-out", (dir / "cert.pem").string()};
    spec.timeout = 60s;
    return skill::run_process_sync(spec).exit_code == 0;
}

TEST_F(DingTalkStreamTest, TlsEndpointIsVerifiedByHostName) {
    struct Case {
        const char* certificate_name;
        bool accepted;
    };
    // In both rounds the client trusts the certificate and connects to "localhost"; only the name
    // inside the certificate differs, so the outcome hangs on the name check alone. The accepted
    // round comes first, while message_count() is still 0.
    for (const Case c : {Case{"localhost", true}, Case{"other.example", false}}) {
        SCOPED_TRACE(c.certificate_name);
        const auto dir = home() / c.certificate_name;
        std::filesystem::create_directories(dir);
        if (!make_certificate(dir, c.certificate_name)) GTEST_SKIP() << "the openssl program is missing";
        set_env("SSL_CERT_FILE", (dir / "cert.pem").string());  // the only certificate the client trusts
        TlsStreamGateway tls(dir / "cert.pem", dir / "key.pem");
        // A fresh fake in each round starts its connection count at 0, so the connection awaited
        // in the refused case belongs to this round.
        test::DingTalkFake plain;
        set_env("DINGTALK_BASE_URL", plain.base_url());
        plain.rest().enqueue("/v1.0/gateway/connections/open",
                             test::ScriptedReply::json({{"endpoint", "wss://localhost:" + std::to_string(tls.port()) + "/connect"},
                                                        {"ticket", "t-1"}}));
        test::LogCapture logs;
        auto receiver = make_receiver(recording());
        auto done = run_on_loop(*receiver);
        if (c.accepted) {
            const auto ack = tls.wait_for_ack();
            ASSERT_TRUE(ack);
            EXPECT_EQ((*ack)["headers"]["messageId"], "tls-1");
            EXPECT_EQ((*ack)["message"], "OK");
            EXPECT_EQ(tls.server_name(), "localhost");
            ASSERT_TRUE(wait_until([&] { return message_count() == 1; }));
        } else {
            // Refused for the name; the next open (the plain fake's own endpoint) connects.
            ASSERT_TRUE(plain.wait_for_connections(1));
            EXPECT_TRUE(logs.contains("stream TLS handshake failed", spdlog::level::warn));
            EXPECT_FALSE(tls.wait_for_ack(0ms));
        }
        receiver->stop();
        ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    }
}

TEST_F(DingTalkStreamTest, RunsOnItsOwnThreadOrBlockingAndStartsAgainAfterStop) {
    // The callback runs on a different thread in each of the three runs, so the names need a lock
    // of their own.
    std::mutex names_mutex;
    std::vector<std::string> names;
    auto receiver = make_receiver(plain_callback([&](const IMIncomingMessage&) {
        std::lock_guard lock(names_mutex);
        names.push_back(thread_name());
    }));
    receiver->start_in_background();
    ASSERT_TRUE(fake.wait_for_connections(1));
    ASSERT_TRUE(fake.wait_for_reply(fake.push_callback(robot_message("a"))));
    receiver->stop();
    EXPECT_TRUE(fake.wait_all_closed());

    // Started again: a new client and a new ticket.
    receiver->start_in_background();
    // The fake counts connections over its whole life: the second run waits for 2 and the third
    // for 3.
    ASSERT_TRUE(fake.wait_for_connections(2));
    ASSERT_TRUE(fake.wait_for_reply(fake.push_callback(robot_message("b"))));
    receiver->stop();

    // Blocking on the caller's thread until stopped from another.
    std::thread blocking([&] { receiver->start(); });
    ASSERT_TRUE(fake.wait_for_connections(3));
    ASSERT_TRUE(fake.wait_for_reply(fake.push_callback(robot_message("c"))));
    receiver->stop();
    blocking.join();

    std::lock_guard lock(names_mutex);
    ASSERT_EQ(names.size(), 3u);
    // The name has 15 characters, the most that Linux keeps for a thread besides the terminating
    // zero, so it can be compared whole.
    EXPECT_EQ(names[0], "dingtalk-stream");
    EXPECT_EQ(names[1], "dingtalk-stream");
    EXPECT_NE(names[2], "dingtalk-stream");
    EXPECT_EQ(fake.tickets_used().size(), 3u);
}

// The shape of an answer frame: its keys, its headers' keys, and the type of each value.
json shape_of(const json& frame) {
    // Descends only into "headers" and replaces other values by their type name: {"code": 200,
    // "headers": {"messageId": "x"}} becomes {"code": "number", "headers": {"messageId":
    // "string"}}. Frames with different ids can then be compared.
    json out = json::object();
    for (const auto& [key, value] : frame.items())
        out[key] = key == "headers" ? shape_of(value) : json(std::string(value.type_name()));
    return out;
}

TEST_F(DingTalkStreamTest, VendorNodeClientAgreesWithTheFakeAndWithOurAcknowledgements) {
    const auto node = skill::find_program("node");
    const auto module = test::source_dir() / ".deps" / "npm" / "node_modules" / "dingtalk-stream";
    if (!node || !std::filesystem::exists(module / "package.json"))
        GTEST_SKIP() << "node or the npm package dingtalk-stream is missing (scripts/setup.sh installs it)";

    skill::ProcessSpec spec;
    spec.argv = {node->string(), (test::source_dir() / "tests" / "im" / "peers" / "dingtalk_stream_peer.cjs").string(),
                 module.string(), fake.base_url(), fake.options().app_key, fake.options().app_secret};
    spec.timeout = 30s;
    skill::ProcessResult result;
    // Running the process blocks until it exits, while the test has to drive the fake meanwhile.
    // The result is written on this thread and may be read only after join().
    std::thread peer([&] { result = skill::run_process_sync(spec); });

    const bool connected = fake.wait_for_connections(1, 20s);
    std::optional<json> pong, ack;
    std::string callback_id;
    // No ASSERT stands between starting the thread and join(): it would return early and destroy a
    // joinable thread, which terminates the program. Results are kept in optionals and checked
    // afterwards.
    if (connected) {
        pong = fake.wait_for_reply(fake.push_ping());
        callback_id = fake.push_callback(robot_message("来自钉钉"));
        ack = fake.wait_for_reply(callback_id);
    }
    peer.join();
    ASSERT_TRUE(connected) << result.out << result.err;
    ASSERT_TRUE(pong);
    ASSERT_TRUE(ack) << result.out << result.err;
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // The spaces around the text are still there: the vendor client passes the content on as sent,
    // and trimming is our receiver's work.
    EXPECT_NE(result.out.find("\"content\":\" 来自钉钉 \""), std::string::npos) << result.out;
    EXPECT_TRUE(fake.problems().empty()) << fake.problems().front();

    // Our acknowledgement has the vendor client's shape.
    EXPECT_EQ(shape_of(json::parse(dingtalk_stream_ack("x"))), shape_of(*ack));
    EXPECT_EQ((*ack)["headers"]["messageId"], callback_id);
}

}  // namespace
}  // namespace tovalin::im::platform

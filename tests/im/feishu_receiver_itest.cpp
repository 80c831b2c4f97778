// The Feishu long-connection receiver against the fake platform on 127.0.0.1: the look-up over HTTP,
// then the binary WebSocket with pushed events, acknowledgements, pings, closes and refusals.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <sstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "middleware/config/config_manager.h"
#include "middleware/utils/process_runner.h"
#include "middleware/im/im_platform/feishu/receiver.h"
#include "support/fake_http_server.h"
#include "support/im/feishu_ws_fake.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace tovalin::im::platform {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::FakeHttpServer;
using test::FeishuWsFake;
using Clock = std::chrono::steady_clock;

// What the callback received, readable from the test thread.
struct Inbox {
    // Held by add(), wait_for() and contents(), because callbacks append from the receiver's
    // threads while the test thread waits and reads.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<IMIncomingMessage> messages;

    // Notifies everyone waiting, since each waiter tests its own count and only the waiter itself
    // knows whether it has been reached.
    void add(const IMIncomingMessage& m) {
        std::lock_guard lock(mutex);
        messages.push_back(m);
        changed.notify_all();
    }
    // Counts everything received since the inbox was made, not what arrives after the call: with
    // one message already in, wait_for(2) needs just one more. Returns false when the timeout runs
    // out first.
    bool wait_for(std::size_t count, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return messages.size() >= count; });
    }
    // Hands out a copy in order of arrival, so a comparison needs no lock and also checks the
    // order.
    std::vector<std::string> contents() {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (const auto& m : messages) out.push_back(m.text("content"));
        return out;
    }
};

// Shared set-up: one HTTP fake for the look-up, one WebSocket fake for the connection, and an
// inbox for the default callback. Each test makes its receiver as a local, so it is gone before
// these members are.
class FeishuReceiverTest : public test::TempHome {
protected:
    void SetUp() override {
        // The configuration object is process-wide; without the reset, what an earlier test loaded
        // could leak into this one.
        config::g_config.reset();
        ws.install_discovery(http);
        // This is the configuration the platform hands out with the look-up. Its reconnect value
        // of 120 is not what the tests wait for: the 5 to 20 ms they count on come from options().
        ws.set_client_config({{"PingInterval", 120}, {"ReconnectCount", -1}, {"ReconnectInterval", 120}, {"ReconnectNonce", 0}});
    }

    // Returns a fresh copy each time, so a test can change a field (callback threads, reconnect
    // interval, CA file) without touching another receiver.
    FeishuReceiverOptions options() {
        FeishuReceiverOptions o;
        o.base_url = http.url() + "/";  // a trailing slash is dropped
        // Kept to milliseconds so that tests which provoke several attempts in a row finish
        // quickly.
        o.reconnect_interval = 20ms;
        o.reconnect_nonce = 5ms;
        return o;
    }

    // Fills only the plain slot and leaves the async one empty. The lambda keeps a pointer to the
    // fixture, so the receiver must not call it once the fixture is gone.
    IncomingCallback collecting() {
        IncomingCallback callback;
        callback.plain = [this](const IMIncomingMessage& m) { inbox.add(m); };
        return callback;
    }

    FakeHttpServer http;
    FeishuWsFake ws;
    Inbox inbox;
};

TEST_F(FeishuReceiverTest, FragmentedEventIsJoinedDeliveredOnceAndAcknowledged) {
    // Plain callbacks run on a pool of threads; with one thread they keep the events' order.
    auto one_thread = options();
    one_thread.callback_threads = 1;
    FeishuReceiver receiver(collecting(), "cli_app", "app-secret-value", one_thread);
    // Returns while the connection is still being made, hence the wait for the fake to see it
    // before anything is pushed.
    receiver.start_in_background();
    ASSERT_TRUE(ws.wait_for_connections(1));

    // The look-up carries exactly the credentials.
    const auto lookups = ws.discovery_requests();
    // Asserted rather than expected, because the next line indexes the first element.
    ASSERT_EQ(lookups.size(), 1u);
    EXPECT_EQ(lookups[0], (nlohmann::json{{"AppID", "cli_app"}, {"AppSecret", "app-secret-value"}}));

    // Three parts written last-first; then an event in one part.
    const auto split = ws.push_event(FeishuWsFake::message_event({{"content", R"({"text":"joined 拼接 text"})"}}), 3, {2, 0, 1});
    const auto whole = ws.push_message({{"content", R"({"text":"second"})"}});
    auto ack = ws.wait_for_ack(split);
    ASSERT_TRUE(ack);
    ASSERT_TRUE(ws.wait_for_ack(whole));
    // Delivery and acknowledgement are awaited separately, so the test does not depend on which of
    // the two comes first.
    ASSERT_TRUE(inbox.wait_for(2));
    EXPECT_EQ(inbox.contents(), (std::vector<std::string>{"joined 拼接 text", "second"}));
    EXPECT_EQ(inbox.messages[0].text("sender_id"), "ou_sender");
    EXPECT_EQ(inbox.messages[0].text("chat_type"), "p2p");

    // The acknowledgement is the event's (last) frame sent back, with biz_rt added and a success payload.
    EXPECT_EQ(ack->frame.method, Frame::data);
    EXPECT_EQ(ack->frame.service, ws.service_id());
    EXPECT_EQ(ack->frame.header_or("type"), "event");
    EXPECT_EQ(ack->frame.header_or("sum"), "3");
    // Parts are numbered from 0 and were written in the order 2, 0, 1. The event becomes complete
    // with part 1, so that is the frame echoed, although the highest number is 2.
    EXPECT_EQ(ack->frame.header_or("seq"), "1");
    // Searching backwards from position 0 can match only at the very start, so a result of 0 means
    // "begins with trace_" and anything else gives npos.
    EXPECT_EQ(ack->frame.header_or("trace_id").rfind("trace_", 0), 0u);
    ASSERT_TRUE(ack->frame.header("biz_rt"));
    // stoi throws on text that does not start with a number, so this checks the header's form as
    // well as its sign.
    EXPECT_GE(std::stoi(std::string(*ack->frame.header("biz_rt"))), 0);
    EXPECT_EQ(ack->frame.payload, R"({"code":200})");
    EXPECT_LT(ack->delay, 3s);  // the platform's re-delivery deadline

    // One acknowledgement per event, none per part; no second delivery.
    EXPECT_EQ(ws.acks().size(), 2u);
    EXPECT_EQ(inbox.contents().size(), 2u);
    receiver.stop();
}

TEST_F(FeishuReceiverTest, PingsFollowThePlatformsIntervalAndArePongedBack) {
    // Must come before the receiver starts, since the interval reaches it with the look-up. With
    // the fixture's 120, a third ping would be minutes away.
    ws.set_client_config({{"PingInterval", 0.03}, {"ReconnectCount", -1}, {"ReconnectInterval", 120}, {"ReconnectNonce", 0}});
    auto o = options();
    FeishuReceiver receiver(collecting(), "cli_app", "secret", o);
    receiver.start_in_background();
    ASSERT_TRUE(ws.wait_for_pings(3));
    for (const auto& ping : ws.pings()) {
        EXPECT_EQ(ping.method, Frame::control);
        EXPECT_EQ(ping.service, ws.service_id());
        EXPECT_EQ(ping.header_or("type"), "ping");
    }
    // The connection stays usable between pings and pongs.
    ASSERT_TRUE(ws.wait_for_ack(ws.push_message({})));
    // Still the first connection: no ping or pong made the receiver give it up and dial again.
    EXPECT_EQ(ws.connections(), 1);
    receiver.stop();
}

TEST_F(FeishuReceiverTest, AThrowingCallbackIsLoggedAcknowledgedAndTheNextMessageDelivered) {
    // Two independent choices, giving four combinations: who runs the receiver's loop (the caller
    // in start(), or a background thread) and which callback slot is filled.
    struct Mode {
        const char* name;
        bool background;
        bool async;
    };
    for (const Mode mode : {Mode{"blocking, plain", false, false}, Mode{"blocking, async", false, true},
                            Mode{"background, plain", true, false}, Mode{"background, async", true, true}}) {
        SCOPED_TRACE(mode.name);
        test::LogCapture logs;
        // A new inbox for each mode. In the fixture's shared one, wait_for(1) would already be met
        // by the message from the mode before.
        Inbox received;
        // Shared by both callback kinds, so the plain and the async mode fail in the same way and
        // on the same message.
        auto handle = [&received](const IMIncomingMessage& m) {
            if (m.text("content") == "boom") throw std::runtime_error("callback failed on purpose");
            received.add(m);
        };
        IncomingCallback callback;
        if (mode.async) {
            // The pause makes the coroutine suspend before it throws, so the exception leaves a
            // resumed coroutine and not the first call. The message is taken by value to stay
            // alive across the suspension; the captured handler is reached through the lambda
            // object, which must therefore live as long as the coroutine runs.
            callback.async = [handle](IMIncomingMessage m) -> asio::awaitable<void> {
                asio::steady_timer pause(co_await asio::this_coro::executor, 1ms);
                co_await pause.async_wait(asio::use_awaitable);
                handle(m);
            };
        } else {
            callback.plain = handle;
        }
        // The fake is shared by all four modes and its connection count keeps growing, so each
        // mode waits for one more than it found: 1, 2, 3, then 4.
        const int before = ws.connections();
        FeishuReceiver receiver(callback, "cli_app", "secret", options());
        std::thread blocking;
        if (mode.background) {
            receiver.start_in_background();
        } else {
            // start() does not return until the receiver is stopped, so it needs a thread of its
            // own while the test goes on pushing.
            blocking = std::thread([&] { receiver.start(); });
        }
        ASSERT_TRUE(ws.wait_for_connections(before + 1));
        // Sent in two parts, so the failing message also goes through the joining of parts before
        // it reaches the callback.
        const auto bad = ws.push_message({{"content", R"({"text":"boom"})"}}, 2);
        const auto good = ws.push_message({{"content", R"({"text":"after"})"}});
        auto bad_ack = ws.wait_for_ack(bad);
        ASSERT_TRUE(bad_ack);
        // A failing callback still gets the success code: the failure is logged on this side and
        // not reported to the platform.
        EXPECT_EQ(bad_ack->frame.payload, R"({"code":200})");
        ASSERT_TRUE(ws.wait_for_ack(good));
        ASSERT_TRUE(received.wait_for(1));
        EXPECT_EQ(received.contents(), std::vector<std::string>{"after"});
        receiver.stop();
        // Only the blocking modes started this thread; joining one that was never started would
        // throw.
        if (blocking.joinable()) blocking.join();
        EXPECT_TRUE(logs.contains("处理飞书消息时出错：callback failed on purpose", spdlog::level::err));
    }
}

TEST_F(FeishuReceiverTest, StopClosesTheConnectionWithinItsBoundsAndNothingReconnects) {
    FeishuReceiver receiver(collecting(), "cli_app", "secret", options());
    receiver.stop();  // never started: harmless
    receiver.start_in_background();
    ASSERT_TRUE(ws.wait_for_connections(1));
    ASSERT_TRUE(ws.wait_for_ack(ws.push_message({{"content", R"({"text":"before"})"}})));
    ASSERT_TRUE(inbox.wait_for(1));
    EXPECT_TRUE(receiver.is_running());

    const auto started = Clock::now();
    receiver.stop();
    EXPECT_LT(Clock::now() - started, 3s + 10s);
    // The flag has to be down as soon as stop() returns, with no further waiting.
    EXPECT_FALSE(receiver.is_running());
    EXPECT_TRUE(ws.wait_for_client_closes(1));  // a closing handshake, not a dropped socket
    receiver.stop();                            // twice: harmless

    // Reconnection would come after 5..20 ms; none does.
    ws.push_message({});
    // Ten times the longest reconnect delay, enough for an unwanted attempt to show itself.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(ws.connections(), 1);
    // Looked at besides the connection count, because an attempt begins with a look-up and could
    // fail before it reaches the WebSocket.
    EXPECT_EQ(ws.discovery_requests().size(), 1u);
    EXPECT_EQ(inbox.contents(), std::vector<std::string>{"before"});

    // A stopped receiver starts again with a new connection.
    receiver.start_in_background();
    ASSERT_TRUE(ws.wait_for_connections(2));
    ASSERT_TRUE(ws.wait_for_ack(ws.push_message({{"content", R"({"text":"again"})"}})));
    // The inbox still holds "before" from the first run, so two messages in total means one new
    // one.
    ASSERT_TRUE(inbox.wait_for(2));
    receiver.stop();
}

TEST_F(FeishuReceiverTest, StopFromAnotherThreadEndsABlockingStart) {
    FeishuReceiver receiver(collecting(), "cli_app", "secret", options());
    // Atomic because the blocking thread writes it while the test thread reads it.
    std::atomic<bool> returned{false};
    std::thread blocking([&] {
        receiver.start();
        returned = true;
    });
    ASSERT_TRUE(ws.wait_for_connections(1));
    ASSERT_TRUE(ws.wait_for_ack(ws.push_message({})));  // the client's side of the handshake is done too
    // A whole event has been handled by now, so start() is seen to go on blocking after the
    // connection is up.
    EXPECT_FALSE(returned);
    receiver.stop();
    // Joined before the flag is read: the store follows start()'s return, so without the join the
    // check could run too early.
    blocking.join();
    EXPECT_TRUE(returned);
    EXPECT_TRUE(ws.wait_for_client_closes(1));
}

TEST_F(FeishuReceiverTest, AnEventArrivingWhileStoppingIsLeftUnacknowledgedForRedelivery) {
    std::mutex gate;
    gate.lock();  // holds the first message's callback, and with it the blocking start's loop
    // Fulfilled from inside the callback to show that the first message is being handled. It can
    // be set only once, so a second delivery of "first" would throw here.
    std::promise<void> entered;
    IncomingCallback callback;
    callback.plain = [&](const IMIncomingMessage& m) {
        if (m.text("content") == "first") {
            entered.set_value();
            std::lock_guard wait(gate);
        }
        inbox.add(m);
    };
    FeishuReceiver receiver(callback, "cli_app", "secret", options());
    // The blocking form is chosen because a callback that waits holds its loop, which keeps the
    // second event unhandled until stop() has begun.
    std::thread blocking([&] { receiver.start(); });
    ASSERT_TRUE(ws.wait_for_connections(1));
    // PingInterval is 120 in this test, so the wait relies on a ping sent when the connection
    // comes up, not on a periodic one.
    ASSERT_TRUE(ws.wait_for_pings(1));  // the client's side of the handshake is done
    const auto first = ws.push_message({{"content", R"({"text":"first"})"}});
    const auto second = ws.push_message({{"content", R"({"text":"second"})"}});
    // stop() must not begin before the first callback has been entered; otherwise "first" could be
    // refused as well and the two events would not differ.
    ASSERT_EQ(entered.get_future().wait_for(5s), std::future_status::ready);
    // Set just before stop() is called, so the spin below proves only that the thread has got that
    // far. The sleep after it covers the remaining gap.
    std::atomic<bool> stopping{false};
    std::thread stopper([&] {
        stopping = true;
        receiver.stop();
    });
    while (!stopping) std::this_thread::yield();
    std::this_thread::sleep_for(200ms);  // stop() has begun: it is waiting for the loop
    // Unlocked by the same thread that locked it, as a mutex requires. The callback then finishes,
    // "first" enters the inbox, and the loop is free to notice the stop.
    gate.unlock();
    stopper.join();
    blocking.join();
    EXPECT_TRUE(ws.wait_for_ack(first));  // handled before the stop: acknowledged
    // Both threads are joined, so no new acknowledgement can be produced; the short wait only lets
    // one already on its way arrive.
    EXPECT_FALSE(ws.wait_for_ack(second, 100ms));
    EXPECT_EQ(inbox.contents(), std::vector<std::string>{"first"});
}

TEST_F(FeishuReceiverTest, StopInterruptsAWaitBetweenAttempts) {
    // The look-up keeps failing and the next attempt is an hour away: stop must not wait for it.
    ws.set_discovery_error(1000040343, "app not found");
    auto o = options();
    // Longer than the test could ever last: if stop() sat out the wait, the 3 s limit below would
    // fail.
    o.reconnect_interval = std::chrono::hours(1);
    test::LogCapture logs;
    FeishuReceiver receiver(collecting(), "cli_app", "secret-never-logged", o);
    receiver.start_in_background();
    // After this second look-up the hour-long wait is what comes next, and that is the wait stop()
    // has to cut short.
    ASSERT_TRUE(http.wait_for_requests(2, "/callback/ws/endpoint"));  // the first retry comes after the nonce
    const auto started = Clock::now();
    receiver.stop();
    EXPECT_LT(Clock::now() - started, 3s);
    EXPECT_FALSE(receiver.is_running());
    EXPECT_TRUE(logs.contains("code 1000040343, app not found", spdlog::level::warn));
    // Goes through each captured line, whatever its level, since the secret could slip into a
    // message other than the expected warning.
    for (const auto& line : logs.lines()) EXPECT_EQ(line.text.find("secret-never-logged"), std::string::npos) << line.text;
}

TEST_F(FeishuReceiverTest, ReconnectsAfterTheServerClosesOrDrops) {
    struct Case {
        const char* name;
        bool drop;
    };
    // One receiver goes through both cases, so the second also shows that a connection made by
    // reconnecting can itself be replaced.
    FeishuReceiver receiver(collecting(), "cli_app", "secret", options());
    receiver.start_in_background();
    ASSERT_TRUE(ws.wait_for_connections(1));
    // Total connections so far: 1 at the start, 2 after the close frame, 3 after the drop.
    int expected = 1;
    for (const Case c : {Case{"close frame", false}, Case{"dropped TCP", true}}) {
        SCOPED_TRACE(c.name);
        if (c.drop) {
            ws.drop_connections();
        } else {
            ws.close_connections(1001);
        }
        ++expected;
        ASSERT_TRUE(ws.wait_for_connections(expected));
        ASSERT_TRUE(ws.wait_for_ack(ws.push_message({{"content", R"({"text":"still here"})"}})));
    }
    // One message per case, added up over both connections.
    ASSERT_TRUE(inbox.wait_for(2));
    EXPECT_EQ(ws.discovery_requests().size(), 3u);  // a fresh look-up for each connection
    receiver.stop();
}

TEST_F(FeishuReceiverTest, RefusedHandshakesAreRetriedUntilAccepted) {
    ws.refuse_handshakes(403);
    test::LogCapture logs;
    FeishuReceiver receiver(collecting(), "cli_app", "secret", options());
    receiver.start_in_background();
    // An attempt starts with a look-up, so the third one means two handshakes have already been
    // refused and their warnings written.
    ASSERT_TRUE(http.wait_for_requests(3, "/callback/ws/endpoint"));
    EXPECT_EQ(ws.connections(), 0);
    EXPECT_TRUE(logs.contains("status 403", spdlog::level::warn));
    // Zero turns the refusals off. The receiver is not restarted; its next retry has to succeed by
    // itself.
    ws.refuse_handshakes(0);
    ASSERT_TRUE(ws.wait_for_connections(1));
    ASSERT_TRUE(ws.wait_for_ack(ws.push_message({})));
    receiver.stop();
}

TEST_F(FeishuReceiverTest, AnUnencryptedAddressOutsideThisMachineIsRefused) {
    // Replaces the reply that SetUp installed for this path. The look-up itself succeeds with code
    // 0, so what gets refused is the address it returns.
    http.route("/callback/ws/endpoint", [](const test::RecordedRequest&) {
        return test::ScriptedReply::json(
            {{"code", 0}, {"data", {{"URL", "ws://192.0.2.1:9/ws?service_id=1"}, {"ClientConfig", nlohmann::json::object()}}}});
    });
    test::LogCapture logs;
    FeishuReceiver receiver(collecting(), "cli_app", "secret", options());
    receiver.start_in_background();
    // The second look-up shows that the first attempt has ended, so the warning is in the log
    // before it is searched for.
    ASSERT_TRUE(http.wait_for_requests(2, "/callback/ws/endpoint"));
    receiver.stop();
    EXPECT_TRUE(logs.contains("unencrypted long connection to 192.0.2.1; refused", spdlog::level::warn));
}

TEST_F(FeishuReceiverTest, MalformedFramesAndOtherEventsAreSkipped) {
    FeishuReceiver receiver(collecting(), "cli_app", "secret", options());
    receiver.start_in_background();
    ASSERT_TRUE(ws.wait_for_connections(1));
    ws.push_raw(std::string("\x42\x7f", 2));  // a payload longer than the message
    const auto not_json = ws.push_event(nlohmann::json("not an object"));
    const auto read_receipt = ws.push_event({{"schema", "2.0"}, {"header", {{"event_type", "im.message.message_read_v1"}}}, {"event", {}}});
    const auto message = ws.push_message({{"content", R"({"text":"fine"})"}});
    // Pushed last, so its acknowledgement shows that the receiver got past everything before it.
    ASSERT_TRUE(ws.wait_for_ack(message));
    // Events that lead to no message are acknowledged as well. The raw frame carries no event, so
    // there is nothing to wait for.
    EXPECT_TRUE(ws.wait_for_ack(not_json));
    EXPECT_TRUE(ws.wait_for_ack(read_receipt));
    ASSERT_TRUE(inbox.wait_for(1));
    EXPECT_EQ(inbox.contents(), std::vector<std::string>{"fine"});
    // The malformed frame was skipped without giving up the connection.
    EXPECT_EQ(ws.connections(), 1);
    receiver.stop();
}

TEST_F(FeishuReceiverTest, CredentialsComeFromTheArgumentsTheFileOrTheEnvironment) {
    const auto config_path = config::g_config.user_config_path();
    // An output stream creates the file but not its folders.
    std::filesystem::create_directories(config_path.parent_path());
    // One round of the table: what each source offers and which app id must win. The secret is
    // never passed as an argument, so an id from the argument has to combine with a secret from
    // another source.
    struct Case {
        const char* name;
        const char* file;  // config.json text
        std::optional<std::string> argument;
        std::optional<std::string> env;
        const char* expected;  // app id, empty: construction fails
    };
    const Case cases[] = {
        {"argument first", R"({"im":{"feishu":{"app_id":"from_file","app_secret":"s"}}})", "from_arg", "from_env", "from_arg"},
        {"file before environment", R"({"im":{"feishu":{"app_id":"from_file","app_secret":"s"}}})", std::nullopt, "from_env", "from_file"},
        {"empty file value gives way", R"({"im":{"feishu":{"app_id":"","app_secret":"s"}}})", std::nullopt, "from_env", "from_env"},
        {"broken file", R"({"im":)", std::nullopt, std::nullopt, ""},
        {"section not an object", R"({"im":{"feishu":[1]}})", std::nullopt, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // The inner block closes the stream, so the text is on disk before the receiver reads
            // the file.
            std::ofstream out(config_path);
            out << c.file;
        }
        // Called in every round, also with no value: the last two cases expect failure, which a
        // variable left from the round before would prevent.
        set_env("FEISHU_APP_ID", c.env);
        set_env("FEISHU_APP_SECRET", c.env ? std::optional<std::string>("env-secret") : std::nullopt);
        if (std::string(c.expected).empty()) {
            try {
                FeishuReceiver receiver(collecting(), c.argument, std::nullopt, options());
                // Reached only if the constructor did not throw. An exception of another type is
                // not caught here and fails the test too.
                ADD_FAILURE() << "constructed without credentials";
            } catch (const std::invalid_argument& e) {
                EXPECT_EQ(std::string(e.what()), "飞书长链接需要 app_id 和 app_secret，请在 " + config_path.string() +
                                                     " 的 im.feishu 节填写。");
            }
        } else {
            // Only constructed, never started, so the made-up ids are not sent anywhere.
            FeishuReceiver receiver(collecting(), c.argument, std::nullopt, options());
            EXPECT_EQ(receiver.app_id(), c.expected);
        }
    }
}

// A self-signed certificate for `name` (key and certificate in `folder`), made with the openssl tool.
std::optional<FeishuWsFake::Tls> make_certificate(const std::filesystem::path& folder, const std::string& name) {
    // Looked up first so that a machine without the tool leads to a skipped test and not a failed
    // one.
    auto openssl = skill::find_program("openssl");
    if (!openssl) return std::nullopt;
    std::filesystem::create_directories(folder);
    FeishuWsFake::Tls tls{(folder / "cert.pem").string(), (folder / "key.pem").string(), "localhost"};
    skill::ProcessSpec spec;
    // The name goes into both the subject and the subjectAltName, which is where host name checks
    // look. The key is written without a passphrase so that a server can load it unattended.
    spec.argv = {openssl->string(), "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                 "-nodes", "-days", "1", "-subj", "/CN=" + name, "-addext", "subjectAltName=DNS:" + name,
                 "-keyout", tls.key_file, "-out", tls.cert_file};
    spec.timeout = 30s;
    const auto result = skill::run_process_sync(spec);
    if (result.exit_code != 0) {
        // Recorded as a failure here, because the caller takes a missing result to mean that the
        // tool is not installed.
        ADD_FAILURE() << result.err;
        return std::nullopt;
    }
    return tls;
}

// The platform's address is wss://: the certificate must be valid for the host, and the client names
// the host in its TLS greeting.
TEST_F(FeishuReceiverTest, TlsConnectionChecksTheCertificateAndTheHostName) {
    auto good = make_certificate(home() / "good", "localhost");
    auto other_host = make_certificate(home() / "other", "other.example");
    if (!good || !other_host) GTEST_SKIP() << "the openssl tool is not installed";
    struct Case {
        const char* name;
        // What the server presents; the next field is the certificate file the client accepts as
        // issuer. Being self-signed, a certificate is its own issuer.
        FeishuWsFake::Tls served;
        std::string trusted;
        bool connects;
    };
    // Each refusal has a single cause. In the second case the client trusts the very certificate
    // it is shown, so only the host name is wrong; in the third the name fits, so only the trust
    // is missing.
    const Case cases[] = {
        {"valid for the host", *good, good->cert_file, true},
        {"valid for another host", *other_host, other_host->cert_file, false},
        {"issuer not trusted", *good, other_host->cert_file, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Look-up server and fake are new in each case, so the counts of connections, failures and
        // requests start from zero.
        FakeHttpServer lookup;
        FeishuWsFake tls_ws(c.served);
        tls_ws.install_discovery(lookup);
        auto o = options();
        o.base_url = lookup.url();
        o.ca_bundle = c.trusted;
        test::LogCapture logs;
        FeishuReceiver receiver(collecting(), "cli_app", "secret", o);
        receiver.start_in_background();
        if (c.connects) {
            ASSERT_TRUE(tls_ws.wait_for_connections(1));
            ASSERT_TRUE(tls_ws.wait_for_ack(tls_ws.push_message({})));
        } else {
            ASSERT_TRUE(tls_ws.wait_for_tls_failures(1));
            ASSERT_TRUE(lookup.wait_for_requests(2, "/callback/ws/endpoint"));  // refused, then tried again
            EXPECT_EQ(tls_ws.connections(), 0);
            EXPECT_TRUE(logs.contains("TLS handshake with localhost failed", spdlog::level::warn));
        }
        receiver.stop();
        // Filled in the refused cases too: the client sends the host name in its greeting, before
        // it sees the certificate.
        ASSERT_FALSE(tls_ws.server_names().empty());
        EXPECT_EQ(tls_ws.server_names()[0], "localhost");
    }
}

// The vendor's own long-connection client (its npm package) against the same fake: it finds the server
// through the look-up, decodes the frames our codec writes (one part and three), acknowledges them in
// the form our receiver does, and answers the pings the fake expects.
TEST_F(FeishuReceiverTest, TheVendorsClientSpeaksTheSameProtocolWithTheFake) {
    const char* source = std::getenv("TOVALIN_SOURCE_DIR");
    const auto modules = std::filesystem::path(source ? source : ".") / ".deps" / "npm" / "node_modules";
    auto node = skill::find_program("node");
    if (!node) GTEST_SKIP() << "node is not installed: the vendor SDK cannot be run";
    if (!std::filesystem::exists(modules / "@larksuiteoapi" / "node-sdk" / "package.json")) {
        GTEST_SKIP() << "@larksuiteoapi/node-sdk is not installed in " << modules << " (run scripts/setup.sh)";
    }
    // Well below the 10 s allowed for the first ping, which serves as the sign that the client is
    // ready.
    ws.set_client_config({{"PingInterval", 1}, {"ReconnectCount", -1}, {"ReconnectInterval", 120}, {"ReconnectNonce", 0}});
    skill::ProcessSpec spec;
    spec.argv = {node->string(), (std::filesystem::path(source) / "tests/im/fixtures/feishu_sdk_peer.js").string(),
                 modules.string(), http.url(), "2"};
    spec.timeout = 30s;
    skill::ProcessResult result;
    // Running the process blocks until it exits, while this thread has to push events to it. The
    // result belongs to that thread until the join, so it is read only afterwards.
    std::thread peer([&] { result = skill::run_process_sync(spec); });

    // Its first ping says its handlers are in place (a push right after the handshake could come before).
    const bool connected = ws.wait_for_connections(1, 15s) && ws.wait_for_pings(1, 10s);
    std::optional<test::FeishuWsAck> single;
    std::optional<test::FeishuWsAck> split;
    // No assertion yet if the client failed to connect: returning with the thread unjoined would
    // end the whole test program.
    if (connected) {
        // Waits for this acknowledgement before the next push, which fixes the order of the output
        // lines checked below.
        single = ws.wait_for_ack(ws.push_message({{"message_id", "om_single"}, {"content", R"({"text":"one part"})"}}), 10s);
        split = ws.wait_for_ack(ws.push_message({{"message_id", "om_split"}, {"content", R"({"text":"三个部分 three parts"})"}}, 3), 10s);
    }
    peer.join();
    ASSERT_TRUE(connected) << result.err << result.out;
    EXPECT_EQ(result.exit_code, 0) << result.err;

    // Its look-up has the shape ours has.
    const auto lookups = ws.discovery_requests();
    ASSERT_FALSE(lookups.empty());
    // These credentials are not among the arguments above, so they have to match those the peer
    // script uses.
    EXPECT_EQ(lookups[0], (nlohmann::json{{"AppID", "cli_a5e3f1b2c4d6e8f0"}, {"AppSecret", "sdk-peer-secret"}}));

    // Each message reached its handler once, joined.
    std::vector<nlohmann::json> lines;
    std::istringstream out(result.out);
    for (std::string line; std::getline(out, line);) {
        // With exceptions turned off, a line that is not JSON gives a discarded value, which is
        // not an object and is dropped below.
        auto value = nlohmann::json::parse(line, nullptr, false);
        if (value.is_object()) lines.push_back(std::move(value));  // the SDK's own log lines are not
    }
    // Exactly two: a part delivered separately or a message delivered twice would add a line.
    ASSERT_EQ(lines.size(), 2u) << result.out;
    EXPECT_EQ(lines[0]["message_id"], "om_single");
    EXPECT_EQ(lines[1]["message_id"], "om_split");
    EXPECT_EQ(lines[1]["content"], R"({"text":"三个部分 three parts"})");

    // Its acknowledgements: the frame back with biz_rt and a 200 code, as ours sends.
    for (const auto& ack : {single, split}) {
        ASSERT_TRUE(ack);
        EXPECT_EQ(ack->frame.method, Frame::data);
        EXPECT_EQ(ack->frame.header_or("type"), "event");
        EXPECT_TRUE(ack->frame.header("biz_rt"));
        // Compared as parsed JSON, since another client may format the payload differently. A
        // missing code reads as 0 and fails.
        EXPECT_EQ(nlohmann::json::parse(ack->frame.payload).value("code", 0), 200) << ack->frame.payload;
    }
    // Its pings carry the service id from the address, as ours do.
    for (const auto& ping : ws.pings()) {
        EXPECT_EQ(ping.header_or("type"), "ping");
        EXPECT_EQ(ping.service, ws.service_id());
    }
}

}  // namespace
}  // namespace tovalin::im::platform

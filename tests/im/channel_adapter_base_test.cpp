// The channel adapter base: its lifecycle frame, callback delivery from foreign threads, defaults.

#include <thread>

#include <gtest/gtest.h>

#include "middleware/im/gateway/channels/base.h"
#include "support/log_capture.h"
#include "support/loop_thread.h"
#include "support/run_async.h"

namespace tovalin::im {
namespace {

namespace asio = boost::asio;

// Counts its hooks, fails where told, and sends by recording.
class TestAdapter : public BaseChannelAdapter {
public:
    TestAdapter() : BaseChannelAdapter(ChannelType::DINGTALK) {}
    int starts = 0, stops = 0;
    bool fail_start = false;
    std::vector<std::pair<std::string, std::string>> sends;

    // Ignores the last two arguments and returns a fixed id, so "m1" coming back from
    // reply_message shows that the call ended up here.
    asio::awaitable<std::string> send_message(std::string chat_id, std::string content, std::string, ordered_json) override {
        sends.emplace_back(chat_id, content);
        co_return "m1";
    }

protected:
    asio::awaitable<void> _do_start() override {
        // Counted before the throw, so a failed start counts too.
        ++starts;
        if (fail_start) throw std::runtime_error("platform unreachable");
        // Without a co_return or co_await the function would not be a coroutine and would have no
        // awaitable to return.
        co_return;
    }
    asio::awaitable<void> _do_stop() override {
        ++stops;
        co_return;
    }
};

TEST(BaseChannelAdapter, LifecycleAndDefaults) {
    using test::run_async;
    TestAdapter adapter;
    // stop on a never-started adapter calls no hook; a second start does not start again.
    run_async(adapter.stop());
    EXPECT_EQ(adapter.stops, 0);
    ConnectionConfig config{.connection_id = "channel:d1", .connection_type = ConnectionType::CHANNEL};
    config.channel_account = "d1";
    run_async(adapter.initialize(config, ConnectionMode::WEBSOCKET));
    EXPECT_EQ(adapter.mode(), ConnectionMode::WEBSOCKET);
    run_async(adapter.start());
    run_async(adapter.start());
    EXPECT_EQ(adapter.starts, 1);
    EXPECT_TRUE(run_async(adapter.health_check()));
    run_async(adapter.stop());
    EXPECT_FALSE(adapter.is_running());
    EXPECT_FALSE(run_async(adapter.health_check()));

    // A failing start leaves the adapter stopped and reaches the caller.
    adapter.fail_start = true;
    EXPECT_THROW(run_async(adapter.start()), std::runtime_error);
    EXPECT_FALSE(adapter.is_running());

    // reply_message sends to the chat given with it; the message id plays no part.
    EXPECT_EQ(run_async(adapter.reply_message("msg-9", "hi", "chat-3", ordered_json::object())), "m1");
    EXPECT_EQ(adapter.sends.back(), (std::pair<std::string, std::string>{"chat-3", "hi"}));

    // The plain base shows what a channel gets if it overrides nothing: webhooks fail verification
    // and parse to no messages, and sending throws.
    BaseChannelAdapter base;
    EXPECT_EQ(base.channel_name(), "unknown");
    EXPECT_FALSE(run_async(base.verify_webhook("sig", "{}", {})));
    EXPECT_TRUE(run_async(base.parse_webhook(ordered_json::object())).empty());
    EXPECT_THROW(run_async(base.send_message("c", "x", "text", {})), NotImplementedError);
    EXPECT_THROW(run_async(adapter.edit_message("m", "x", "c")), NotImplementedError);
    EXPECT_THROW(run_async(adapter.delete_message("m", "c")), NotImplementedError);
    EXPECT_EQ(base.supported_modes(), (std::vector<ConnectionMode>{ConnectionMode::POLLING, ConnectionMode::WEBHOOK}));
    EXPECT_EQ(base.protocol_version(), 3);
}

TEST(BaseChannelAdapter, BuildsMessagesOfItsAccount) {
    TestAdapter adapter;
    auto before = adapter._create_gateway_message("c1", "u1", "hi");
    EXPECT_EQ(before.channel_account, "");  // before initialize
    ConnectionConfig config{.connection_id = "channel:d1", .connection_type = ConnectionType::CHANNEL};
    config.channel_account = "d1";
    test::run_async(adapter.initialize(config, ConnectionMode::POLLING));
    // The two metadata arguments are merged and the later one wins: k is "meta" in the first and
    // "named" in the second, so "named" remains, while chat_type passes through.
    auto m = adapter._create_gateway_message("c1", "u1", "hi", "image", {{"chat_type", "group"}, {"k", "meta"}}, "r1", "t1",
                                             {{"k", "named"}});
    EXPECT_EQ(m.type, MessageType::CHANNEL_MESSAGE);
    EXPECT_EQ(m.channel_type, ChannelType::DINGTALK);
    EXPECT_EQ(m.channel_account, "d1");
    EXPECT_EQ(m.msg_type, "image");
    EXPECT_EQ(m.reply_to, "r1");
    EXPECT_EQ(m.thread_id, "t1");
    EXPECT_EQ(m.metadata, (ordered_json{{"chat_type", "group"}, {"k", "named"}}));
    // initialize was given the connection id channel:d1, yet only the account reaches the message;
    // the id stays empty.
    EXPECT_EQ(m.connection_id, "");
}

TEST(BaseChannelAdapter, DeliversFromForeignThreadsToTheRememberedLoop) {
    test::LogCapture logs;
    test::LoopThread loop;
    TestAdapter adapter;
    // Without a remembered loop, asynchronous work is dropped; plain callbacks still run.
    std::atomic<int> plain_calls{0};
    adapter.on_message([&](GatewayMessage) { ++plain_calls; });
    // Its exception must not keep the asynchronous callback registered after it from being
    // reached.
    adapter.on_message([&](GatewayMessage) { throw std::logic_error("broken callback"); });
    // A promise takes one value only, and a second set_value throws. The early message therefore
    // has to be dropped for good, not held back until a loop is known.
    std::promise<std::thread::id> ran_on;
    adapter.on_message_async([&](GatewayMessage) -> asio::awaitable<void> {
        ran_on.set_value(std::this_thread::get_id());
        co_return;
    });
    adapter._emit_message(adapter._create_gateway_message("c", "u", "early"));
    EXPECT_TRUE(logs.contains("[_emit_message] No valid event loop available, dropping message"));
    EXPECT_TRUE(logs.contains("[_emit_message] Message callback error: broken callback"));
    EXPECT_EQ(plain_calls, 1);

    ConnectionConfig config{.connection_id = "channel:d1", .connection_type = ConnectionType::CHANNEL};
    // Running initialize on the loop's thread gives the adapter the loop to remember; asynchronous
    // callbacks then go there even when another thread emits.
    loop.run(adapter.initialize(config, ConnectionMode::POLLING));
    std::thread receiver([&] { adapter._emit_message(adapter._create_gateway_message("c", "u", "late")); });
    // Read before join, because afterwards get_id() returns the empty id and the comparison below
    // would prove nothing.
    const auto receiver_id = receiver.get_id();
    receiver.join();
    auto future = ran_on.get_future();
    // The time limit turns a lost message into a failure instead of a test that hangs.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const auto where = future.get();
    EXPECT_EQ(where, loop.thread_id());
    EXPECT_NE(where, receiver_id);
    EXPECT_EQ(plain_calls, 2);

    // Events: each callback in order, a failing one does not stop the next.
    std::vector<std::string> events;
    // Registered first, so the event recorded by the next callback proves that delivery goes on
    // after an exception.
    adapter.on_event([&](ordered_json) { throw std::runtime_error("event broke"); });
    adapter.on_event([&](ordered_json e) { events.push_back(e["type"]); });
    adapter._emit_event({{"type", "session_expired"}});
    // Checked without waiting, since event callbacks are expected to have run by the time
    // _emit_event returns.
    EXPECT_EQ(events, (std::vector<std::string>{"session_expired"}));
    EXPECT_TRUE(logs.contains("Event callback error: event broke"));
    // Stops the loop while the locals that the callbacks refer to still exist; ran_on is declared
    // after loop and would be destroyed before it.
    loop.stop();
}

}  // namespace
}  // namespace tovalin::im

/*
 * Exercises the event bus: subscribing a callback to one kind of event, publishing to the
 * callbacks of that kind, and unsubscribing through the returned handle. Most tests build their
 * own bus, so their subscriptions end with them; the last one uses the bus of the whole process
 * and has to clean up after itself. Callbacks record into locals captured by reference, which the
 * assertions read once publish has returned or the threads are joined.
 */
#include "utils/event_bus.h"

#include <atomic>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

using namespace tovalin::utils;

namespace {

TEST(EventBus, NamesFollowTheDeclaredOrder) {
    const char* names[] = {"IM_SERVICE_STARTED", "IM_SERVICE_STOPPED", "IM_SERVICE_START_FAILED",
                           "IM_SERVICE_STOP_FAILED", "GATEWAY_STARTED", "GATEWAY_STOPPED",
                           "AUTH_REQUIRED", "CONFIG_CHANGED", "ERROR_OCCURRED"};
    // The index is cast straight to the enum, so inserting or moving an enumerator shifts the
    // names after it and fails here.
    for (int i = 0; i < 9; ++i) EXPECT_EQ(event_type_name(static_cast<EventType>(i)), names[i]);
}

TEST(EventBus, DeliversTheEventToItsKindOnly) {
    EventBus bus;
    std::vector<Event> seen;
    bus.subscribe(EventType::IM_SERVICE_STARTED, [&](const Event& e) { seen.push_back(e); });
    // FAIL returns from the lambda alone, but the recorded failure still fails the test.
    bus.subscribe(EventType::AUTH_REQUIRED, [&](const Event&) { FAIL() << "wrong kind"; });
    bus.publish(EventType::IM_SERVICE_STARTED, {{"platform", "飞书"}, {"platform_id", "feishu"}}, "gateway_starter");
    bus.publish(EventType::GATEWAY_STARTED);  // no subscribers: nothing happens, nothing thrown
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].type, EventType::IM_SERVICE_STARTED);
    EXPECT_EQ(seen[0].data["platform"], "飞书");
    EXPECT_EQ(seen[0].source, "gateway_starter");
}

TEST(EventBus, AThrowingCallbackIsLoggedAndTheOthersStillRun) {
    EventBus bus;
    std::vector<int> order;
    bus.subscribe(EventType::AUTH_REQUIRED, [&](const Event&) { order.push_back(1); });
    bus.subscribe(EventType::AUTH_REQUIRED, [&](const Event&) {
        order.push_back(2);
        throw std::runtime_error("boom");
    });
    bus.subscribe(EventType::AUTH_REQUIRED, [&](const Event&) { order.push_back(3); });
    // An int is not a std::exception and has no what() text, so its log line ends in "unknown
    // error".
    bus.subscribe(EventType::AUTH_REQUIRED, [&](const Event&) { throw 42; });
    testing::internal::CaptureStderr();
    EXPECT_NO_THROW(bus.publish(EventType::AUTH_REQUIRED, nullptr, "HttpClient"));
    const std::string err = testing::internal::GetCapturedStderr();
    // The third callback runs although the second threw; the thrown int adds nothing to the order.
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(err,
              "[EventBus] Error in callback for AUTH_REQUIRED: boom\n"
              "[EventBus] Error in callback for AUTH_REQUIRED: unknown error\n");
}

TEST(EventBus, TwiceSubscribedIsCalledTwiceAndOneUnsubscribeRemovesBoth) {
    EventBus bus;
    int calls = 0;
    // The handle is built by hand so that the very same one can be registered twice; unsubscribe
    // finds entries by it.
    auto handle = std::make_shared<const EventCallback>([&](const Event&) { ++calls; });
    bus.subscribe(EventType::IM_SERVICE_STOPPED, handle);
    bus.subscribe(EventType::IM_SERVICE_STOPPED, handle);
    bus.publish(EventType::IM_SERVICE_STOPPED);
    EXPECT_EQ(calls, 2);
    bus.unsubscribe(EventType::IM_SERVICE_STOPPED, handle);
    bus.publish(EventType::IM_SERVICE_STOPPED);
    EXPECT_EQ(calls, 2);
    bus.unsubscribe(EventType::IM_SERVICE_STOPPED, handle);  // no longer there: ignored
    bus.unsubscribe(EventType::CONFIG_CHANGED, handle);      // kind without a list: ignored
}

TEST(EventBus, ChangesMadeDuringDeliveryApplyFromTheNextPublish) {
    EventBus bus;
    int late_calls = 0, self_calls = 0;
    // Declared before the callback that captures it by reference: the handle is known only once
    // subscribe returns, and the callback first runs in the later publish.
    Subscription self;
    bus.subscribe(EventType::ERROR_OCCURRED, [&](const Event&) {
        bus.subscribe(EventType::ERROR_OCCURRED, [&](const Event&) { ++late_calls; });
    });
    self = bus.subscribe(EventType::ERROR_OCCURRED, [&](const Event&) {
        ++self_calls;
        bus.unsubscribe(EventType::ERROR_OCCURRED, self);  // no deadlock
    });
    bus.publish(EventType::ERROR_OCCURRED);
    EXPECT_EQ(late_calls, 0);
    EXPECT_EQ(self_calls, 1);
    bus.publish(EventType::ERROR_OCCURRED);
    // The second publish adds another late callback, but that one would first run in a third
    // publish, so the count is 1 and not 2.
    EXPECT_EQ(late_calls, 1);  // the one added in the first delivery
    EXPECT_EQ(self_calls, 1);
}

TEST(EventBus, PublishAndSubscribeFromManyThreads) {
    EventBus bus;
    std::atomic<int> steady{0};
    bus.subscribe(EventType::IM_SERVICE_START_FAILED, [&](const Event&) { ++steady; });
    std::atomic<bool> stop{false};
    // Keeps changing the subscriber list while four threads deliver from it; the steady callback
    // must not miss a delivery because of that.
    std::thread churn([&] {
        while (!stop) {
            auto h = bus.subscribe(EventType::IM_SERVICE_START_FAILED, [](const Event&) {});
            bus.unsubscribe(EventType::IM_SERVICE_START_FAILED, h);
        }
    });
    std::vector<std::thread> publishers;
    for (int t = 0; t < 4; ++t) {
        publishers.emplace_back([&] {
            for (int i = 0; i < 500; ++i) bus.publish(EventType::IM_SERVICE_START_FAILED, {{"error", "x"}});
        });
    }
    for (auto& p : publishers) p.join();
    // Set after the publishers are joined, so the list keeps changing until the last publish is
    // done.
    stop = true;
    churn.join();
    // 4 threads with 500 publishes each make 2000 calls, none lost or doubled.
    EXPECT_EQ(steady, 2000);
}

TEST(EventBus, TheProcessBusIsOne) {
    int calls = 0;
    auto handle = subscribe(EventType::GATEWAY_STOPPED, [&](const Event&) { ++calls; });
    event_bus().publish(EventType::GATEWAY_STOPPED);
    publish(EventType::GATEWAY_STOPPED);
    // The process bus outlives this test, and a callback left on it would write to a local that is
    // gone.
    unsubscribe(EventType::GATEWAY_STOPPED, handle);
    publish(EventType::GATEWAY_STOPPED);
    // One call came through event_bus() and one through the free publish; the third publish finds
    // no subscriber.
    EXPECT_EQ(calls, 2);
}

}  // namespace

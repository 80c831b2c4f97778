/*
 * Stands in for a chat channel without any network: it records what it is asked to send and fails
 * or hangs as its configured values say. A send notes the try, then passes the counted failures,
 * the scripted outcomes, the periodic failure and the hangs in that order, and what gets through
 * lands in sent_. The mutex guards tries_, script_tries_ and sent_, and changed_ wakes
 * wait_for_sent. In the other direction, emit hands the base class a message as if a user had
 * written it.
 */
#include "support/im/fake_channel_adapter.h"

#include "utils/net/http_status_error.h"

#include <stdexcept>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tovalin::test {

// The base is built before the members, so it reads values while they are still whole; the move
// into named_values comes after.
FakeChannelAdapter::FakeChannelAdapter(im::ChannelType channel, im::ordered_json values)
    : im::BaseChannelAdapter(channel, values), named_values(std::move(values)) {}

void FakeChannelAdapter::register_kind(im::ChannelRegistry& registry, im::ChannelType channel) {
    registry.register_kind(channel, "FakeChannelAdapter", [channel](const im::ordered_json& values) {
        return std::make_shared<FakeChannelAdapter>(channel, values);
    });
}

// Names one step to break: with {"fail_at": "start"} initialising succeeds and _do_start throws.
// Values that are not a JSON object switch this off.
bool FakeChannelAdapter::fails_at(const char* step) const {
    return named_values.is_object() && named_values.value("fail_at", "") == step;
}

boost::asio::awaitable<void> FakeChannelAdapter::_do_initialize(im::ConnectionConfig, im::ConnectionMode) {
    // Counted before the possible throw, so failed calls show up too; starting and stopping do the
    // same.
    ++initialize_calls;
    if (fails_at("initialize")) throw std::runtime_error("fake initialise failure");
    co_return;
}

boost::asio::awaitable<void> FakeChannelAdapter::_do_start() {
    ++start_calls;
    if (fails_at("start")) throw std::runtime_error("fake start failure");
    co_return;
}

boost::asio::awaitable<void> FakeChannelAdapter::_do_stop() {
    ++stop_calls;
    if (named_values.is_object() && named_values.value("hang_stop", false)) {
        // Nothing else can reach this timer, so release_hang doesn't end the wait; it takes
        // cancelling the coroutine. The error is caught in ec, so the stop then returns normally.
        boost::asio::steady_timer never(co_await boost::asio::this_coro::executor, boost::asio::steady_timer::time_point::max());
        boost::system::error_code ec;
        co_await never.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
}

void FakeChannelAdapter::release_hang() {
    // Set before the cancel, because the woken send reads it to tell a release from a caller that
    // gave up.
    released_ = true;
    if (hang_) hang_->cancel();
}

boost::asio::awaitable<std::string> FakeChannelAdapter::send_message(std::string chat_id, std::string content,
                                                                     std::string msg_type, im::ordered_json options) {
    if (fails_at("send")) throw std::runtime_error("fake send failure");
    {
        // Recorded ahead of the failures below, so tries() also lists sends that don't get
        // through. A "fail_at" of "send" throws earlier and leaves no entry.
        std::lock_guard lock(mutex_);
        tries_.push_back({chat_id, options.is_object() ? options.value("send_id", "") : std::string()});
    }
    // {"fail_sends": n, "fail_status": code}: the first n sends fail as the platform answering that
    // HTTP status (503 by default); with {"fail_reset": true} as a connection reset after the request
    // was written.
    if (named_values.is_object() && send_failures_.load() < named_values.value("fail_sends", 0)) {
        // Counted across all chats and raised on failures alone: with fail_sends at 2 it goes from
        // 0 to 2, and the third send passes.
        ++send_failures_;
        if (named_values.value("fail_reset", false)) throw boost::system::system_error(boost::asio::error::connection_reset);
        throw net::HttpStatusError(named_values.value("fail_status", 503), "http://127.0.0.1/fake/send", "");
    }
    // {"script": {content: [outcome, ...]}}: the tries of one frame, in turn.
    if (named_values.is_object() && named_values.contains("script") && named_values["script"].contains(content)) {
        const auto& outcomes = named_values["script"][content];
        std::size_t at = 0;
        {
            std::lock_guard lock(mutex_);
            // The old count is the index into the list. With {"script": {"hi": [503, "ok"]}} the
            // first "hi" throws, the second matches no failure and goes on, and from the third on
            // the list is used up and they go on too.
            at = script_tries_[content]++;
        }
        if (at < outcomes.size()) {
            const auto& outcome = outcomes[at];
            if (outcome.is_number())
                throw net::HttpStatusError(outcome.get<int>(), "http://127.0.0.1/fake/send", "");
            if (outcome == "reset") throw boost::system::system_error(boost::asio::error::connection_reset);
            if (outcome == "refused") throw boost::system::system_error(boost::asio::error::connection_refused);
        }
    }
    // {"fail_every": n}: every n-th send (counting every try) fails as an HTTP 503.
    if (const int every = named_values.is_object() ? named_values.value("fail_every", 0) : 0; every > 0) {
        // Raised before the test, so with n = 3 the third and sixth tries fail, not the first.
        if (++send_tries_ % every == 0) throw net::HttpStatusError(503, "http://127.0.0.1/fake/send", "");
    }
    // {"hang_prefix": p}: every send to a chat whose id begins with p waits until its caller gives it up.
    if (const std::string prefix = named_values.is_object() ? named_values.value("hang_prefix", "") : "";
        !prefix.empty() && chat_id.rfind(prefix, 0) == 0) {
        boost::asio::steady_timer forever(co_await boost::asio::this_coro::executor, boost::asio::steady_timer::time_point::max());
        // Without redirect_error a cancellation is thrown out of the send, so the message is not
        // recorded as sent.
        co_await forever.async_wait(boost::asio::use_awaitable);
    }
    // A timer that exists already means a send has hung before, so just the first send to this
    // chat hangs and later ones go through.
    if (named_values.is_object() && named_values.value("hang_chat", "") == chat_id && !hang_) {
        hang_ = std::make_shared<boost::asio::steady_timer>(co_await boost::asio::this_coro::executor,
                                                           boost::asio::steady_timer::time_point::max());
        // The local copy keeps the timer alive for as long as this wait lasts.
        auto hang = hang_;
        hanging_ = true;
        boost::system::error_code ec;
        co_await hang->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        hanging_ = false;
        // The caller gave up on the send: it is not sent.
        if (!released_) throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
    std::size_t n;
    {
        std::lock_guard lock(mutex_);
        sent_.push_back({std::move(chat_id), std::move(content), std::move(msg_type), std::move(options),
                         std::this_thread::get_id(), std::chrono::steady_clock::now()});
        // Read under the same lock as the push, so that sends running side by side get different
        // ids: the first is sent-1, the next sent-2.
        n = sent_.size();
    }
    changed_.notify_all();
    co_return "sent-" + std::to_string(n);
}

std::vector<std::pair<std::string, std::string>> FakeChannelAdapter::tries() const {
    std::lock_guard lock(mutex_);
    return tries_;
}

// A payload without a chat_id gives an empty list, not an error; a missing sender or content
// becomes an empty string.
boost::asio::awaitable<std::vector<im::GatewayMessage>> FakeChannelAdapter::parse_webhook(im::ordered_json payload) {
    std::vector<im::GatewayMessage> out;
    if (payload.is_object() && payload.contains("chat_id"))
        out.push_back(_create_gateway_message(payload.value("chat_id", ""), payload.value("sender_id", ""),
                                              payload.value("content", "")));
    co_return out;
}

// Compares the signature with the configured secret itself, without hashing the body. With no
// secret set, any webhook is refused.
boost::asio::awaitable<bool> FakeChannelAdapter::verify_webhook(std::string signature, std::string, im::HeaderMap) {
    const std::string secret = named_values.is_object() ? named_values.value("webhook_secret", "") : "";
    co_return !secret.empty() && signature == secret;
}

std::vector<FakeChannelAdapter::Sent> FakeChannelAdapter::sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
}

// Counts the sends that got through since the adapter was made; failed and hanging ones don't
// count. Returns false on timeout.
bool FakeChannelAdapter::wait_for_sent(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return sent_.size() >= count; });
}

void FakeChannelAdapter::emit(std::string chat_id, std::string content, std::string sender_id, im::ordered_json metadata) {
    _emit_message(_create_gateway_message(std::move(chat_id), std::move(sender_id), std::move(content), "text",
                                          std::move(metadata)));
}

}  // namespace tovalin::test

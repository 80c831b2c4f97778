/*
 * Runs one WeChat account by long polling, with each task a coroutine on the adapter's loop.
 * _do_initialize records the loop's executor and builds the client, and _do_start spawns
 * polling_loop, which passes each message through handle_incoming to the gateway. Beside that path
 * runs the typing indicator: a user's ticket is fetched, a keep-alive repeats the indicator, and
 * send_message ends it once the answer has gone out. The maps of tickets, fetches and keep-alives
 * carry no lock and belong to the loop; only the executor is guarded by a mutex. Tasks hold the
 * adapter through shared_from_this, so it must be owned by a shared_ptr.
 */
#include "middleware/im/gateway/channels/wechat_ilinkai.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <set>
#include <stdexcept>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "middleware/config/config_manager.h"
#include "utils/logger.h"
#include "utils/text.h"
#include "weixin_sdk/client.h"
#include "weixin_sdk/exceptions.h"
#include "weixin_sdk/types.h"

namespace tovalin::im {

namespace asio = boost::asio;

namespace {

auto wechat_log() {
    static auto logger = get_logger("middleware.im.gateway.channels.wechat_ilinkai");
    return logger;
}

// Numbers the adapters from 1 on for the log prefix, so that the lines of two adapters of one
// account can be told apart.
std::atomic<int> g_instances{0};

class RealTimers : public WechatTimerSource {
public:
    // A steady clock: only differences of this value are used, and a change of the system time
    // must not cut short or stretch the typing limit.
    double now() override {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }
    // A negative number of seconds becomes zero, so such a wait ends at once.
    std::chrono::steady_clock::duration duration(double seconds) override {
        return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(std::max(0.0, seconds)));
    }
};

// Measures real time for the log lines, whatever timer source the adapter has been given.
double elapsed_ms(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

// Null and values of another type read as empty text, so callers treat a field that is absent,
// null or of the wrong type the same way: as not given.
std::string text_of(const weixin::Value& value) {
    return value.is_string() ? value.get<std::string>() : std::string();
}

// Tells a cancelled wait or call from a real failure. Handlers that swallow errors must ask this
// first and throw cancellation on, or a cancelled task would log the error and keep running.
bool is_cancellation(const std::exception& e) {
    const auto* error = dynamic_cast<const boost::system::system_error*>(&e);
    return error && error->code() == asio::error::operation_aborted;
}

struct MediaKind {
    const char* msg_type;
    // Called in send_message with the chat id, the file path, an empty string, the context token
    // and the client id, in that order; a new kind needs a client call with these same parameters.
    asio::awaitable<std::string> (weixin::WeixinClient::*send)(std::string, std::string, std::string,
                                                               std::optional<std::string>, std::optional<std::string>);
};

// The media kinds an answer may take, each with the client's call that sends it.
constexpr MediaKind kMediaKinds[] = {
    {"image", &weixin::WeixinClient::send_image},
    {"file", &weixin::WeixinClient::send_file},
    {"video", &weixin::WeixinClient::send_video},
};

struct ItemKind {
    weixin::MessageItemType type;
    // Null means that the content comes from the item itself; the other kinds get a fixed Chinese
    // label for image, video, file or voice in place of the media.
    const char* content;
    const char* msg_type;
};

// What the first item of a received message becomes (a text item carries its own text).
constexpr ItemKind kItemKinds[] = {
    {weixin::MessageItemType::TEXT, nullptr, "text"},
    {weixin::MessageItemType::IMAGE, "[图片]", "image"},
    {weixin::MessageItemType::VIDEO, "[视频]", "video"},
    {weixin::MessageItemType::FILE, "[文件]", "file"},
    {weixin::MessageItemType::VOICE, "[语音]", "voice"},
};

}  // namespace

// Asks duration() for the real length of the wait, so a source that overrides only that can
// shorten it. A cancelled sleep throws operation_aborted, which polling_loop relies on to end.
asio::awaitable<void> WechatTimerSource::sleep(double seconds) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(duration(seconds));
    co_await timer.async_wait(asio::use_awaitable);
}

std::shared_ptr<WechatTimerSource> real_wechat_timers() {
    // One instance shared by all adapters that were given no timer source; it has no state of its
    // own.
    static auto timers = std::make_shared<RealTimers>();
    return timers;
}

// A one-shot event of the adapter's loop: set once, awaited by any number of waiters.
struct WechatIlinkaiAdapter::Signal {
    bool is_set = false;
    // Points at timers that live in the frames of waiting coroutines, so each waiter takes its own
    // out as soon as it resumes.
    std::set<asio::steady_timer*> waiters;

    void set() {
        // The flag goes up before the timers are cancelled, because a woken waiter reads it to
        // tell a signal from a cancellation of its own. Cancelling only queues the waiters, so
        // none of them erases itself from the set during this loop.
        is_set = true;
        for (auto* timer : waiters) timer->cancel();
    }

    // Waits until the signal is set or `limit` has passed; answers whether it was set. A cancelled
    // waiter ends with operation_aborted.
    static asio::awaitable<bool> wait(std::shared_ptr<Signal> self,
                                      std::chrono::steady_clock::duration limit = std::chrono::steady_clock::duration::max()) {
        // A signal set earlier is never missed: late waiters return here without a timer. Taking
        // the signal by shared_ptr keeps it alive for the length of the wait.
        if (self->is_set) co_return true;
        asio::steady_timer timer(co_await asio::this_coro::executor);
        // The largest duration stands for "no limit": the timer is put at the end of its clock,
        // and only the signal or a cancellation ends the wait.
        if (limit == std::chrono::steady_clock::duration::max()) timer.expires_at(asio::steady_timer::time_point::max());
        else timer.expires_after(limit);
        self->waiters.insert(&timer);
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        self->waiters.erase(&timer);
        // Three ways lead here. A timer that ran out has no error and gives false; one cancelled
        // by set() finds the flag up and gives true; one cancelled through the task has an error
        // but no flag, and throws. If signal and cancellation coincide, the signal wins.
        if (ec && !self->is_set) {
            const auto state = co_await asio::this_coro::cancellation_state;
            if (state.cancelled() != asio::cancellation_type::none)
                throw boost::system::system_error(asio::error::operation_aborted);
        }
        co_return self->is_set;
    }
};

// A task of the adapter's loop with its own cancellation and a signal set when it has ended.
struct WechatIlinkaiAdapter::Task {
    // Lives as long as the work does, because the completion handler below holds the task.
    asio::cancellation_signal cancel;
    std::shared_ptr<Signal> finished = std::make_shared<Signal>();
    bool done = false;

    // Starts the work and returns its handle. At the end the order is done, then finished, then
    // on_end, so a waiter woken by the signal finds done set. An error goes to on_end only;
    // without that callback it is dropped.
    static std::shared_ptr<Task> spawn(const asio::any_io_executor& ex, asio::awaitable<void> work,
                                       std::function<void(std::exception_ptr)> on_end = {}) {
        auto task = std::make_shared<Task>();
        asio::co_spawn(ex, std::move(work),
                       asio::bind_cancellation_slot(task->cancel.slot(), [task, on_end](std::exception_ptr error) {
                           task->done = true;
                           task->finished->set();
                           if (on_end) on_end(error);
                       }));
        return task;
    }
};

// Empty arguments fall back: the account to "default", the address to the SDK's own, the timers to
// the shared real ones. A missing token is accepted here, since _do_initialize may still find one
// in the configuration.
WechatIlinkaiAdapter::WechatIlinkaiAdapter(std::string account_id, std::string base_url, std::optional<std::string> token,
                                           WechatAdapterOptions options)
    : BaseChannelAdapter(ChannelType::WECHAT),
      _instance_id(++g_instances),
      account_id_(account_id.empty() ? "default" : std::move(account_id)),
      base_url_(base_url.empty() ? weixin::DEFAULT_BASE_URL : std::move(base_url)),
      _token(std::move(token)),
      options_(std::move(options)),
      timers_(options_.timers ? options_.timers : real_wechat_timers()) {
    SPDLOG_LOGGER_INFO(wechat_log(), "{} Instance #{} created for account {}", prefix(), _instance_id, account_id_);
}

WechatIlinkaiAdapter::~WechatIlinkaiAdapter() = default;

std::string WechatIlinkaiAdapter::prefix() const { return "[WechatIlinkaiAdapter#" + std::to_string(_instance_id) + "]"; }

std::vector<std::string> WechatIlinkaiAdapter::capabilities() const {
    return {"text", "image", "video", "file", "audio", "reply"};
}

// Makes the adapter ready to start, also again after a stop or an expired session: it builds a new
// client, clears the expired mark and puts the retry delay back to its first value. Throws when
// neither the constructor nor the metadata gave a token.
asio::awaitable<void> WechatIlinkaiAdapter::_do_initialize(ConnectionConfig config, ConnectionMode) {
    SPDLOG_LOGGER_INFO(wechat_log(), "{} Initializing account: {}", prefix(), account_id_);
    {
        // Guarded because simulate_session_expired reads the executor without assuming that it
        // runs on the loop.
        std::lock_guard lock(executor_mutex_);
        executor_ = co_await asio::this_coro::executor;
    }
    const auto& metadata = config.metadata;
    if (metadata.is_object()) {
        // Values from the metadata win over those of the constructor, but only as non-empty
        // strings; an empty or null entry leaves the earlier value in place.
        if (const auto url = text_of(metadata.value("base_url", weixin::Value())); !url.empty()) base_url_ = url;
        if (const auto token = text_of(metadata.value("token", weixin::Value())); !token.empty()) _token = token;
    }
    if (!_token || _token->empty()) {
        throw std::runtime_error(prefix() + " Token required for account " + account_id_ +
                                 ". Please configure token or run 'tovalin wechat-login' to obtain one.");
    }
    weixin::WeixinClientOptions client_options;
    client_options.base_url = base_url_;
    client_options.token = _token;
    _client = options_.client_factory ? options_.client_factory(std::move(client_options))
                                      : std::make_shared<weixin::WeixinClient>(std::move(client_options));
    expired_ = false;
    retry_delay_ = kInitialRetryDelay;
}

asio::awaitable<void> WechatIlinkaiAdapter::_do_start() {
    if (!_client) throw std::runtime_error(prefix() + " Not initialized");
    _running = true;  // before the loop starts, so that it sees the flag
    // Captured by the end handler, so the adapter stays alive until the polling task has ended. A
    // cancellation is the usual end at a stop and is not logged as a failure.
    auto self = shared_from_this();
    // No co_await inside the call below: g++ 12 may destroy the temporaries of such an expression twice.
    const auto executor = co_await asio::this_coro::executor;
    polling_ = Task::spawn(executor, polling_loop(_client), [self](std::exception_ptr error) {
        if (!error) return;
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            if (!is_cancellation(e)) SPDLOG_LOGGER_ERROR(wechat_log(), "{} Polling task failed: {}", self->prefix(), e.what());
        }
    });
    SPDLOG_LOGGER_INFO(wechat_log(), "{} Polling started for account {}", prefix(), account_id_);
}

// Has the client as a parameter of its own, so a stop that resets the member does not destroy it
// under a running poll. An expired session ends the loop for good, a cancellation is thrown on,
// and other errors lead to a pause and a fresh stream.
asio::awaitable<void> WechatIlinkaiAdapter::polling_loop(std::shared_ptr<weixin::WeixinClient> client) {
    auto self = shared_from_this();  // the loop may outlive a stop that timed out
    SPDLOG_LOGGER_INFO(wechat_log(), "{} Polling loop started for account {}", prefix(), account_id_);
    if (!client) {
        SPDLOG_LOGGER_ERROR(wechat_log(), "{} No client to poll with", prefix());
        co_return;
    }
    while (_running && !receiving_stopped_) {
        std::string failure;
        try {
            auto stream = client->poll_messages();
            for (;;) {
                // Up only while the loop waits for the platform. stop_receiving reads it to decide
                // whether cancelling would lose anything.
                long_polling_ = true;
                auto message = co_await stream.next();
                long_polling_ = false;
                // A message that comes in after the adapter was stopped is dropped here, without a
                // typing indicator or a record for the gateway.
                if (!_running) break;
                co_await handle_incoming(client, std::move(message));
                if (receiving_stopped_) co_return;
            }
            SPDLOG_LOGGER_WARN(wechat_log(), "{} poll_messages generator ended unexpectedly", prefix());
            continue;
        } catch (const weixin::WeixinSessionExpiredError&) {
            // With _running down, a stop or a simulated expiry has already been dealt with, and a
            // second expiry event would mislead whoever listens.
            if (!_running) {
                SPDLOG_LOGGER_INFO(wechat_log(), "{} Session expired but adapter already stopped, ignoring", prefix());
                co_return;
            }
            SPDLOG_LOGGER_ERROR(wechat_log(), "{} Session expired, login required", prefix());
            _emit_event(expired_event(false));
            _running = false;
            expired_ = true;
            // No cancellation of the polling task, since this is that task; it ends by itself with
            // the next line.
            release_after_expiry(/*cancel_polling=*/false);
            co_return;
        } catch (const std::exception& e) {
            long_polling_ = false;
            if (is_cancellation(e)) {
                SPDLOG_LOGGER_INFO(wechat_log(), "{} Polling task cancelled", prefix());
                throw;
            }
            // Only the text is kept, and the pause comes after the handler, because C++ allows no
            // co_await inside a catch block.
            failure = e.what();
        }
        SPDLOG_LOGGER_ERROR(wechat_log(), "{} Polling error: {}", prefix(), failure);
        // Sleeps for the delay as it was and stores the longer one for the next failure. If the
        // first delay were 2 s, then 3 s and 4.5 s would follow, until kMaxRetryDelay caps it.
        const double delay = retry_delay_;
        retry_delay_ = std::min(retry_delay_ * 1.5, kMaxRetryDelay);
        try {
            co_await timers_->sleep(delay);
        } catch (const std::exception& e) {
            if (is_cancellation(e)) SPDLOG_LOGGER_INFO(wechat_log(), "{} Polling task cancelled", prefix());
            throw;
        }
    }
}

// With a cached ticket the indicator starts now; without one a fetch is queued, and its end
// handler in start_ticket_fetches starts the indicator later. Whatever happens with typing, the
// message itself is emitted.
asio::awaitable<void> WechatIlinkaiAdapter::handle_incoming(std::shared_ptr<weixin::WeixinClient> client,
                                                            weixin::WeixinMessage message) {
    const std::string user_id = text_of(message.from_user_id);
    // Once the program quits, a batch fetched before goes on at once: each message is refused with a
    // notice, and no typing is shown for an answer that will not come. A sender the bot refuses costs
    // no platform call. Nothing here waits: the message is handed on at once.
    if (!user_id.empty() && client && !receiving_stopped_ && sender_allowed(user_id)) {
        // Noted before the ticket is requested: the end of the fetch looks here to see whether the
        // user is still waiting, and send_message takes the entry out again.
        awaiting_answer_.insert(user_id);
        const auto ticket = tickets_.find(user_id);
        if (ticket == tickets_.end()) {
            request_ticket(user_id);
        } else if (!typing_.count(user_id) && _running) {
            start_typing(user_id, ticket->second);
            SPDLOG_LOGGER_INFO(wechat_log(), "{} Started typing indicator immediately for {}", prefix(), user_id);
        }
    }
    _emit_message(convert_message(message));
    co_return;
}

// An injected rule decides alone. Otherwise a list that is empty or no array lets everyone
// through, and entries that are not strings match nobody: [123, "u1"] admits only "u1". The answer
// governs typing only; handle_incoming emits the message either way.
bool WechatIlinkaiAdapter::sender_allowed(const std::string& user_id) const {
    if (options_.sender_allowed) return options_.sender_allowed(user_id);
    try {
        const auto list = config::g_config.get("im.wechat.allowed_senders");
        if (!list.is_array() || list.empty()) return true;
        return std::any_of(list.begin(), list.end(),
                           [&](const auto& item) { return item.is_string() && item.template get<std::string>() == user_id; });
    } catch (const std::exception& e) {
        // The worker checks again before any run; here only the typing is at stake.
        SPDLOG_LOGGER_DEBUG(wechat_log(), "{} Cannot read the allow-list: {}", prefix(), e.what());
        return true;
    }
}

void WechatIlinkaiAdapter::request_ticket(const std::string& user_id) {
    // A user is in at most one of these stages: ticket at hand, fetch running, or waiting in the
    // queue. Several messages in a row therefore cause a single fetch.
    if (tickets_.count(user_id) || fetches_.count(user_id) || queued_.count(user_id)) return;
    // A full queue costs this user the indicator but not the message; the next message from the
    // same user asks again.
    if (queued_.size() >= kTicketQueue) {
        SPDLOG_LOGGER_DEBUG(wechat_log(), "{} Too many typing tickets waiting; none fetched for {}", prefix(), user_id);
        return;
    }
    fetch_queue_.push_back(user_id);
    // Mirrors the queue for quick lookup. The two must change together, as they do when a fetch
    // starts and when all are cancelled.
    queued_.insert(user_id);
    start_ticket_fetches();
}

// Fills the free fetch places from the queue. It is called for each new request and again at the
// end of each fetch, so the queue drains with at most kTicketFetches running at once.
void WechatIlinkaiAdapter::start_ticket_fetches() {
    std::optional<asio::any_io_executor> ex;
    {
        std::lock_guard lock(executor_mutex_);
        ex = executor_;
    }
    if (!ex) return;
    auto self = shared_from_this();
    while (fetches_.size() < kTicketFetches && !fetch_queue_.empty()) {
        std::string user_id = std::move(fetch_queue_.front());
        fetch_queue_.pop_front();
        queued_.erase(user_id);
        // Skipped entries are already out of the queue; without a client the loop just empties it.
        if (tickets_.count(user_id) || !_client) continue;
        // The end handler must know its own task, but the task exists only once spawn has
        // returned; the holder is filled right after that.
        auto holder = std::make_shared<std::shared_ptr<Task>>();
        auto task = Task::spawn(*ex, _prefetch_typing_ticket(user_id), [self, user_id, holder](std::exception_ptr) {
            const auto it = self->fetches_.find(user_id);
            // The entry is compared, not just looked up: after a stop and a restart the same user
            // may have a newer fetch, which this old one must not remove.
            if (it == self->fetches_.end() || it->second != *holder) return;  // cancelled by a stop
            self->fetches_.erase(it);
            // The answer may have gone meanwhile: typing starts only for a user still waiting for one.
            const auto ticket = self->tickets_.find(user_id);
            if (ticket != self->tickets_.end() && self->awaiting_answer_.count(user_id) && !self->typing_.count(user_id) &&
                self->_running && !self->receiving_stopped_) {
                self->start_typing(user_id, ticket->second);
                SPDLOG_LOGGER_INFO(wechat_log(), "{} Started typing indicator for {} once its ticket came", self->prefix(), user_id);
            }
            self->start_ticket_fetches();
        });
        *holder = task;
        // A task that ended before spawn returned is not recorded. Its handler has already run, so
        // the entry would stay for good, use up a place and block later requests for this user.
        if (!task->done) fetches_[user_id] = task;
    }
}

// The queue is emptied and the map taken out before any task is cancelled. The end handlers then
// find no entry of theirs and return early, and so start neither typing nor further fetches.
void WechatIlinkaiAdapter::cancel_ticket_fetches() {
    fetch_queue_.clear();
    queued_.clear();
    for (auto& [user_id, task] : std::exchange(fetches_, {}))
        if (!task->done) task->cancel.emit(asio::cancellation_type::terminal);
}

asio::awaitable<void> WechatIlinkaiAdapter::_prefetch_typing_ticket(std::string user_id) {
    // A copy, so the client outlives a reset of the member while the call is under way.
    auto client = _client;
    if (!client || tickets_.count(user_id)) co_return;
    const auto started = std::chrono::steady_clock::now();
    try {
        auto fetch = client->get_config(std::optional<std::string>(user_id));
        auto reply = co_await std::move(fetch);
        const double ms = elapsed_ms(started);
        const auto ticket = text_of(reply.typing_ticket);
        // Only a real ticket is cached; after an empty reply a later message or answer asks the
        // platform again.
        if (!ticket.empty()) {
            tickets_[user_id] = ticket;
            SPDLOG_LOGGER_INFO(wechat_log(), "{} Pre-fetched typing ticket for {} in {:.1f}ms", prefix(), user_id, ms);
        } else {
            SPDLOG_LOGGER_DEBUG(wechat_log(), "{} No typing ticket in pre-fetch for {} ({:.1f}ms)", prefix(), user_id, ms);
        }
    } catch (const std::exception& e) {
        // Cancellation must end the task. Other failures are only noted, since an answer can go
        // out without an indicator.
        if (is_cancellation(e)) throw;
        SPDLOG_LOGGER_DEBUG(wechat_log(), "{} Pre-fetch typing ticket failed for {}: {}", prefix(), user_id, e.what());
    }
}

// Registers a keep-alive for the user. An entry already there would be replaced without being
// stopped, so callers look in typing_ first. Before _do_initialize there is no executor and
// nothing happens, which is why send_message looks the entry up again afterwards.
void WechatIlinkaiAdapter::start_typing(const std::string& user_id, const std::string& ticket) {
    std::optional<asio::any_io_executor> ex;
    {
        std::lock_guard lock(executor_mutex_);
        ex = executor_;
    }
    if (!ex) return;
    auto stop = std::make_shared<Signal>();
    // The keep-alive runs on the adapter: the adapter lives at least as long as the task.
    auto self = shared_from_this();
    auto holder = std::make_shared<std::shared_ptr<Task>>();
    auto task = Task::spawn(*ex, _typing_keepalive(user_id, stop, ticket, _client),
                            [self, user_id, holder](std::exception_ptr) {
                                // A keep-alive that ended by itself (its limit) leaves room for a new one.
                                const auto it = self->typing_.find(user_id);
                                // Removes only its own entry; a newer keep-alive for the same user
                                // stays.
                                if (it != self->typing_.end() && it->second.task == *holder) self->typing_.erase(it);
                            });
    *holder = task;
    typing_[user_id] = Typing{stop, task};
}

// Repeats the indicator until the answer is out, the limit is reached or the task is cancelled. A
// single failed send is logged and the next round tries again. Client and ticket are held by
// value, so clearing the adapter's members does not affect a round in progress.
asio::awaitable<void> WechatIlinkaiAdapter::_typing_keepalive(std::string user_id, std::shared_ptr<Signal> stop,
                                                              std::string ticket,
                                                              std::shared_ptr<weixin::WeixinClient> client) {
    if (!client || ticket.empty()) {
        SPDLOG_LOGGER_WARN(wechat_log(), "{} Cannot start typing: client={}, ticket={}", prefix(), client != nullptr,
                           !ticket.empty());
        co_return;
    }
    SPDLOG_LOGGER_INFO(wechat_log(), "{} Starting typing keepalive for {}", prefix(), user_id);
    const double started = timers_->now();
    int round = 0;
    try {
        while (!stop->is_set) {
            // Checked ahead of each send: an answer may never come, and without a bound the
            // indicator would go on until the adapter stops.
            if (timers_->now() - started >= kTypingLimit) {
                SPDLOG_LOGGER_INFO(wechat_log(), "{} Typing keepalive for {} ended: no answer within {:.0f}s", prefix(), user_id,
                                   kTypingLimit);
                co_return;
            }
            ++round;
            SPDLOG_LOGGER_DEBUG(wechat_log(), "{} Sending typing indicator #{} to {}", prefix(), round, user_id);
            try {
                auto send = client->send_typing(user_id, ticket, 1);
                co_await std::move(send);
                SPDLOG_LOGGER_DEBUG(wechat_log(), "{} Successfully sent typing indicator #{} to {}", prefix(), round, user_id);
            } catch (const std::exception& e) {
                if (is_cancellation(e)) throw;
                SPDLOG_LOGGER_WARN(wechat_log(), "{} Typing indicator error: {}", prefix(), e.what());
            }
            // Serves as pause and stop check in one: it returns true as soon as the signal is set,
            // so a stop need not sit out the interval, and false when it is time for the next
            // round.
            if (co_await Signal::wait(stop, timers_->duration(kTypingInterval))) {
                SPDLOG_LOGGER_INFO(wechat_log(), "{} Typing stopped for {}", prefix(), user_id);
                co_return;
            }
        }
    } catch (const std::exception& e) {
        if (is_cancellation(e)) SPDLOG_LOGGER_INFO(wechat_log(), "{} Typing keepalive cancelled for {}", prefix(), user_id);
        throw;
    }
}

// Asks first and forces later: the signal lets a send in progress finish within kStopWait, then
// the task is cancelled and awaited without a limit. The entry is taken by value because the map
// can change during these waits.
asio::awaitable<void> WechatIlinkaiAdapter::stop_typing(std::string user_id, Typing typing) {
    typing.stop->set();
    if (!co_await Signal::wait(typing.task->finished, timers_->duration(kStopWait))) {
        typing.task->cancel.emit(asio::cancellation_type::terminal);
        co_await Signal::wait(typing.task->finished);
    }
    // Looked up again after the waits: the end handler may have removed the entry already, or a
    // new keep-alive may have taken its place.
    const auto it = typing_.find(user_id);
    if (it != typing_.end() && it->second.task == typing.task) typing_.erase(it);
}

// Finds or starts a typing indicator, sends, stops the indicator, and only then reports a failure
// of the send. Trouble with the ticket is logged and does not hinder the answer; a cancellation
// during the ticket call does end it.
asio::awaitable<std::string> WechatIlinkaiAdapter::send_message(std::string chat_id, std::string content,
                                                                std::string msg_type, ordered_json options) {
    const auto started = std::chrono::steady_clock::now();
    // Held locally for the whole send, since a stop or an expired session may reset the member
    // while this coroutine waits.
    auto client = _client;
    if (!client) {
        if (expired_) throw std::runtime_error(prefix() + " Session expired, login required");
        throw std::runtime_error(prefix() + " Not initialized");
    }
    // Read from the same metadata key under which convert_message stored it, so metadata passed
    // back with an answer ties it to the received message.
    std::optional<std::string> context_token;
    if (options.is_object() && options.contains("metadata") && options["metadata"].is_object()) {
        if (const auto token = text_of(options["metadata"].value("context_token", weixin::Value())); !token.empty())
            context_token = token;
    }

    double ticket_ms = 0.0;
    std::optional<Typing> typing;
    // Taken out before anything is awaited: a ticket that arrives from now on finds nobody waiting
    // and starts no indicator after the answer.
    awaiting_answer_.erase(chat_id);
    if (const auto running = typing_.find(chat_id); running != typing_.end()) {
        // Copied, because the entry may be gone from the map by the time the send has finished.
        typing = running->second;
        SPDLOG_LOGGER_INFO(wechat_log(), "{} Using existing typing indicator for {} (started when message received)", prefix(),
                           chat_id);
    } else if (!chat_id.empty() && (fetches_.count(chat_id) || queued_.count(chat_id))) {
        // Its ticket is on its way: the answer does not wait for it.
        SPDLOG_LOGGER_DEBUG(wechat_log(), "{} Typing ticket for {} not here yet; sending without typing", prefix(), chat_id);
    } else if (!chat_id.empty() && sender_allowed(chat_id)) {
        const auto ticket_started = std::chrono::steady_clock::now();
        std::string ticket;
        if (const auto cached = tickets_.find(chat_id); cached != tickets_.end()) {
            ticket = cached->second;
            ticket_ms = elapsed_ms(ticket_started);
            SPDLOG_LOGGER_INFO(wechat_log(), "{} Using cached typing ticket for {} ({:.1f}ms)", prefix(), chat_id, ticket_ms);
        } else {
            // The text is carried out of the catch block, so that the timing is taken once for
            // success and failure alike and the outcome is logged in one place.
            std::string failure;
            try {
                auto fetch = client->get_config(std::optional<std::string>(chat_id));
                auto reply = co_await std::move(fetch);
                ticket = text_of(reply.typing_ticket);
            } catch (const std::exception& e) {
                if (is_cancellation(e)) throw;
                failure = e.what();
            }
            ticket_ms = elapsed_ms(ticket_started);
            if (!failure.empty()) {
                SPDLOG_LOGGER_WARN(wechat_log(), "{} Failed to get typing ticket for {} ({:.1f}ms): {}", prefix(), chat_id,
                                   ticket_ms, failure);
            } else if (ticket.empty()) {
                SPDLOG_LOGGER_WARN(wechat_log(), "{} No typing ticket for user {} ({:.1f}ms)", prefix(), chat_id, ticket_ms);
            } else {
                tickets_[chat_id] = ticket;
                SPDLOG_LOGGER_INFO(wechat_log(), "{} Got typing ticket for {} in {:.1f}ms", prefix(), chat_id, ticket_ms);
            }
        }
        if (!ticket.empty()) {
            start_typing(chat_id, ticket);
            if (const auto started_typing = typing_.find(chat_id); started_typing != typing_.end()) {
                typing = started_typing->second;
                SPDLOG_LOGGER_INFO(wechat_log(), "{} Started typing indicator for {}", prefix(), chat_id);
            }
        }
    }

    const auto send_started = std::chrono::steady_clock::now();
    std::string message_id;
    // Kept instead of thrown: the indicator has to be stopped after a failed send too, and that
    // needs a co_await, which a catch block does not allow.
    std::exception_ptr failure;
    try {
        // Every try of one frame carries its one identity, media included.
        std::optional<std::string> client_id;
        if (options.is_object()) {
            if (auto id = text_of(options.value("send_id", weixin::Value())); !id.empty()) client_id = std::move(id);
        }
        if (msg_type == "text") {
            auto send = client->send_text(chat_id, content, context_token, std::move(client_id));
            message_id = co_await std::move(send);
        } else {
            // Media is looked up by name, so a type outside the table, such as "voice", throws
            // invalid_argument. The file comes from the options' "file_path", and a missing one
            // throws as well; both errors pass through the cleanup below.
            const auto kind = std::find_if(std::begin(kMediaKinds), std::end(kMediaKinds),
                                           [&](const MediaKind& k) { return msg_type == k.msg_type; });
            if (kind == std::end(kMediaKinds))
                throw std::invalid_argument("Unsupported message type for WeChat: " + msg_type);
            const std::string file_path =
                options.is_object() ? text_of(options.value("file_path", weixin::Value())) : std::string();
            if (file_path.empty()) throw std::invalid_argument("file_path required for " + msg_type + " messages");
            auto send = ((*client).*(kind->send))(chat_id, file_path, std::string(), context_token, std::move(client_id));
            message_id = co_await std::move(send);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    const double send_ms = elapsed_ms(send_started);
    if (typing) {
        co_await stop_typing(chat_id, *typing);
        SPDLOG_LOGGER_INFO(wechat_log(), "{} Stopped typing indicator for {}", prefix(), chat_id);
    }
    // Thrown only now that the keep-alive has ended, so the caller gets the original error and no
    // task is left showing typing.
    if (failure) std::rethrow_exception(failure);
    SPDLOG_LOGGER_INFO(wechat_log(), "{} Message sent to {} in {:.1f}ms (total: {:.1f}ms, ticket: {:.1f}ms)", prefix(), chat_id,
                       send_ms, elapsed_ms(started), ticket_ms);
    co_return message_id;
}

asio::awaitable<bool> WechatIlinkaiAdapter::health_check() {
    if (!_client) co_return false;
    // All three must hold: the flag alone would still be up after the polling task had failed, or
    // after stop_receiving had ended it.
    co_return _running.load() && polling_ && !polling_->done;
}

// Ends the intake but leaves the client open, so answers can still be sent. Repeated calls do
// nothing. A loop that is in its pause after an error is not woken; it sees the flag when the
// pause is over.
void WechatIlinkaiAdapter::stop_receiving() {
    if (receiving_stopped_) return;
    receiving_stopped_ = true;
    SPDLOG_LOGGER_INFO(wechat_log(), "{} Polling stops: no more messages are fetched", prefix());
    // Only a poll that has fetched nothing yet is cut; a batch being handed on finishes first.
    if (long_polling_ && polling_ && !polling_->done) polling_->cancel.emit(asio::cancellation_type::terminal);
}

asio::awaitable<void> WechatIlinkaiAdapter::_do_stop() {
    SPDLOG_LOGGER_INFO(wechat_log(), "{} Stopping account {}", prefix(), account_id_);
    // Lowered before the client is closed: errors that the closing causes in the polling loop then
    // meet a stopped adapter and raise no expiry event.
    _running = false;
    if (_client) {
        SPDLOG_LOGGER_INFO(wechat_log(), "{} Closing client to interrupt polling", prefix());
        _client->close();
        _client.reset();
        SPDLOG_LOGGER_INFO(wechat_log(), "{} Client closed, polling interrupted", prefix());
    }
    if (polling_ && !polling_->done) {
        // Closing the client does not end a pause between retries, so the task is cancelled too.
        // The wait is bounded; a loop that takes longer holds its own reference to the adapter and
        // ends later.
        polling_->cancel.emit(asio::cancellation_type::terminal);
        if (!co_await Signal::wait(polling_->finished, timers_->duration(kStopWait)))
            SPDLOG_LOGGER_WARN(wechat_log(), "{} Polling task did not stop in time", prefix());
    }
    // Comes after the polling task, which could otherwise queue new fetches for messages still
    // being handed on.
    cancel_ticket_fetches();
    awaiting_answer_.clear();
    // The map is moved out first, since the loop below waits: end handlers running meanwhile look
    // into the emptied member and cannot disturb the iteration.
    auto typing = std::exchange(typing_, {});
    for (auto& [user_id, entry] : typing) {
        entry.stop->set();
        if (!entry.task->done) {
            entry.task->cancel.emit(asio::cancellation_type::terminal);
            co_await Signal::wait(entry.task->finished, timers_->duration(kStopWait));
        }
    }
    tickets_.clear();
    SPDLOG_LOGGER_INFO(wechat_log(), "{} Stopped account {}", prefix(), account_id_);
}

// The release without waits, for an expired session: tasks are told to end but not awaited, so it
// can be called from the polling loop itself and from a posted handler. The expired mark set by
// the callers makes later sends fail with "Session expired".
void WechatIlinkaiAdapter::release_after_expiry(bool cancel_polling) {
    if (_client) {
        _client->close();
        _client.reset();
    }
    if (cancel_polling && polling_ && !polling_->done) polling_->cancel.emit(asio::cancellation_type::terminal);
    cancel_ticket_fetches();
    awaiting_answer_.clear();
    for (auto& [user_id, entry] : typing_) {
        entry.stop->set();
        if (!entry.task->done) entry.task->cancel.emit(asio::cancellation_type::terminal);
    }
    typing_.clear();
    tickets_.clear();
    SPDLOG_LOGGER_INFO(wechat_log(), "{} Client of expired account {} closed", prefix(), account_id_);
}

ordered_json WechatIlinkaiAdapter::expired_event(bool simulated) const {
    ordered_json event{{"type", "session_expired"},
                       {"account_id", account_id_},
                       {"message", simulated ? "WeChat session expired (simulated). Please run 'tovalin wechat-login' "
                                               "to re-authenticate."
                                             : "WeChat session expired. Please run 'tovalin wechat-login' to "
                                               "re-authenticate."}};
    // The key is present only in a simulated event; a real one has no "simulated": false.
    if (simulated) event["simulated"] = true;
    return event;
}

void WechatIlinkaiAdapter::simulate_session_expired() {
    SPDLOG_LOGGER_WARN(wechat_log(), "{} Simulating session expiration for testing", prefix());
    // Lowered first, so a real expiry that the polling loop meets afterwards is ignored and no
    // second event goes out.
    _running = false;
    expired_ = true;
    _emit_event(expired_event(true));
    std::optional<asio::any_io_executor> ex;
    {
        std::lock_guard lock(executor_mutex_);
        ex = executor_;
    }
    // The client and the tasks belong to the adapter's loop: they are released there.
    if (ex) asio::post(*ex, [self = shared_from_this()] { self->release_after_expiry(/*cancel_polling=*/true); });
    SPDLOG_LOGGER_INFO(wechat_log(), "{} Session expiration simulation completed", prefix());
}

// The first item alone decides type and content; later ones remain only in the raw message. An
// empty list or an unknown kind gives type "text" with empty content.
GatewayMessage WechatIlinkaiAdapter::convert_message(const weixin::WeixinMessage& message) const {
    std::string content;
    std::string msg_type = "text";
    bool text_taken = false;
    if (!message.item_list.empty()) {
        const auto& item = message.item_list.front();
        const auto kind = std::find_if(std::begin(kItemKinds), std::end(kItemKinds), [&](const ItemKind& k) {
            // The type is checked before it is read, so a null or a string matches no kind instead
            // of throwing.
            return item.type.is_number_integer() && item.type.get<int>() == static_cast<int>(k.type);
        });
        if (kind != std::end(kItemKinds)) {
            msg_type = kind->msg_type;
            if (kind->content) content = kind->content;
            else if (item.text_item) {
                content = text_of(item.text_item->text);
                text_taken = true;
            }
        }
    }
    const std::string user_id = text_of(message.from_user_id);
    // The text travels once, as the content: a message near the platform's limit would otherwise
    // weigh twice in every frame and queue on its way to the agent.
    auto raw = weixin::to_json(message);
    // For a first item with the text "hello", the content is "hello" and text_item in the raw copy
    // has no "text" key. Other fields of the item stay, and so do the texts of later items.
    if (text_taken) {
        auto items = raw.find("item_list");
        if (items != raw.end() && items->is_array() && !items->empty()) {
            auto& first = (*items)[0];
            auto text_item = first.is_object() ? first.find("text_item") : first.end();
            if (first.is_object() && text_item != first.end() && text_item->is_object()) text_item->erase("text");
        }
    }
    ordered_json metadata{
        {"weixin_message_id", message.message_id.is_number() ? message.message_id : weixin::Value()},
        {"context_token", message.context_token.is_string() ? message.context_token : weixin::Value()},
        {"chat_type", text_of(message.group_id).empty() ? "direct" : "group"},
        {"sender_name", ""},
        {"raw_message", utils::json_dumps(raw)},
    };
    // The sender's id is also the chat id, so an answer to this chat finds the typing entry and
    // the ticket under the same key.
    auto converted = _create_gateway_message(user_id, user_id, std::move(content), std::move(msg_type), std::move(metadata));
    converted.channel_account = account_id_;
    return converted;
}

std::shared_ptr<ChannelAdapterProtocol> make_wechat_adapter(const ordered_json& named_values) {
    std::string base_url;
    std::optional<std::string> token;
    if (named_values.is_object()) {
        // Missing values stay empty or unset here: the constructor fills in the address, and the
        // token must then come from the metadata, or _do_initialize throws.
        base_url = text_of(named_values.value("base_url", weixin::Value()));
        if (auto t = text_of(named_values.value("token", weixin::Value())); !t.empty()) token = std::move(t);
    }
    return std::make_shared<WechatIlinkaiAdapter>("default", std::move(base_url), std::move(token));
}

}  // namespace tovalin::im

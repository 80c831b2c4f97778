/*
 * Runs the IM gateway, its agent worker and the built-in channels on one background thread with
 * its own event loop, and lets other threads start, refresh and stop them.
 * start_gateway_if_configured() reads the settings and puts a manager in the process-wide slot;
 * the manager's thread runs main_routine(), which starts everything, waits on a timer until
 * request_stop() cancels it, and then releases. Refresh and release take turns through
 * lifecycle_lock_, while mutex_ guards pointers that other threads read. Release order matters:
 * waiting messages and answers are dealt with first, then channels, worker and gateway go.
 */
#include "middleware/im/gateway_starter.h"

#include <pthread.h>

#include <future>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "middleware/config/config_manager.h"
#include "middleware/im/gateway/channels/dingtalk.h"
#include "middleware/im/gateway/channels/feishu.h"
#include "middleware/im/gateway/channels/wechat_ilinkai.h"
#include "middleware/im/gateway/channels/wecom.h"
#include "middleware/im/gateway/gateway.h"
#include "middleware/im/gateway/router.h"
#include "middleware/llm/providers/provider.h"
#include "utils/event_bus.h"
#include "utils/file_io.h"
#include "utils/logger.h"
#include "utils/text.h"

namespace tovalin::im {

namespace asio = boost::asio;

namespace {

auto log() {
    static auto logger = get_logger("middleware.im.gateway_starter");
    return logger;
}

// Bounds the caller's wait in refresh_channels_sync(), not the refresh, which goes on past it.
constexpr auto kRefreshWait = std::chrono::seconds(30);

// One row ties a section of the "im" settings (platform) to the fixed account the gateway runs for
// it. credential_keys are the settings copied from that section into the account's credentials;
// label is for the log.
struct PlatformAccount {
    const char* platform;
    const char* account_id;
    ChannelType channel;
    ConnectionMode mode;
    std::vector<const char*> credential_keys;
    const char* label;
};

// One account per platform. The order of the rows is the order in which channels are started,
// refreshed and listed in the refresh summary.
const std::vector<PlatformAccount>& accounts() {
    static const std::vector<PlatformAccount> table{
        {"feishu", "feishu_main", ChannelType::FEISHU, ConnectionMode::WEBSOCKET,
         {"app_id", "app_secret", "encrypt_key", "verification_token"}, "Feishu"},
        {"dingtalk", "dingtalk_main", ChannelType::DINGTALK, ConnectionMode::WEBSOCKET,
         {"app_key", "app_secret", "webhook_url"}, "DingTalk"},
        {"wecom", "wecom_main", ChannelType::WECOM, ConnectionMode::WEBSOCKET, {"corp_id", "agent_id", "secret"}, "WeCom"},
        {"wechat", "wechat_main", ChannelType::WECHAT, ConnectionMode::POLLING, {"base_url", "token"}, "WeChat"},
    };
    return table;
}

// A missing key, a section that is no object and a value of another type all read as empty; a
// number is not converted to text.
std::string string_at(const ordered_json& section, const char* key) {
    if (!section.is_object()) return {};
    const auto it = section.find(key);
    return it != section.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Just a JSON boolean counts: the string "true" or the number 1 gives the fallback.
bool flag_at(const ordered_json& section, const char* key, bool fallback) {
    if (!section.is_object()) return fallback;
    const auto it = section.find(key);
    return it != section.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// Each key of the row is present in the result, with an empty string where the setting is missing,
// so an adapter gets the same shape whatever the user filled in.
ordered_json credentials_of(const PlatformAccount& account, const ordered_json& section) {
    ordered_json out = ordered_json::object();
    for (const char* key : account.credential_keys) out[key] = string_at(section, key);
    return out;
}

// Asks the gateway's own list rather than a flag kept here. A refresh uses it to learn what runs
// now, and again after a start or stop to confirm that it took effect.
bool has_account(Gateway& gateway, const std::string& account_id) {
    for (const auto& a : gateway.listAccounts()) {
        if (a->account_id == account_id) return true;
    }
    return false;
}

// Gives a stop failure's text its prefix: the runtime_error thrown when an account outlives its
// stop is reported as "RuntimeError: Account still exists after stop". Types derived from the two
// tested ones take the same names.
std::string kind_name_of(const std::exception& e) {
    if (dynamic_cast<const std::invalid_argument*>(&e)) return "ValueError";
    if (dynamic_cast<const std::runtime_error*>(&e)) return "RuntimeError";
    return "Exception";
}

// Guards the pointer alone. Callers copy it or take it out under the lock and act on the manager
// afterwards, so a slow shutdown does not block get_gateway_manager().
std::mutex g_manager_mutex;
std::shared_ptr<GatewayManager> g_manager;

// kind_name is what the registry reports for a channel once it is registered; an empty answer is
// how register_channel_adapters() sees that a kind is absent.
struct BuiltinAdapter {
    const char* label;
    ChannelType channel;
    const char* kind_name;
    AdapterFactory factory;
};

// The built-in channel adapter kinds, in the order they are registered.
std::vector<BuiltinAdapter> builtin_adapters() {
    return {
        {"Feishu", ChannelType::FEISHU, "FeishuAdapter", FeishuAdapter::create},
        {"DingTalk", ChannelType::DINGTALK, "DingTalkAdapter", make_dingtalk_adapter},
        {"WeCom", ChannelType::WECOM, "WecomAdapter", make_wecom_adapter},
        {"WeChat", ChannelType::WECHAT, "WechatIlinkaiAdapter", make_wechat_adapter},
    };
}

}  // namespace

// Each manager's constructor calls this, so repeated calls must do no harm. When a repeat finds
// all kinds in place, each row is skipped, announced stays false and nothing is logged.
void register_channel_adapters() {
    // The first call registers every built-in kind; a later one only those the registry has lost since
    // (a registry cleared), keeping any kind registered in their place meanwhile.
    static std::mutex mutex;
    static bool first = true;
    std::lock_guard lock(mutex);
    auto& registry = ChannelRegistry::instance();
    bool announced = false;
    for (const auto& adapter : builtin_adapters()) {
        if (!first && !registry.kind_name(adapter.channel).empty()) continue;
        // The exchange turns true at the first row that gets this far, so the heading is logged
        // once and only when there is something to register.
        if (!std::exchange(announced, true)) log()->info("[GatewayManager] Registering channel adapters...");
        // One kind's failure leaves the others to be registered. The failed one is tried again at
        // the next call as long as the registry has no name for it.
        try {
            registry.register_kind(adapter.channel, adapter.kind_name, adapter.factory);
            log()->info("[GatewayManager] ✓ {} adapter registered", adapter.label);
        } catch (const std::exception& e) {
            log()->error("[GatewayManager] ✗ Failed to register {} adapter: {}", adapter.label, e.what());
        }
    }
    first = false;
    if (!announced) return;
    std::string names;
    for (const auto channel : registry.list_supported())
        names += (names.empty() ? "" : ", ") + std::string(to_string(channel));
    log()->info("[GatewayManager] Registered channels: {}", names);
}

// Names for the user's eyes, used in events and log lines. "gateway" is no channel: it stands for
// the gateway as a whole when its start fails. An unknown id comes back unchanged.
std::string platform_display_name(const std::string& platform) {
    if (platform == "feishu") return "飞书";
    if (platform == "dingtalk") return "钉钉";
    if (platform == "wecom") return "企业微信";
    if (platform == "wechat") return "微信";
    if (platform == "gateway") return "IM 网关";
    return platform;
}

namespace {

// How long a message may wait in agents' hands: the longest model call the active profile allows, and
// one more silence limit as a margin for the run around it (its other steps, storing, the answer's send).
std::chrono::milliseconds answer_limit_of(config::ConfigManager& cfg) {
    // In seconds. It stays in force when there is no active profile, when the profile is missing,
    // or when its timeout is not a number above zero.
    double timeout = 120;
    try {
        const auto active = cfg.get("llm.active_profile");
        const auto profiles = cfg.get("llm.profiles");
        if (active.is_string() && profiles.is_object()) {
            const auto it = profiles.find(active.get<std::string>());
            if (it != profiles.end() && it->is_object()) {
                const auto value = it->find("timeout");
                if (value != it->end() && value->is_number() && value->get<double>() > 0) timeout = value->get<double>();
            }
        }
    } catch (const std::exception& e) {
        log()->warn("[GatewayManager] Cannot read the model time-out: {}", e.what());
    }
    // Seconds become milliseconds here, any fraction of a millisecond cut off. With the fallback
    // of 120 and a total limit of T seconds for the call, the result is (T + 120) * 1000.
    return std::chrono::milliseconds(static_cast<long long>((llm::providers::total_timeout_for(timeout) + timeout) * 1000.0));
}

}  // namespace

// No loop or thread exists before start_in_background(), so a manager whose settings were refused
// can hold a start-up error without running anything.
GatewayManager::GatewayManager(GatewayManagerOptions options) : options_(std::move(options)) {
    register_channel_adapters();
}

// The background thread uses this object through a plain pointer, so it has to be brought to an
// end before the members go.
GatewayManager::~GatewayManager() { shutdown(); }

// A configuration or bus given in the options wins over the process-wide one.
config::ConfigManager& GatewayManager::config() { return options_.config ? *options_.config : config::g_config; }
utils::EventBus& GatewayManager::bus() { return options_.bus ? *options_.bus : utils::event_bus(); }

// Hands out a shared pointer, so the gateway stays alive for the caller even when release()
// forgets it meanwhile.
std::shared_ptr<Gateway> GatewayManager::gateway() const {
    std::lock_guard lock(mutex_);
    return gateway_;
}

// Set by a failed main_routine() or by fail_start(), and cleared when a later start succeeds.
std::optional<std::string> GatewayManager::get_startup_error() const {
    std::lock_guard lock(mutex_);
    return startup_error_;
}

// start_in_background() launches the thread and stores its id under one lock, so code on the new
// thread that asks here waits until the id is in place.
std::thread::id GatewayManager::thread_id() const {
    std::lock_guard lock(mutex_);
    return thread_id_;
}

// The event carries both the display name and the plain id, so listeners need not match on
// translated text. The "error" key is present only when there is an error.
void GatewayManager::publish(int event, const std::string& platform, const std::string& error) {
    const auto type = static_cast<utils::EventType>(event);
    const std::string shown = platform_display_name(platform);
    nlohmann::json data{{"platform", shown}, {"platform_id", platform}};
    if (!error.empty()) data["error"] = error;
    bus().publish(type, data, "gateway_starter");
    if (type == utils::EventType::IM_SERVICE_START_FAILED || type == utils::EventType::IM_SERVICE_STOP_FAILED) {
        log()->warn("[GatewayManager] {}: {}", shown, error);
    } else {
        log()->info("[GatewayManager] {} event: {}", shown, utils::event_type_name(type));
    }
}

void GatewayManager::start_in_background() {
    std::lock_guard lock(mutex_);
    // running_ turns true only at the end of start() and false before the release. thread_alive_
    // covers both stretches, in which a second start would otherwise replace a loop still in use.
    if (running_ || thread_alive_) {
        log()->warn("[GatewayManager] Already running");
        return;
    }
    // Assigning to a std::thread that is still joinable ends the process. This join is short,
    // since clearing thread_alive_ is the last thing the old thread's function does.
    if (thread_.joinable()) thread_.join();  // an ended thread of an earlier start
    io_ = std::make_shared<asio::io_context>();
    // A timer that does not run out by itself: the wait in main_routine() ends when request_stop()
    // cancels it.
    stop_signal_ = std::make_shared<asio::steady_timer>(*io_, asio::steady_timer::time_point::max());
    // Set before the thread exists. Set afterwards, it could overwrite the false written by a
    // thread that had already ended, and no later start would get through.
    thread_alive_ = true;
    stop_requested_ = false;
    // The thread holds its own reference to the loop, so the loop outlasts io_ being reset, but it
    // has the manager as a plain pointer: shutdown() must join it before the manager goes.
    thread_ = std::thread([self = this, io = io_] {
        pthread_setname_np(pthread_self(), "gateway-manager");
        asio::co_spawn(*io, self->main_routine(), [io](std::exception_ptr e) {
            if (e) log()->error("[GatewayManager] Error in main loop: {}", utils::exception_text(e));
            io->stop();  // whatever is left on the loop ends with it
        });
        io->run();
        self->thread_alive_ = false;
    });
    thread_id_ = thread_.get_id();
    log()->info("[GatewayManager] Background thread started");
}

// The life of the background thread: start, wait, release. A start that throws part-way also ends
// in release(), which takes down whatever had come up. That call stands after the try block
// because a coroutine cannot await inside a catch handler.
asio::awaitable<void> GatewayManager::main_routine() {
    try {
        co_await start();
        {
            std::lock_guard lock(mutex_);
            startup_error_.reset();
        }
        boost::system::error_code ec;
        std::shared_ptr<asio::steady_timer> signal;
        {
            std::lock_guard lock(mutex_);
            signal = stop_signal_;
        }
        // Cancelling wakes only a wait that has already begun, so the flag is looked at first.
        // request_stop() sets the flag before it posts the cancel to this same loop: either the
        // flag is seen here, or the cancel runs once the wait is under way.
        if (running_ && !stop_requested_) co_await signal->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    } catch (const std::exception& e) {
        {
            std::lock_guard lock(mutex_);
            startup_error_ = e.what();
        }
        log()->error("[GatewayManager] Main loop error: {}", e.what());
        // The window shows it as a notice (a port in use names the port and the setting to change).
        publish(static_cast<int>(utils::EventType::IM_SERVICE_START_FAILED), "gateway", e.what());
    }
    // Cleared before the release, so that a refresh whose turn comes later gives up instead of
    // starting channels. It also undoes the true that start() sets when a stop was asked for
    // during the start.
    running_ = false;
    co_await release();
}

// May be called from any thread and does not wait. The timer itself must be touched on its loop
// alone, so the cancel is posted there, with its own reference to the timer. Before a first start
// there is no loop, and only the flags change.
void GatewayManager::request_stop() {
    stop_requested_ = true;
    running_ = false;
    std::lock_guard lock(mutex_);
    if (io_ && stop_signal_) asio::post(*io_, [signal = stop_signal_] { signal->cancel(); });
}

// The early, quick part of a quit: it closes the intake, hands the rest to the loop and returns
// without waiting. shutdown() is still needed afterwards, and release() goes through the same
// steps again.
void GatewayManager::stop_receiving() {
    auto gateway = this->gateway();
    if (!gateway) return;
    log()->info("[GatewayManager] Channels stop taking messages");
    // The gate closes at once (it is read on the adapters' own threads); the adapters hear it on
    // their loop.
    gateway->account_manager().stop_receiving();
    std::shared_ptr<asio::io_context> io;
    {
        std::lock_guard lock(mutex_);
        io = io_;
    }
    std::shared_ptr<GatewayAgentWorker> worker;
    {
        std::lock_guard lock(mutex_);
        worker = worker_;
    }
    if (!io) return;
    asio::post(*io, [gateway] { gateway->stop_receiving(); });
    // What the worker has not run is stored at once: the quit that follows may be cut short.
    if (worker)
        asio::co_spawn(*io, [worker]() -> asio::awaitable<void> { co_await worker->store_waiting(); }, [](std::exception_ptr e) {
            if (e) log()->error("[GatewayManager] Error storing the messages not run: {}", utils::exception_text(e));
        });
}

// The running gateway's own path wins, then the one from the options, then the default. A file
// that is not there is no error; nothing is logged for it.
void GatewayManager::remove_token_file() {
    std::filesystem::path file = options_.token_file;
    if (auto gateway = this->gateway()) file = gateway->token_file();
    if (file.empty()) file = default_gateway_token_file();
    std::error_code ec;
    if (std::filesystem::remove(file, ec)) log()->info("[GatewayManager] Worker token file removed");
}

// Leaves the same traces as a failed main_routine() (stored error, log line, event) for a start
// refused before any thread was made.
void GatewayManager::fail_start(const std::string& error) {
    {
        std::lock_guard lock(mutex_);
        startup_error_ = error;
    }
    log()->error("[GatewayManager] Main loop error: {}", error);
    publish(static_cast<int>(utils::EventType::IM_SERVICE_START_FAILED), "gateway", error);
}

void GatewayManager::shutdown(std::chrono::milliseconds bound) {
    // What is still to send gets most of the bound; the rest is for storing what did not go and stopping.
    const auto reserve = std::min<std::chrono::milliseconds>(std::chrono::seconds(1), bound / 3);
    // With a bound of 6000 ms the reserve is 1000 and 5000 are left for sending; with 1500 ms the
    // reserve is 500 and 1000 are left. A negative bound gives 0. The value is read in release(),
    // so it must be stored before the stop is requested.
    quit_drain_ms_ = std::max<std::int64_t>(0, (bound - reserve).count());
    shutdown();
}

// Blocks until the background thread has ended, except when called on that thread. The order after
// the join is deliberate: worker and gateway go first, then the timer, then the loop they all ran
// on.
void GatewayManager::shutdown() {
    request_stop();
    std::thread thread;
    std::shared_ptr<asio::io_context> io;
    {
        std::lock_guard lock(mutex_);
        // Moving the thread out leaves thread_ unjoinable, so a second call, such as the
        // destructor's after stop_gateway(), returns at the check below.
        thread = std::move(thread_);
        io = io_;
    }
    if (!thread.joinable()) return;
    // A thread cannot join itself, and waiting here would hold up the very loop that has to run
    // the release.
    if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();  // the manager's own thread ends by itself after the release
        return;
    }
    // The release has four steps, each with its own limit; past them the loop is stopped outright.
    const auto limit = options_.release_step_limit * 4 + std::chrono::seconds(1);
    // With a step limit of 5 seconds, for example, the thread gets 4 * 5 + 1 = 21 seconds.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // std::thread has no join with a time limit, so the flag is polled and the join comes once the
    // thread is done or its loop has been stopped.
    while (thread_alive_ && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (thread_alive_) {
        log()->warn("[GatewayManager] Release took too long, stopping the gateway loop");
        // Ends run() once the handler in progress returns. Suspended coroutines are not resumed;
        // they stay in the loop until it is destroyed.
        io->stop();
    }
    thread.join();
    // After a forced stop the release did not get to forget them: they go now, while their loop still
    // exists, and no one reaches the stopped gateway through the process-wide handle any more.
    std::shared_ptr<Gateway> gateway;
    std::shared_ptr<GatewayAgentWorker> worker;
    {
        std::lock_guard lock(mutex_);
        gateway = std::exchange(gateway_, nullptr);
        worker = std::exchange(worker_, nullptr);
    }
    // The process-wide handle is cleared only if it still names this gateway: another manager may
    // have put its own there since.
    if (gateway && get_gateway() == gateway) set_gateway(nullptr);
    worker.reset();
    gateway.reset();
    // Tasks the stopped loop still holds (a release or refresh cut short) end here, while the manager
    // they refer to is whole.
    std::shared_ptr<asio::steady_timer> signal;
    {
        std::lock_guard lock(mutex_);
        signal = std::exchange(stop_signal_, nullptr);
        io_.reset();
    }
    // A timer refers to its io_context, so this reference to it is dropped before the loop's.
    signal.reset();
    io.reset();
}

// Brings the parts up in the order they need each other: the gateway first, since the worker
// connects to its port, then the worker, then the channels, so that their messages find a worker.
// An exception leaves running_ false and the members set so far for release() to take down.
asio::awaitable<void> GatewayManager::start() {
    if (running_) co_return;
    log()->info("[GatewayManager] Starting...");
    GatewayOptions gw;
    gw.websocket_host = options_.websocket_host;
    gw.websocket_port = options_.websocket_port;
    gw.webhook_host = options_.webhook_host;
    gw.webhook_port = options_.webhook_port;
    gw.registry = options_.registry;
    gw.token_file = options_.token_file;
    // A function and not a number, so each call reads the settings as they are then. It holds the
    // manager as a plain pointer, which is one more reason why the gateway must be gone before the
    // manager is.
    gw.answer_limit = [this] { return answer_limit_of(config()); };
    gw.route_timeout = options_.send_limit;
    gw.send_backoff = options_.send_backoff;
    auto gateway = std::make_shared<Gateway>(co_await asio::this_coro::executor, gw);
    {
        std::lock_guard lock(mutex_);
        // Stored before gateway->start() is awaited: if that throws, release() still finds the
        // gateway and shuts it down.
        gateway_ = gateway;
    }
    set_gateway(gateway);
    co_await gateway->start();
    log()->info("[GatewayManager] Gateway started: ws://{}:{}, http://{}:{}", options_.websocket_host,
                gateway->websocket_port(), options_.webhook_host, gateway->webhook_port());

    auto worker_options = options_.worker;
    // The worker is a client of the gateway's own WebSocket endpoint, so it is given the gateway's
    // token, and its address uses the port the gateway reports rather than the configured one.
    worker_options.auth_token = gateway->auth_token();
    // A configuration set in the worker's own options is kept; otherwise it shares the manager's.
    if (!worker_options.config) worker_options.config = options_.config;
    worker_ = std::make_shared<GatewayAgentWorker>(
        "ws://" + options_.websocket_host + ":" + std::to_string(gateway->websocket_port()), "agent_main", worker_options);
    co_await worker_->start();
    log()->info("[GatewayManager] Agent Worker started");
    // An answer that never reached its sender is kept in the sender's history, marked unanswered.
    gateway->router().set_unsent_store(unsent_store(worker_));

    co_await start_channels();
    keep_owed_notices(*gateway);
    // Set last: until here refresh_channels() turns callers away, so it cannot start an account
    // that start_channels() is about to start.
    running_ = true;
    log()->info("[GatewayManager] Started successfully");
}

// Reads the notices kept by an earlier run back into the router and then has the router save each
// later state of the list. The store is installed after the restore, so it cannot write over the
// file before it has been read.
void GatewayManager::keep_owed_notices(Gateway& gateway) {
    // Beside the token file: the notices owed outlive a restart.
    const auto file = gateway.token_file().parent_path() / kOwedNoticesFile;
    std::string error;
    // Stays empty when there is simply no file, as on a first start. The check below does not
    // follow links, so a link pointing nowhere counts as a problem and not as a missing file.
    std::optional<std::string> problem;
    if (auto text = utils::read_untrusted_file(file, 4 * 1024 * 1024, &error)) {
        auto kept = utils::json_parse(*text);
        if (kept && kept->is_array()) gateway.router().restore_owed_notices(std::vector<ordered_json>(kept->begin(), kept->end()));
        else log()->warn("[GatewayManager] {} is not a list of notices; it is left as it is", file.string());
    } else if (std::error_code ec; std::filesystem::symlink_status(file, ec).type() != std::filesystem::file_type::not_found) {
        // Something stands where the notices are kept (a folder, a link, a pipe): what was owed before
        // is not known, and nothing owed now can be kept there.
        problem = file.string() + " cannot be read (" + error + ")";
        log()->error("[GatewayManager] The notices owed from before are not known: {}", *problem);
    }
    // Reduces the owed notices to the channel types they are for: three notices, two of them for
    // the same type, give two entries. Items without a frame object are passed over.
    const auto platforms_of = [](const std::vector<ordered_json>& owed) {
        std::set<std::string> out;
        for (const auto& item : owed)
            if (item.is_object() && item.contains("frame") && item["frame"].is_object())
                out.insert(item["frame"].value("channel_type", std::string()));
        return out;
    };
    // The manager owns the gateway, whose router holds this function; a strong reference would
    // close a circle that keeps all of them alive. If the manager has gone, the file is still
    // written and just the status is not updated.
    gateway.router().set_owed_notice_store([file, platforms_of, weak = weak_from_this()](const std::vector<ordered_json>& owed) {
        std::string failure;
        std::optional<std::string> problem;
        if (!utils::write_private_atomic(file, utils::json_dumps(ordered_json(owed)), &failure)) {
            problem = file.string() + " cannot be written (" + failure + ")";
            log()->error("[GatewayManager] The notices owed could not be kept: {}; they live in memory until the quit", failure);
        }
        if (auto self = weak.lock()) {
            std::lock_guard lock(self->mutex_);
            self->unreachable_ = platforms_of(owed);
            // A write that worked clears a problem seen before, a read problem at the start included.
            self->owed_notices_problem_ = std::move(problem);
        }
    });
    std::lock_guard lock(mutex_);
    // The store reports only when the router calls it, so the state right after the restore is set
    // by hand.
    unreachable_ = platforms_of(gateway.router().owed_notices());
    owed_notices_problem_ = std::move(problem);
}

std::set<std::string> GatewayManager::unreachable_platforms() const {
    std::lock_guard lock(mutex_);
    return unreachable_;
}

std::optional<std::string> GatewayManager::owed_notices_problem() const {
    std::lock_guard lock(mutex_);
    return owed_notices_problem_;
}

// Starts the channels enabled in the settings, one after another. A channel that fails is logged
// and published, and the rest still get their turn; the gateway's own start does not fail with it.
asio::awaitable<void> GatewayManager::start_channels() {
    config().load();
    const auto im = config().get("im");
    for (const auto& account : accounts()) {
        const auto section = im.is_object() && im.contains(account.platform) ? im[account.platform] : ordered_json();
        // A platform that is missing from the settings, or has no switch, counts as disabled.
        if (!flag_at(section, "enabled", false)) continue;
        // A token that is missing leaves WeChat out with a warning, and no failure event is
        // published.
        if (std::string(account.platform) == "wechat" && string_at(section, "token").empty()) {
            log()->warn("[GatewayManager] WeChat enabled but token not configured");
            continue;
        }
        try {
            co_await gateway_->startAccount(account.account_id, account.channel, credentials_of(account, section),
                                            account.mode, PermissionDomain::NODE);
            log()->info("[GatewayManager] {} channel started", account.label);
            warn_if_sender_allow_list_empty("GatewayManager", account.platform, &config());
            publish(static_cast<int>(utils::EventType::IM_SERVICE_STARTED), account.platform, "");
        } catch (const std::exception& e) {
            log()->error("[GatewayManager] Failed to start {}: {}", account.label, e.what());
            publish(static_cast<int>(utils::EventType::IM_SERVICE_START_FAILED), account.platform, e.what());
        }
    }
}

// Releases from within a coroutine on the loop. It does not wake main_routine() or end the thread;
// request_stop() and shutdown() do that.
asio::awaitable<void> GatewayManager::stop() {
    if (!running_) co_return;
    log()->info("[GatewayManager] Stopping...");
    co_await release();
    running_ = false;
    log()->info("[GatewayManager] Stopped successfully");
}

// Takes everything down in order, each awaited step after the sends guarded by its own try block
// so that one failure does not leave the later parts running. A second call finds gateway_ and
// worker_ empty and has nothing to do.
asio::awaitable<void> GatewayManager::release() {
    if (lifecycle_lock_.locked()) log()->info("[GatewayManager] Release waits for the channel refresh in progress");
    // Held until the coroutine ends. Without it, a refresh suspended in the middle of starting an
    // account could go on with a gateway already taken down.
    auto turn = co_await lifecycle_lock_.lock();
    std::shared_ptr<Gateway> gateway;
    {
        std::lock_guard lock(mutex_);
        gateway = gateway_;
    }
    std::shared_ptr<GatewayAgentWorker> worker;
    {
        std::lock_guard lock(mutex_);
        worker = worker_;
    }
    if (gateway) {
        // Nothing more is taken. What the worker has not run is stored first (one transaction), so that
        // a quit cut short by its bound loses none of it; then what was taken and not answered is said
        // to its senders, oldest first, while the channels can still send.
        gateway->stop_receiving();
        if (worker) {
            try {
                co_await worker->store_waiting();
            } catch (const std::exception& e) {
                log()->error("[GatewayManager] Error storing the messages not run: {}", e.what());
            }
        }
        // The answers and notices waiting to be sent go out, oldest first, until the quit's deadline;
        // the messages whose answers did not go out are then stored unanswered, in one transaction.
        std::string quitting = kAssistantQuittingReply;
        // The shorter limit wins: a step limit of 5 seconds and a quit drain of 3000 ms leave 3
        // seconds for sending.
        const auto drain = std::min(options_.release_step_limit, std::chrono::milliseconds(quit_drain_ms_.load()));
        co_await gateway->router().finish_sends(std::move(quitting), std::chrono::steady_clock::now() + drain);
        try {
            log()->info("[GatewayManager] Stopping all IM channels...");
            co_await gateway->account_manager().stopAll();
            log()->info("[GatewayManager] All IM channels stopped");
        } catch (const std::exception& e) {
            log()->error("[GatewayManager] Error stopping channels: {}", e.what());
        }
    }
    {
        std::lock_guard lock(mutex_);
        // Taken out under the lock, so that stop_receiving() on another thread no longer finds it,
        // and stopped after the lock is let go: a mutex must not stay locked while the coroutine
        // is suspended.
        worker = std::exchange(worker_, nullptr);
    }
    if (worker) {
        try {
            co_await worker->stop();
        } catch (const std::exception& e) {
            log()->error("[GatewayManager] Error stopping Agent Worker: {}", e.what());
        }
    }
    if (gateway) {
        try {
            co_await gateway->shutdown();
        } catch (const std::exception& e) {
            log()->error("[GatewayManager] Error stopping Gateway: {}", e.what());
        }
        if (get_gateway() == gateway) set_gateway(nullptr);
        std::lock_guard lock(mutex_);
        gateway_.reset();
    }
}

// Brings the running accounts in line with the settings and answers one record per platform that
// has a section there. It must run on the manager's loop; other threads go through
// refresh_channels_sync().
asio::awaitable<GatewayManager::RefreshResult> GatewayManager::refresh_channels() {
    RefreshResult results;
    auto turn = co_await lifecycle_lock_.lock();
    // Checked after the turn: a release that ran meanwhile has forgotten the gateway.
    if (!running_ || !gateway_) {
        log()->warn("[GatewayManager] Cannot refresh channels: not running");
        co_return results;
    }
    config().load();
    const auto gateway_section = config().get("gateway");
    const bool gateway_enabled = flag_at(gateway_section, "enabled", false);
    log()->info("[GatewayManager] Gateway enabled={}", gateway_enabled);
    const auto im = config().get("im");
    for (const auto& account : accounts()) {
        // Without a section there is no record, and the platform's account is left as it is.
        if (!im.is_object() || !im.contains(account.platform)) continue;
        const auto section = im[account.platform];
        const std::string platform = account.platform;
        const bool running = has_account(*gateway_, account.account_id);
        const bool platform_enabled = flag_at(section, "enabled", false);
        // Both switches must be on. With the gateway off, a running platform that is itself
        // enabled is therefore stopped.
        const bool wanted = gateway_enabled && platform_enabled;
        log()->info("[GatewayManager] {} status: gateway_enabled={}, platform_enabled={}, effective_enabled={}, running={}",
                    platform, gateway_enabled, platform_enabled, wanted, running);
        if (wanted && !running) {
            try {
                co_await gateway_->startAccount(account.account_id, account.channel, credentials_of(account, section),
                                                account.mode, PermissionDomain::NODE);
                // A start that returns without the account being listed is turned into a failure,
                // so that no started event goes out for it.
                if (!has_account(*gateway_, account.account_id)) throw std::runtime_error("Account not found after start");
                log()->info("[GatewayManager] ✓ {} started successfully", platform);
                warn_if_sender_allow_list_empty("GatewayManager", platform, &config());
                publish(static_cast<int>(utils::EventType::IM_SERVICE_STARTED), platform, "");
                results[platform] = ordered_json{{"action", "started"}, {"success", true}, {"error", nullptr}};
            } catch (const std::exception& e) {
                log()->error("[GatewayManager] ✗ Failed to start {}: {}", platform, e.what());
                publish(static_cast<int>(utils::EventType::IM_SERVICE_START_FAILED), platform, e.what());
                // The action strings are matched further on: the summary looks for "failed" inside
                // them, and refresh_channels_sync() takes anything but "none" for a change.
                results[platform] = ordered_json{{"action", "start_failed"}, {"success", false}, {"error", e.what()}};
            }
        } else if (running && !wanted) {
            try {
                co_await gateway_->stopAccount(account.account_id);
                if (has_account(*gateway_, account.account_id)) throw std::runtime_error("Account still exists after stop");
                log()->info("[GatewayManager] ✓ {} stopped successfully", platform);
                publish(static_cast<int>(utils::EventType::IM_SERVICE_STOPPED), platform, "");
                results[platform] = ordered_json{{"action", "stopped"}, {"success", true}, {"error", nullptr}};
            } catch (const std::exception& e) {
                // The kind is put before the message here, while a failed start reports the bare
                // message.
                const std::string error = kind_name_of(e) + ": " + e.what();
                log()->error("[GatewayManager] ✗ Failed to stop {}: {}", platform, error);
                publish(static_cast<int>(utils::EventType::IM_SERVICE_STOP_FAILED), platform, error);
                results[platform] = ordered_json{{"action", "stop_failed"}, {"success", false}, {"error", error}};
            }
        } else {
            // Wanted and running, or neither: nothing is done. This record carries "status" in
            // place of "error".
            results[platform] = ordered_json{{"action", "none"}, {"success", true}, {"status", running ? "running" : "stopped"}};
        }
    }
    if (!results.empty()) {
        std::vector<std::string> started, stopped, failed;
        int unchanged = 0;
        for (const auto& account : accounts()) {
            const auto it = results.find(account.platform);
            if (it == results.end()) continue;
            const std::string action = it->second["action"];
            if (action == "started") started.push_back(it->first);
            else if (action == "stopped") stopped.push_back(it->first);
            else if (action.find("failed") != std::string::npos) failed.push_back(it->first);
            else if (action == "none") ++unchanged;
        }
        auto join = [](const std::vector<std::string>& items) {
            std::string out;
            for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
            return out;
        };
        // With feishu started, wecom failed and the other two untouched, the line reads "启动:
        // feishu; 失败: wecom; 未变更: 2个". Groups with nothing in them are left out.
        std::vector<std::string> parts;
        if (!started.empty()) parts.push_back("启动: " + join(started));
        if (!stopped.empty()) parts.push_back("停止: " + join(stopped));
        if (!failed.empty()) parts.push_back("失败: " + join(failed));
        if (unchanged > 0) parts.push_back("未变更: " + std::to_string(unchanged) + "个");
        if (!parts.empty()) {
            std::string line;
            for (const auto& part : parts) line += (line.empty() ? "" : "; ") + part;
            log()->info("[GatewayManager] 刷新结果 - {}", line);
        }
        for (const auto& platform : failed) {
            const auto& error = results[platform]["error"];
            log()->error("[GatewayManager] {} 失败原因: {}", platform, error.is_string() ? error.get<std::string>() : "Unknown error");
        }
    }
    co_return results;
}

// The entry for callers outside the loop: it schedules the refresh there and waits for it. Results
// and errors go to the log; nothing is returned or thrown for a failed refresh.
void GatewayManager::refresh_channels_sync() {
    std::shared_ptr<asio::io_context> io;
    {
        std::lock_guard lock(mutex_);
        io = io_;
    }
    if (!io || !running_) {
        log()->warn("[GatewayManager] Cannot refresh channels: not running");
        return;
    }
    // The coroutine keeps this reference, so the manager survives until the refresh ends even when
    // the caller stops waiting.
    auto self = shared_from_this();
    // Waiting on the loop's own thread would block the loop the refresh needs, and the wait could
    // end only by running out. Here the refresh is scheduled and the call returns at once.
    if (std::this_thread::get_id() == thread_id()) {
        asio::co_spawn(*io, [self]() -> asio::awaitable<void> { co_await self->refresh_channels(); }, asio::detached);
        log()->info("[GatewayManager] Channel refresh scheduled");
        return;
    }
    auto future = asio::co_spawn(*io, [self]() { return self->refresh_channels(); }, asio::use_future);
    log()->info("[GatewayManager] Channel refresh scheduled");
    try {
        // Running out of time ends the wait alone. The refresh carries on and logs its own
        // summary.
        if (future.wait_for(kRefreshWait) != std::future_status::ready) {
            log()->warn("[GatewayManager] Channel refresh timeout");
            return;
        }
        // Rethrows what the refresh threw; the handler below logs it.
        const auto results = future.get();
        std::string pairs;
        bool changed = false;
        for (const auto& [platform, record] : results) {
            const std::string action = record["action"];
            if (action != "none") changed = true;
            pairs += (pairs.empty() ? "" : ", ") + platform + ":" + action;
        }
        // Unchanged platforms are listed too, as in "feishu:started, wecom:none", but a refresh
        // that changed nothing logs no line here.
        if (changed) log()->info("[GatewayManager] Refresh completed: {}", pairs);
    } catch (const std::exception& e) {
        log()->error("[GatewayManager] Channel refresh error: {}", e.what());
    }
}

// ---- process-wide manager -------------------------------------------------------------------------

void start_gateway_if_configured(GatewayManagerOptions options) {
    auto& cfg = options.config ? *options.config : config::g_config;
    cfg.load();
    const auto gateway = cfg.get("gateway");
    // A missing switch counts as on: nothing but an explicit false ends the call here.
    if (!flag_at(gateway, "enabled", true)) {
        log()->info("[GatewayManager] Gateway mode not enabled, skipping");
        return;
    }
    const auto im = cfg.get("im");
    // Decides the log line and nothing else. The gateway starts without channels too, so that one
    // enabled later can be started by a refresh.
    bool any = false;
    for (const char* platform : {"feishu", "dingtalk", "wecom", "wechat"}) {
        if (im.is_object() && im.contains(platform) && flag_at(im[platform], "enabled", false)) any = true;
    }
    log()->info(any ? "[GatewayManager] Found enabled IM channels, will start them"
                    : "[GatewayManager] No IM channels enabled at startup, will wait for dynamic enable");
    // Keeps the first refused port; a second bad one adds nothing to the message.
    std::string refused;
    if (gateway.is_object()) {
        // An empty or missing host leaves the one already in the options.
        if (const auto host = string_at(gateway, "websocket_host"); !host.empty()) options.websocket_host = host;
        if (const auto host = string_at(gateway, "webhook_host"); !host.empty()) options.webhook_host = host;
        // A port outside 1-65535 would wrap to another one silently: refused, naming the setting.
        auto port_at = [&](const char* key, std::uint16_t& port) {
            // A missing port, or one that is not an integer, leaves the option's value without a
            // complaint.
            if (!gateway.contains(key) || !gateway[key].is_number_integer()) return;
            const auto value = gateway[key].get<std::int64_t>();
            // Cast to 16 bits, 65537 would become port 1.
            if (value < 1 || value > 65535) {
                if (refused.empty())
                    refused = "gateway." + std::string(key) + " must be a port from 1 to 65535, not " + std::to_string(value);
                return;
            }
            port = static_cast<std::uint16_t>(value);
        };
        port_at("websocket_port", options.websocket_port);
        port_at("webhook_port", options.webhook_port);
    }
    // Must be owned by a shared_ptr: the refresh and the notice store take shared and weak
    // references to the manager from within it.
    auto manager = std::make_shared<GatewayManager>(std::move(options));
    {
        std::lock_guard lock(g_manager_mutex);
        // Put in place before the start, so that get_startup_error() can be read through
        // get_gateway_manager() even when the start fails.
        g_manager = manager;
    }
    // The window tells a refused setting as it tells a busy port: through the manager's start-up error.
    if (!refused.empty()) {
        manager->fail_start(refused);
        return;
    }
    manager->start_in_background();
    log()->info("[GatewayManager] Gateway mode started in background");
}

std::shared_ptr<GatewayManager> get_gateway_manager() {
    std::lock_guard lock(g_manager_mutex);
    return g_manager;
}

// Empties the slot first, so a second call has nothing to stop and no new caller gets a manager
// that is going down. The shutdown itself runs without the lock.
void stop_gateway(std::optional<std::chrono::milliseconds> bound) {
    std::shared_ptr<GatewayManager> manager;
    {
        std::lock_guard lock(g_manager_mutex);
        manager = std::exchange(g_manager, nullptr);
    }
    if (!manager) return;
    if (bound) manager->shutdown(*bound);
    else manager->shutdown();
}

// Builds the function the router calls with messages whose answers did not go out; it turns them
// into history rows and stores them in one call. Messages that cannot be tied to a permitted
// sender, or have no text, are logged and left out.
MessageRouter::UnsentStore unsent_store(std::weak_ptr<GatewayAgentWorker> weak_worker) {
    return [weak_worker](std::vector<MessageRouter::Unsent> unsent) -> asio::awaitable<void> {
        // The reference is held until the coroutine ends, so the worker cannot vanish in the
        // middle of storing. With no worker left, the exception tells the router that nothing was
        // stored.
        auto worker = weak_worker.lock();
        if (!worker) throw std::runtime_error("the agent worker has stopped");
        std::vector<IMBridgeBase::Unanswered> rows;
        rows.reserve(unsent.size());
        for (auto& u : unsent) {
            const auto& m = u.message;
            const std::string channel(to_string(m.channel_type));
            std::string sender = m.sender_id.str();
            // The message's own field comes first, and the metadata fills in when it is empty. The
            // account below is found in the same way.
            if (sender.empty() && m.metadata.is_object()) sender = m.metadata.value("sender_id", "");
            std::string account = m.channel_account.str();
            if (account.empty() && m.metadata.is_object()) account = m.metadata.value("account_id", "");
            // A sender the bot does not serve gets no history; a message without text has nothing to keep.
            if (sender.empty() || m.content.empty() || !worker->_is_sender_allowed(channel, sender)) {
                log()->warn("[GatewayManager] Message {} not answered ({}); not stored", m.id.str(), u.reason);
                continue;
            }
            Json meta{{"channel", channel}, {"account_id", account}, {"unanswered_reason", u.reason}};
            // When the answer may have arrived despite the failed send, the row says "unknown", so
            // that the history does not claim a loss that may not have happened.
            rows.push_back({std::move(sender), m.content.str(), std::move(meta), m.id.str(),
                            u.may_have_arrived ? "unknown" : "not_delivered"});
        }
        // Counted before the rows are moved away, for the log line after the store.
        const std::size_t count = rows.size();
        co_await worker->store_unanswered_many(std::move(rows));
        if (count > 0) log()->warn("[GatewayManager] {} message(s) whose answer was not sent: stored as unanswered", count);
    };
}

// A missing list, or a value that is not a list, counts as empty. The settings are loaded only if
// they have not been yet.
bool sender_allow_list_empty(const std::string& platform, config::ConfigManager* config) {
    auto& cfg = config ? *config : config::g_config;
    if (!cfg.is_loaded()) cfg.load();
    const auto list = cfg.get("im." + platform + ".allowed_senders");
    return !list.is_array() || list.empty();
}

// Catches its own errors because it runs right after a channel has started, inside the caller's
// try block: an exception from here would have that channel reported as failed.
void warn_if_sender_allow_list_empty(const std::string& who, const std::string& platform, config::ConfigManager* config) {
    try {
        if (!sender_allow_list_empty(platform, config)) return;
        log()->warn("[{}] im.{}.allowed_senders is empty: everyone who can message the {} bot can use the agent", who,
                    platform, platform_display_name(platform));
    } catch (const std::exception& e) {
        log()->warn("[{}] Cannot read im.{}.allowed_senders: {}", who, platform, e.what());
    }
}

// Makes a WeChat adapter act as if its session had expired. It tries the given id, then two fixed
// ids, then the first WeChat adapter listed, and answers false when there is none.
bool simulate_wechat_session_expired(const std::string& account_id) {
    auto& registry = ChannelRegistry::instance();
    auto expire = [](const std::shared_ptr<ChannelAdapterProtocol>& adapter, const std::string& shown) {
        // The cast gives null both for an adapter of another kind and for a null pointer, so an id
        // unknown to the registry simply moves the search on.
        auto wechat = std::dynamic_pointer_cast<WechatIlinkaiAdapter>(adapter);
        if (!wechat) return false;
        wechat->simulate_session_expired();
        log()->info("[simulate_wechat_session_expired] Triggered for account: {}", shown);
        return true;
    };
    std::vector<std::string> ids;
    if (!account_id.empty()) ids.push_back(account_id);
    ids.insert(ids.end(), {"wechat_main", "default"});
    for (const auto& id : ids)
        if (expire(registry.get_adapter(id), id)) return true;
    for (const auto& adapter : registry.list_adapters()) {
        if (auto wechat = std::dynamic_pointer_cast<WechatIlinkaiAdapter>(adapter))
            return expire(adapter, wechat->account_id());
    }
    log()->warn("[simulate_wechat_session_expired] WeChat adapter not found in registry");
    return false;
}

}  // namespace tovalin::im

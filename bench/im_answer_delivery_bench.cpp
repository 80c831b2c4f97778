// Answer delivery through the gateway: senders write to a fake channel whose messages go through the
// router to one real agent worker (its agent takes a model's time for each answer; sessions and turns
// are stored in a real SQLite file), and back to the channel's send. A run's figure is the 99th
// percentile of the time from a message's arrival at the channel callback to the completion of its
// answer's send. Every sender must be answered exactly once (a run that misses one fails).
//
// The baseline of every goal but the hung chats' is the worker alone: the same worker, given the same messages in the same
// way (one channel_message frame each, on a WebSocket connection) by an endpoint of this benchmark's own
// that takes its answers as they come, with no router, channel account or platform send in between.
// What the gateway adds to the worker's own queue is the ratio; each pair runs in the same program,
// their repetitions interleaved at random.
//
//   - 200 senders write at once, through the gateway alone and beside 20 agents that connect, take
//     what they are given and leave without answering, over and over (the hand-over after a lost
//     connection is immediate);
//   - 20 senders write 10 messages each in a burst: each sender's answers must come in the order
//     written (a run that reverses one fails); and the same bursts through a platform that refuses one
//     send in ten (an HTTP 503): every answer still arrives, in order, tried again after the router's
//     back-off;
//   - flood: 20 senders write 5 messages each, one round every 50 ms, and one sender writes 300 texts
//     of 60 KB in a burst just before them; the 20 senders' p99 is the figure (the agent takes the
//     conversations in turn and caps the flooder's messages in hand);
//   - hung chats: 40 chats whose sends the platform never answers write first, then 10 normal chats;
//     the 10 normal chats' median from arrival to send is the figure, and its baseline is the same 10
//     chats behind 40 healthy ones, through the same gateway (a send left unanswered gives its sending
//     slot up, so the normal chats' answers go out meanwhile);
//   - draining webhook: beside 16 (or 32) loopback addresses of 32 connections each that POST with
//     "Content-Length: 2000000", take the 413 and then trickle a byte every 0.5 s (reconnecting at once
//     when pushed out), 200 honest webhook requests from 127.0.0.1, eight at a time, each on a new
//     connection; the figure is the share answered within 2 s (goals: >= 95 % beside 16 x 32, >= 80 %
//     beside 32 x 32), and the p99 of the answered ones is shown against the same 200 requests to the
//     same server with no one draining.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bench_report.h"

#include "core/tovalin_r/core/protocol/events.h"
#include "im/gateway/agent_worker.h"
#include "middleware/config/config_manager.h"
#include "middleware/im/gateway/accept_guard.h"
#include "middleware/im/gateway/gateway.h"
#include "middleware/im/gateway/router.h"
#include "middleware/im/gateway/webhook_server.h"
#include "middleware/storage/database.h"
#include "middleware/storage/models.h"
#include "support/im/fake_channel_adapter.h"
#include "support/loop_thread.h"
#include "support/ws_server.h"
#include "support/ws_test_client.h"

namespace {

using namespace tovalin;
using namespace tovalin::im;
namespace asio = boost::asio;

agent::Json finished_with(const std::string& text) { return agent::Json{{"outputText", text}}; }

// How long each agent run takes: a model that thinks before it answers (short, so that 200 runs in a
// row fit in a benchmark, and long enough that the worker's queue, not the hand-over, sets the time).
constexpr int kModelMs = 25;
// The flood cases: a quicker model.
constexpr int kFloodModelMs = 20;
std::atomic<int> g_run_ms{kModelMs};

// Answers after the model's time with the start of the message: a short answer, one send, whatever the
// message's length.
class ModelAgent : public BridgeAgent {
public:
    asio::awaitable<void> reply_stream(std::string session_id, std::string content, agent::RunEventSink sink) override {
        const std::string run = agent::new_run_id();
        auto started = agent::build_event(agent::AGUIEventType::RUN_STARTED, run, session_id);
        co_await sink(std::move(started));
        asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(g_run_ms.load()));
        co_await pause.async_wait(asio::use_awaitable);
        auto finished = agent::build_event(agent::AGUIEventType::RUN_FINISHED, run, session_id, finished_with("answer: " + content.substr(0, 64)));
        co_await sink(std::move(finished));
    }
};

// The database and configuration of the worker, in a folder of their own.
struct WorkerFiles {
    bench::TempBenchFolder folder{"answer-delivery"};
    std::shared_ptr<storage::DatabaseManager> db = std::make_shared<storage::DatabaseManager>();
    std::unique_ptr<config::ConfigManager> config;

    WorkerFiles() {
        std::filesystem::create_directories(folder.path() / "db");
        std::filesystem::create_directories(folder.path() / "cfg");
        db->init(storage::db_url_from_path(folder.path() / "db" / "tovalin_r.db"));
        storage::create_tables(db->engine());
        auto user = config::ConfigManager::minimal_user_config();
        user["im"]["wechat"]["enabled"] = true;
        {
            std::FILE* out = std::fopen((folder.path() / "cfg" / "config.json").c_str(), "w");
            const std::string text = user.dump(2);
            std::fwrite(text.data(), 1, text.size(), out);
            std::fclose(out);
        }
        config = std::make_unique<config::ConfigManager>(folder.path() / "cfg" / "config.json");
        config->load();
    }

    GatewayAgentWorkerOptions worker_options(std::string token) {
        GatewayAgentWorkerOptions w;
        w.bridge.agent_factory = [] { return std::make_shared<ModelAgent>(); };
        w.bridge.db = db;
        w.auth_token = std::move(token);
        w.config = config.get();
        return w;
    }
};

struct Setup {
    WorkerFiles files;
    ChannelRegistry registry;
    test::LoopThread loop;
    std::shared_ptr<Gateway> gateway;
    std::shared_ptr<GatewayAgentWorker> worker;

    explicit Setup(ordered_json account_values = ordered_json::object()) {
        test::FakeChannelAdapter::register_kind(registry, ChannelType::WECHAT);
        GatewayOptions o;
        o.websocket_port = 0;
        o.webhook_port = 0;
        o.registry = &registry;
        o.token_file = files.folder.path() / "gateway.token";
        gateway = std::make_shared<Gateway>(loop.executor(), o);
        set_gateway(gateway);
        loop.run(gateway->start());
        worker = std::make_shared<GatewayAgentWorker>("ws://127.0.0.1:" + std::to_string(port()), "agent_main",
                                                      files.worker_options(token()));
        loop.run(worker->start());
        loop.run(gateway->startAccount("wechat_main", ChannelType::WECHAT, account_values, ConnectionMode::POLLING,
                                       PermissionDomain::NODE, ordered_json::object()));
    }
    ~Setup() {
        loop.run(worker->stop());
        loop.run(gateway->shutdown());
        set_gateway(nullptr);
        loop.call([&] {
            worker.reset();
            gateway.reset();
        });
        loop.stop();
    }
    std::uint16_t port() { return loop.call([&] { return gateway->websocket_port(); }); }
    std::string token() { return loop.call([&] { return gateway->auth_token(); }); }
    std::shared_ptr<test::FakeChannelAdapter> adapter() {
        return std::dynamic_pointer_cast<test::FakeChannelAdapter>(registry.get_adapter("wechat_main"));
    }
};

// The worker alone: an endpoint that accepts the worker's one connection as the gateway does
// (CONNECT, then CONNECT_ACK), writes it each message as the channel_message frame the gateway would
// hand on, and takes its answers as they come. Its emit and its record of answers are those of the fake
// channel, so that both cases are driven and read alike.
class WorkerAlone {
public:
    struct Sent {
        std::string chat_id;
        std::string content;
        std::chrono::steady_clock::time_point at;  // when the answer's frame was read
    };

    WorkerAlone() : acceptor_(loop_.context(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        const auto port = acceptor_.local_endpoint().port();
        asio::co_spawn(loop_.executor(), serve(), asio::detached);
        worker_ = std::make_shared<GatewayAgentWorker>("ws://127.0.0.1:" + std::to_string(port), "agent_main",
                                                       files_.worker_options("alone"));
        loop_.run(worker_->start());
    }
    ~WorkerAlone() {
        loop_.run(worker_->stop());
        loop_.call([&] {
            worker_.reset();
            if (conn_) conn_->drop();
            acceptor_.close();
        });
        loop_.stop();
    }

    // Any thread: the message goes to the worker as the gateway would hand it on.
    void emit(std::string chat_id, std::string content, std::string sender_id) {
        GatewayMessage m;
        m.type = MessageType::CHANNEL_MESSAGE;
        m.channel_type = ChannelType::WECHAT;
        m.channel_account = std::string("wechat_main");
        m.chat_id = std::move(chat_id);
        m.sender_id = std::move(sender_id);
        m.content = std::move(content);
        asio::post(loop_.executor(), [this, frame = m.to_json()]() mutable {
            outbox_.push_back(std::move(frame));
            if (!writing_) {
                writing_ = true;
                asio::co_spawn(loop_.executor(), write_all(), asio::detached);
            }
        });
    }

    bool wait_for_sent(std::size_t count, std::chrono::milliseconds timeout) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return sent_.size() >= count; });
    }
    std::vector<Sent> sent() const {
        std::lock_guard lock(mutex_);
        return sent_;
    }

private:
    asio::awaitable<void> serve() {
        auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
        conn_ = std::make_unique<test::WsServerConnection>(std::move(socket));
        boost::system::error_code ec;
        co_await conn_->accept(ec);
        if (ec) co_return;
        const std::string hello = co_await conn_->read(ec);  // the worker's CONNECT
        if (ec) co_return;
        GatewayMessage ack;
        ack.type = MessageType::CONNECT_ACK;
        ack.target = std::string("agent_main");
        ack.target_type = std::string("agent");
        ack.metadata = ordered_json{{"status", "connected"}};
        co_await conn_->write(ack.to_json(), ec);
        for (;;) {
            const std::string text = co_await conn_->read(ec);
            if (ec) co_return;
            const auto message = GatewayMessage::from_json(text);
            if (message.type != MessageType::AGENT_RESPONSE) continue;
            std::lock_guard lock(mutex_);
            sent_.push_back({message.chat_id.str(), message.content.str(), std::chrono::steady_clock::now()});
            changed_.notify_all();
        }
    }
    // The one writer of the connection.
    asio::awaitable<void> write_all() {
        while (!outbox_.empty()) {
            std::string frame = std::move(outbox_.front());
            outbox_.pop_front();
            boost::system::error_code ec;
            co_await conn_->write(std::move(frame), ec);
        }
        writing_ = false;
    }

    WorkerFiles files_;
    test::LoopThread loop_;
    asio::ip::tcp::acceptor acceptor_;
    std::unique_ptr<test::WsServerConnection> conn_;
    std::shared_ptr<GatewayAgentWorker> worker_;
    std::deque<std::string> outbox_;  // on the loop
    bool writing_ = false;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Sent> sent_;
};

// Agents that connect, take what comes for a moment and leave without answering, until stopped.
class ReconnectingAgents {
public:
    ReconnectingAgents(std::uint16_t port, std::string token, int count) {
        for (int i = 0; i < count; ++i) {
            threads_.emplace_back([this, port, token, i] {
                const std::string source = "agent_storm_" + std::to_string(i);
                while (!stop_) {
                    test::WsTestClient client;
                    if (!client.connect(port)) continue;
                    client.send_json({{"type", "connect"}, {"source", source}, {"source_type", "agent"},
                                      {"metadata", {{"auth_token", token}}}});
                    if (!client.read_type("connect_ack", std::chrono::seconds(2))) continue;
                    ++connects_;
                    // Takes frames for up to 20 ms, then leaves: every other time without a close frame.
                    while (client.read_type("channel_message", std::chrono::milliseconds(5 + i % 15))) {
                    }
                    if (i % 2) client.abort();
                    else client.close();
                }
            });
        }
    }
    ~ReconnectingAgents() { stop(); }
    void stop() {
        stop_ = true;
        for (auto& t : threads_)
            if (t.joinable()) t.join();
    }
    int connects() const { return connects_; }

private:
    std::atomic<bool> stop_{false};
    std::atomic<int> connects_{0};
    std::vector<std::thread> threads_;
};

// Whether the one answer of each message came, to its own sender and, per sender, in the order written;
// the error otherwise. Fills the times from arrival to send, in the order of the sends.
template <typename SentList>
std::string check_answers(const SentList& sent, const std::map<int, std::chrono::steady_clock::time_point>& arrived,
                          int messages, int per_sender, std::vector<double>& times) {
    std::map<std::string, int> last;  // the latest message number answered to each sender
    std::map<int, int> answers;
    for (const auto& one : sent) {
        const std::string prefix = "answer: message ";
        const int i = one.content.rfind(prefix, 0) == 0 ? std::atoi(one.content.c_str() + prefix.size()) : -1;
        if (i < 0 || one.chat_id != "user_" + std::to_string(i / per_sender)) return "a sender got another answer: " + one.content;
        const auto previous = last.find(one.chat_id);
        if (previous != last.end() && previous->second > i) return "answers out of order for " + one.chat_id;
        last[one.chat_id] = i;
        ++answers[i];
        times.push_back(std::chrono::duration<double>(one.at - arrived.at(i)).count());
    }
    if (answers.size() != static_cast<std::size_t>(messages) || times.size() != static_cast<std::size_t>(messages))
        return "a message was answered twice";
    return {};
}

void report_p99(benchmark::State& state, std::vector<double> times) {
    std::sort(times.begin(), times.end());
    const double p99 = times[static_cast<std::size_t>(0.99 * (times.size() - 1))];
    state.SetIterationTime(p99);
    state.counters["p99_ms"] = p99 * 1e3;
    state.counters["median_ms"] = bench::median(times) * 1e3;
}

constexpr int kMessages = 200;

// `per_sender` messages from each sender, written one right after the other (a burst); 200 in all, by
// four threads at once. Answers the arrival time of each message, by number.
template <typename Route>
std::map<int, std::chrono::steady_clock::time_point> write_all(Route& route, int per_sender) {
    constexpr int kEmitters = 4;
    const int senders = kMessages / per_sender;
    std::mutex mutex;
    std::map<int, std::chrono::steady_clock::time_point> arrived;
    std::vector<std::thread> emitters;
    for (int e = 0; e < kEmitters; ++e) {
        emitters.emplace_back([&, e] {
            for (int s = e; s < senders; s += kEmitters) {
                const std::string chat = "user_" + std::to_string(s);
                for (int k = 0; k < per_sender; ++k) {
                    const int i = s * per_sender + k;
                    {
                        std::lock_guard lock(mutex);
                        arrived[i] = std::chrono::steady_clock::now();
                    }
                    route.emit(chat, "message " + std::to_string(i), chat);
                }
            }
        });
    }
    for (auto& t : emitters) t.join();
    return arrived;
}

// Through the gateway. With `fail_every`, the channel refuses every n-th send as a passing error.
void deliver(benchmark::State& state, int reconnecting, int per_sender, int fail_every = 0) {
    g_run_ms = kModelMs;
    for (auto _ : state) {
        Setup setup(fail_every > 0 ? ordered_json{{"fail_every", fail_every}} : ordered_json::object());
        auto adapter = setup.adapter();
        std::unique_ptr<ReconnectingAgents> storm;
        if (reconnecting > 0) {
            storm = std::make_unique<ReconnectingAgents>(setup.port(), setup.token(), reconnecting);
            // The storm is under way before the senders write.
            while (storm->connects() < reconnecting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const auto arrived = write_all(*adapter, per_sender);
        const bool all = adapter->wait_for_sent(kMessages, std::chrono::seconds(120));
        if (storm) storm->stop();
        if (!all) {
            state.SkipWithError("a message was not answered");
            return;
        }
        std::vector<double> times;
        if (const auto error = check_answers(adapter->sent(), arrived, kMessages, per_sender, times); !error.empty()) {
            state.SkipWithError(error.c_str());
            return;
        }
        report_p99(state, std::move(times));
        state.counters["storm_connects"] = storm ? storm->connects() : 0;
    }
}

// The same messages to the worker alone.
void deliver_alone(benchmark::State& state, int per_sender) {
    g_run_ms = kModelMs;
    for (auto _ : state) {
        WorkerAlone alone;
        const auto arrived = write_all(alone, per_sender);
        if (!alone.wait_for_sent(kMessages, std::chrono::seconds(120))) {
            state.SkipWithError("a message was not answered");
            return;
        }
        std::vector<double> times;
        if (const auto error = check_answers(alone.sent(), arrived, kMessages, per_sender, times); !error.empty()) {
            state.SkipWithError(error.c_str());
            return;
        }
        report_p99(state, std::move(times));
    }
}

void BM_AnswersThroughOneWorker(benchmark::State& state) { deliver(state, 0, 1); }
void BM_AnswersBesideReconnectingAgents(benchmark::State& state) { deliver(state, 20, 1); }
void BM_WorkerAlone(benchmark::State& state) { deliver_alone(state, 1); }
// Twenty senders write ten messages each in a burst: answered in the order written, within the goal.
void BM_BurstsOfTenFromTwentySenders(benchmark::State& state) { deliver(state, 0, 10); }
// The same bursts through a platform that refuses one send in ten: answered, in order, within the goal.
void BM_BurstsWithOneRefusalInTen(benchmark::State& state) { deliver(state, 0, 10, 10); }
void BM_BurstsToTheWorkerAlone(benchmark::State& state) { deliver_alone(state, 10); }

BENCHMARK(BM_AnswersThroughOneWorker)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_AnswersBesideReconnectingAgents)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_WorkerAlone)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_BurstsOfTenFromTwentySenders)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_BurstsWithOneRefusalInTen)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_BurstsToTheWorkerAlone)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

// The 20 senders' p99 from arrival to send, one sender flooding before them: through the gateway, or
// (`Route` WorkerAlone) to the worker alone.
template <typename Route>
void flood_through(benchmark::State& state, Route& route) {
    constexpr int kSenders = 20, kRounds = 5, kFlood = 300;
    const int expected = kSenders * kRounds + kFlood;
    const std::string big(60 * 1024, 'x');
    for (int i = 0; i < kFlood; ++i) route.emit("flooder", std::to_string(i) + " " + big, "flooder");
    std::map<int, std::chrono::steady_clock::time_point> arrived;
    for (int r = 0; r < kRounds; ++r) {
        for (int s = 0; s < kSenders; ++s) {
            const int i = r * kSenders + s;
            const std::string chat = "user_" + std::to_string(s);
            arrived[i] = std::chrono::steady_clock::now();
            route.emit(chat, "message " + std::to_string(i), chat);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Every message gets one reply: an answer, or for the flooder past its cap a notice.
    if (!route.wait_for_sent(expected, std::chrono::seconds(300))) {
        state.SkipWithError("a message was not answered");
        return;
    }
    std::vector<double> times;
    int flood_answers = 0, flood_notices = 0;
    for (const auto& sent : route.sent()) {
        if (sent.chat_id == "flooder") {
            ++(sent.content == kTooManyWaitingReply ? flood_notices : flood_answers);
            continue;
        }
        const std::string prefix = "answer: message ";
        const int i = sent.content.rfind(prefix, 0) == 0 ? std::atoi(sent.content.c_str() + prefix.size()) : -1;
        if (i < 0 || sent.chat_id != "user_" + std::to_string(i % kSenders)) {
            state.SkipWithError(("a sender got another answer: " + sent.content.substr(0, 60)).c_str());
            return;
        }
        times.push_back(std::chrono::duration<double>(sent.at - arrived.at(i)).count());
    }
    if (times.size() != static_cast<std::size_t>(kSenders * kRounds)) {
        const std::string why = "the 20 senders got " + std::to_string(times.size()) + " answers for " +
                                std::to_string(kSenders * kRounds) + " messages (the flooder " +
                                std::to_string(flood_answers) + " answers, " + std::to_string(flood_notices) + " notices)";
        state.SkipWithError(why.c_str());
        return;
    }
    report_p99(state, std::move(times));
    state.counters["flood_answers"] = flood_answers;
    state.counters["flood_notices"] = flood_notices;
}

void BM_TwentySendersBesideAFlood(benchmark::State& state) {
    g_run_ms = kFloodModelMs;
    for (auto _ : state) {
        Setup setup;
        auto adapter = setup.adapter();
        flood_through(state, *adapter);
    }
}
void BM_FloodToTheWorkerAlone(benchmark::State& state) {
    g_run_ms = kFloodModelMs;
    for (auto _ : state) {
        WorkerAlone alone;
        flood_through(state, alone);
    }
}

// 40 chats write first, then 10 normal ones; the median of the normal chats' times from arrival to send.
// With `hung`, the platform never answers the first 40 chats' sends.
void normal_chats_behind(benchmark::State& state, bool hung) {
    constexpr int kFirst = 40, kNormal = 10;
    g_run_ms = kModelMs;
    for (auto _ : state) {
        Setup setup(hung ? ordered_json{{"hang_prefix", "hung_"}} : ordered_json::object());
        auto adapter = setup.adapter();
        for (int i = 0; i < kFirst; ++i) {
            const std::string chat = (hung ? "hung_" : "healthy_") + std::to_string(i);
            adapter->emit(chat, "first " + std::to_string(i), chat);
        }
        std::map<int, std::chrono::steady_clock::time_point> arrived;
        for (int i = 0; i < kNormal; ++i) {
            const std::string chat = "user_" + std::to_string(i);
            arrived[i] = std::chrono::steady_clock::now();
            adapter->emit(chat, "message " + std::to_string(i), chat);
        }
        const std::size_t expected = hung ? kNormal : kFirst + kNormal;
        if (!adapter->wait_for_sent(expected, std::chrono::seconds(120))) {
            state.SkipWithError("a normal chat was not answered");
            return;
        }
        std::vector<double> times;
        for (const auto& sent : adapter->sent()) {
            if (sent.chat_id.rfind("user_", 0) != 0) continue;
            const std::string prefix = "answer: message ";
            const int i = sent.content.rfind(prefix, 0) == 0 ? std::atoi(sent.content.c_str() + prefix.size()) : -1;
            if (i < 0 || sent.chat_id != "user_" + std::to_string(i)) {
                state.SkipWithError(("a sender got another answer: " + sent.content).c_str());
                return;
            }
            times.push_back(std::chrono::duration<double>(sent.at - arrived.at(i)).count());
        }
        if (times.size() != static_cast<std::size_t>(kNormal)) {
            state.SkipWithError("a normal chat was answered twice");
            return;
        }
        const double median = bench::median(times);
        state.SetIterationTime(median);
        state.counters["median_ms"] = median * 1e3;
    }
}
void BM_TenChatsBesideFortyHungChats(benchmark::State& state) { normal_chats_behind(state, true); }
void BM_TenChatsBesideFortyHealthyChats(benchmark::State& state) { normal_chats_behind(state, false); }

// ---- the webhook beside connections draining a refused body ---------------------------------------

// Takes every delivery: verified, parsed to nothing.
class AcceptingAdapter : public ChannelAdapterProtocol {
public:
    int protocol_version() const override { return 3; }
    ChannelType channel_type() const override { return ChannelType::DINGTALK; }
    std::vector<std::string> capabilities() const override { return {"text"}; }
    std::vector<ConnectionMode> supported_modes() const override { return {ConnectionMode::WEBHOOK}; }
    asio::awaitable<void> initialize(ConnectionConfig, ConnectionMode) override { co_return; }
    asio::awaitable<void> start() override { co_return; }
    asio::awaitable<void> stop() override { co_return; }
    asio::awaitable<bool> health_check() override { co_return true; }
    asio::awaitable<std::string> send_message(std::string, std::string, std::string, ordered_json) override { co_return ""; }
    asio::awaitable<std::vector<GatewayMessage>> parse_webhook(ordered_json) override { co_return std::vector<GatewayMessage>{}; }
    asio::awaitable<bool> verify_webhook(std::string, std::string, HeaderMap) override { co_return true; }
    void on_message(AdapterMessageCallback) override {}
    void on_event(AdapterEventCallback) override {}
};

// `addresses` loopback addresses (127.0.0.10 on) of 32 connections each, on a thread of their own: each
// connection POSTs a body of 2,000,000 bytes' length, reads its 413, then sends a byte every 0.5 s; once
// the server drops it, it connects again at once. Stops (closing everything) when destroyed.
class DrainingClients {
public:
    DrainingClients(std::uint16_t port, int addresses) {
        for (int a = 0; a < addresses; ++a)
            for (int i = 0; i < 32; ++i)
                asio::co_spawn(io_, drain(port, asio::ip::make_address("127.0.0." + std::to_string(10 + a))), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~DrainingClients() {
        stopping_ = true;
        io_.stop();
        thread_.join();
    }
    int refused() const { return refused_; }
    int reconnects() const { return reconnects_; }

private:
    asio::awaitable<void> drain(std::uint16_t port, asio::ip::address from) {
        const std::string head = "POST /webhook/dingtalk/d1 HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n";
        asio::steady_timer pause(io_);
        for (bool first = true; !stopping_; first = false) {
            if (!first) ++reconnects_;
            boost::system::error_code ec;
            asio::ip::tcp::socket socket(io_);
            socket.open(asio::ip::tcp::v4(), ec);
            if (!ec) socket.bind({from, 0}, ec);
            if (!ec) co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::redirect_error(asio::use_awaitable, ec));
            if (!ec) co_await asio::async_write(socket, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
            std::string reply;
            std::array<char, 512> chunk;
            while (!ec && reply.find("\r\n\r\n") == std::string::npos) {
                const std::size_t n = co_await socket.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
                reply.append(chunk.data(), n);
            }
            if (ec) {
                // Refused at the door or dropped before its answer: a moment, then again.
                pause.expires_after(std::chrono::milliseconds(10));
                co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                continue;
            }
            if (reply.rfind("HTTP/1.1 413", 0) == 0) ++refused_;
            // A byte every half second, for as long as the server keeps the connection.
            socket.non_blocking(true, ec);
            while (!ec && !stopping_) {
                pause.expires_after(std::chrono::milliseconds(500));
                co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                if (ec) break;
                socket.read_some(asio::buffer(chunk), ec);
                if (ec == asio::error::would_block) ec.clear();
                if (!ec) socket.write_some(asio::buffer("y", 1), ec);
            }
        }
    }

    asio::io_context io_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> refused_{0};
    std::atomic<int> reconnects_{0};
    std::thread thread_;
};

// One honest webhook request on a new connection from 127.0.0.1: the seconds to its 200, or a negative
// number when it was not answered 200 within `limit`.
double honest_request(std::uint16_t port, std::chrono::milliseconds limit) {
    const auto began = std::chrono::steady_clock::now();
    const auto deadline = began + limit;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string request = "POST /webhook/dingtalk/d1 HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
    std::string reply;
    bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    bool sent = false;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, static_cast<short>(sent ? POLLIN : POLLOUT), 0};
        if (::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(1, left.count()))) <= 0) continue;
        if (!connected) {
            int error = 0;
            socklen_t size = sizeof error;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
            if (error != 0) break;
            connected = true;
        }
        if (!sent) {
            sent = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
            if (!sent) break;
            continue;
        }
        char chunk[512];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        reply.append(chunk, static_cast<std::size_t>(n));
        if (reply.find("\r\n\r\nOK") != std::string::npos) break;
    }
    ::close(fd);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    const bool answered = reply.rfind("HTTP/1.1 200", 0) == 0 && reply.find("\r\n\r\nOK") != std::string::npos;
    return answered && seconds <= std::chrono::duration<double>(limit).count() ? seconds : -1;
}

// 200 honest requests, eight at a time, beside `addresses` x 32 draining connections (none: the
// baseline). The manual time is the p99 of the answered ones.
void webhook_beside_draining(benchmark::State& state, int addresses) {
    constexpr int kHonest = 200, kThreads = 8;
    constexpr std::chrono::milliseconds kLimit{2'000};
    raise_descriptor_limit();  // the server's 512 and the clients' 1,024 in one process
    for (auto _ : state) {
        test::LoopThread loop;
        auto server = std::make_unique<WebhookServer>("127.0.0.1", 0);
        loop.run(server->start());
        loop.call([&] { server->register_handler(ChannelType::DINGTALK, "d1", std::make_shared<AcceptingAdapter>()); });
        const std::uint16_t port = loop.call([&] { return server->port(); });
        std::unique_ptr<DrainingClients> draining;
        if (addresses > 0) {
            draining = std::make_unique<DrainingClients>(port, addresses);
            // Every draining connection has had its 413 (or 20 s have passed: a slow machine).
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (draining->refused() < addresses * 32 && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::vector<double> times;
        std::mutex mutex;
        std::vector<std::thread> honest;
        for (int t = 0; t < kThreads; ++t) {
            honest.emplace_back([&] {
                for (int i = 0; i < kHonest / kThreads; ++i) {
                    const double seconds = honest_request(port, kLimit);
                    const std::lock_guard lock(mutex);
                    times.push_back(seconds);
                }
            });
        }
        for (auto& t : honest) t.join();
        std::vector<double> answered;
        for (double seconds : times)
            if (seconds >= 0) answered.push_back(seconds);
        state.counters["answered_pct"] = 100.0 * static_cast<double>(answered.size()) / kHonest;
        if (draining) state.counters["drainer_reconnects"] = draining->reconnects();
        draining.reset();
        loop.run(server->stop());
        loop.call([&] { server.reset(); });
        if (answered.empty()) {
            state.SkipWithError("no honest request was answered");
            return;
        }
        report_p99(state, std::move(answered));
    }
}
void BM_WebhookBesideSixteenDrainingAddresses(benchmark::State& state) { webhook_beside_draining(state, 16); }
void BM_WebhookBesideThirtyTwoDrainingAddresses(benchmark::State& state) { webhook_beside_draining(state, 32); }
void BM_WebhookAlone(benchmark::State& state) { webhook_beside_draining(state, 0); }

BENCHMARK(BM_WebhookBesideSixteenDrainingAddresses)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_WebhookBesideThirtyTwoDrainingAddresses)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_WebhookAlone)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

BENCHMARK(BM_TwentySendersBesideAFlood)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_TenChatsBesideFortyHungChats)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_TenChatsBesideFortyHealthyChats)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_FloodToTheWorkerAlone)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    // Each goal: the p99 through the gateway over the p99 of the same messages to the worker alone.
    return tovalin::bench::run_with_goals(
        argc, argv,
        {{"p99 arrival to send, 200 senders, through the gateway", "BM_AnswersThroughOneWorker", "BM_WorkerAlone", 1.1},
         {"p99 arrival to send, 200 senders, 20 reconnecting agents beside the worker",
          "BM_AnswersBesideReconnectingAgents", "BM_WorkerAlone", 1.25},
         {"p99 arrival to send, 20 senders writing 10 each in a burst, answered in order",
          "BM_BurstsOfTenFromTwentySenders", "BM_BurstsToTheWorkerAlone", 1.1},
         {"p99 arrival to send, the same bursts with one send in ten refused (503) and tried again, answered in order",
          "BM_BurstsWithOneRefusalInTen", "BM_BurstsToTheWorkerAlone", 1.25},
         {"p99 arrival to send of 20 senders beside one sender flooding 300 texts of 60 KB",
          "BM_TwentySendersBesideAFlood", "BM_FloodToTheWorkerAlone", 1.25},
         {"median arrival to send of 10 chats behind 40 chats whose sends hang, over the same behind 40 healthy chats",
          "BM_TenChatsBesideFortyHungChats", "BM_TenChatsBesideFortyHealthyChats", 1.25},
         {"p99 of honest webhook requests answered beside 16 x 32 draining connections, over the same alone",
          "BM_WebhookBesideSixteenDrainingAddresses", "BM_WebhookAlone", 0},
         {"p99 of honest webhook requests answered beside 32 x 32 draining connections, over the same alone",
          "BM_WebhookBesideThirtyTwoDrainingAddresses", "BM_WebhookAlone", 0}},
        [](const tovalin::bench::GoalReporter& reporter) {
            // The share of the 200 honest requests answered within 2 s.
            for (const auto& [name, bound] : {std::pair<const char*, double>{"BM_WebhookBesideSixteenDrainingAddresses", 95},
                                              std::pair<const char*, double>{"BM_WebhookBesideThirtyTwoDrainingAddresses", 80},
                                              std::pair<const char*, double>{"BM_WebhookAlone", 0}}) {
                const auto medians = reporter.medians(name);
                if (!medians.measured) continue;
                tovalin::bench::print_bound_line("honest webhook requests answered within 2 s", name,
                                                 medians.counter("answered_pct"), "%", bound, /*at_most=*/false);
            }
        });
}

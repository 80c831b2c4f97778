// The connection manager's send path against a bare writer: 100,000 channel-message frames (300
// characters of CJK text) to one loopback WebSocket reader. The manager's run builds each frame from a
// GatewayMessage, queues it and lets the connection's send task write it; the bare run writes the same
// frames, prebuilt, straight to the stream. Goal: the manager reaches at least half the bare rate.

#include <atomic>
#include <future>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "bench_report.h"
#include "middleware/im/gateway/connection_manager.h"
#include "middleware/im/gateway/websocket_stream.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace tovalin::im;

// The reader exits only after this many frames and both benchmarks wait for it, so each sender
// must write exactly this count or the wait never ends.
constexpr int kFrames = 100'000;

// Only the chat and session ids depend on i, and they wrap at 100: i = 137 gives "oc_37" and
// "feishu:oc_37".
GatewayMessage channel_message(int i) {
    GatewayMessage m;
    m.channel_type = ChannelType::FEISHU;
    m.channel_account = "feishu_main";
    m.connection_id = "channel:feishu_main";
    m.chat_id = "oc_" + std::to_string(i % 100);
    m.sender_id = "ou_sender";
    m.session_id = "feishu:" + m.chat_id.str();
    std::string text;
    for (int k = 0; k < 30; ++k) text += "你好世界这是一条测试消息";  // 300 characters
    m.content = text;
    m.metadata = {{"original_connection_id", "channel:feishu_main"}, {"chat_type", "group"}};
    return m;
}

// Loopback pair: the server side as the gateway's stream, a reader thread that counts frames.
struct Pair {
    // Declared first so that it is destroyed last, after the stream and the work guard that use
    // it.
    asio::io_context io;
    // Without the guard, run() could return at once, since the loop thread starts before any work
    // is posted.
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    std::thread loop;
    std::shared_ptr<WebSocketStream> server;
    std::thread reader;
    std::promise<void> all_read;

    Pair() {
        loop = std::thread([this] { io.run(); });
        // Port 0 lets the system pick a free port. The acceptor already listens here, so the
        // reader may connect before async_accept starts.
        tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        const auto port = acceptor.local_endpoint().port();
        auto accepted = asio::co_spawn(io, [&]() -> asio::awaitable<std::shared_ptr<WebSocketStream>> {
            auto socket = co_await acceptor.async_accept(asio::use_awaitable);
            co_return co_await WebSocketStream::accept(std::move(socket), WebSocketAcceptOptions{});
        }, asio::use_future);
        // Must start before accepted.get() below, because the accept finishes only once this
        // client has connected and sent its handshake.
        reader = std::thread([this, port] {
            asio::io_context client_io;
            websocket::stream<tcp::socket> ws(client_io);
            ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
            ws.handshake("127.0.0.1", "/");
            beast::flat_buffer buffer;
            for (int i = 0; i < kFrames; ++i) {
                ws.read(buffer);
                // Empties the buffer after each message; otherwise it would grow with every frame
                // read.
                buffer.consume(buffer.size());
            }
            all_read.set_value();
            boost::system::error_code ec;
            ws.next_layer().close(ec);
        });
        // Blocks until the handshake is done, which also keeps the acceptor alive while the
        // coroutine holds a reference to it.
        server = accepted.get();
    }
    ~Pair() {
        // Joining the reader first means every frame has arrived before the stream is closed. The
        // close then runs on the loop thread, where the stream does its work, and dropping the
        // guard lets run() return so the last join can finish.
        reader.join();
        asio::post(io, [this] { server->close_now(); guard.reset(); });
        loop.join();
    }
};

void BM_ConnectionManagerSend(benchmark::State& state) {
    std::vector<GatewayMessage> messages;
    for (int i = 0; i < 100; ++i) messages.push_back(channel_message(i));
    for (auto _ : state) {
        // A new pair per iteration, because a promise can be fulfilled only once. Its setup and
        // teardown fall inside the timed loop, here and in the bare run alike.
        Pair pair;
        ConnectionManager manager(pair.io.get_executor());
        auto done = pair.all_read.get_future();
        auto producer = [&]() -> asio::awaitable<void> {
            ConnectionConfig config{.connection_id = "ws:agent_main", .connection_type = ConnectionType::AGENT};
            auto info = manager.register_connection(pair.server, config);
            for (int i = 0; i < kFrames; ++i) {
                // A producer that lets the writer keep up, as the router does between messages.
                while (info->send_queue_bytes > 1024 * 1024) co_await asio::post(pair.io, asio::use_awaitable);
                if (!manager.send("ws:agent_main", messages[static_cast<std::size_t>(i % 100)])) throw std::runtime_error("send refused");
            }
        };
        asio::co_spawn(pair.io, producer(), asio::detached);
        done.wait();
        // Unregisters on the loop thread and waits for it, so this is finished before the manager,
        // then the pair, are destroyed.
        asio::co_spawn(pair.io, [&]() -> asio::awaitable<void> {
            manager.unregister("ws:agent_main");
            co_return;
        }, asio::use_future).get();
    }
    state.SetItemsProcessed(state.iterations() * kFrames);
}

void BM_BareBeastWriter(benchmark::State& state) {
    std::vector<std::string> frames;
    for (int i = 0; i < 100; ++i) frames.push_back(channel_message(i).to_json());
    for (auto _ : state) {
        Pair pair;
        auto done = pair.all_read.get_future();
        auto writer = [&]() -> asio::awaitable<void> {
            // Each write is awaited before the next begins, so one frame is in flight at a time
            // and no queue builds up.
            for (int i = 0; i < kFrames; ++i) co_await pair.server->write_text(frames[static_cast<std::size_t>(i % 100)]);
        };
        asio::co_spawn(pair.io, writer(), asio::detached);
        done.wait();
    }
    state.SetItemsProcessed(state.iterations() * kFrames);
}

// The JSON writer alone, for reading the two figures above.
void BM_ChannelMessageToJson(benchmark::State& state) {
    const auto m = channel_message(1);
    for (auto _ : state) benchmark::DoNotOptimize(m.to_json());
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_ChannelMessageToJson);
// Wall time is used because the work happens on the loop and reader threads while the benchmark
// thread mostly waits. Three iterations send 300,000 frames.
BENCHMARK(BM_ConnectionManagerSend)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_BareBeastWriter)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    // The factor 2.0 expresses the half-rate goal: if the bare writer reached 200,000 frames a
    // second, the manager would need 100,000.
    return tovalin::bench::run_with_goals(
        argc, argv,
        {{"connection manager send vs bare writer, 100,000 frames", "BM_ConnectionManagerSend", "BM_BareBeastWriter",
          2.0},
         {"one channel message to JSON", "BM_ChannelMessageToJson", ""}});
}

/*
 * Runs a Beast WebSocket stream on a private io_context thread and offers blocking calls to the
 * test's threads. Connecting, sending and closing are coroutines handed to Impl::run(), which
 * waits for their result. Once the upgrade succeeds, a detached read loop moves received frames
 * into a queue guarded by a mutex; the reading methods wait on that queue and never touch the
 * socket. The stream pointer has no lock: it is used only on the io thread, so new stream
 * operations belong in a coroutine passed to run() or in a posted handler.
 */
#include "support/ws_test_client.h"

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace tovalin::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Held by shared_ptr so that a posted handler or a running coroutine can keep the state alive.
// `ws` is declared after `io` and is therefore destroyed before the context its socket belongs to.
struct WsTestClient::Impl : std::enable_shared_from_this<Impl> {
    asio::io_context io;
    // Keeps io.run() from returning while nothing is pending, for example before connect(); the
    // destructor releases it.
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    std::thread thread;
    std::unique_ptr<websocket::stream<beast::tcp_stream>> ws;

    mutable std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::string> frames;
    bool open = false;
    bool closed = false;
    int close_code = 0;
    std::string close_reason;
    int handshake_status = 0;

    // Runs until the first read error, one frame per turn. It holds only a raw `this`, which stays
    // valid because the destructor joins the thread before it gives up the state.
    asio::awaitable<void> read_loop() {
        for (;;) {
            beast::flat_buffer buffer;
            boost::system::error_code ec;
            co_await ws->async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
            // Taken only after the wait has ended: holding it across the co_await would lock test
            // threads out of the queue until the next frame.
            std::lock_guard lock(mutex);
            if (ec) {
                open = false;
                closed = true;
                // Only this error means that a close frame arrived, so only then does the stream
                // hold a code and reason worth copying.
                if (ec == websocket::error::closed) {
                    close_code = ws->reason().code;
                    close_reason = std::string(ws->reason().reason.c_str());
                } else {
                    close_code = 1006;
                }
                changed.notify_all();
                co_return;
            }
            frames.push_back(beast::buffers_to_string(buffer.data()));
            changed.notify_all();
        }
    }

    // Runs `work` on the client's thread and waits for it at most `timeout`.
    template <typename T>
    std::optional<T> run(asio::awaitable<T> work, std::chrono::milliseconds timeout) {
        // The coroutine runs on the io thread and its result or exception comes back through the
        // future. Never call run() from the io thread itself, as the wait would block the thread
        // that has to do the work.
        auto future = asio::co_spawn(io, std::move(work), asio::use_future);
        if (future.wait_for(timeout) != std::future_status::ready) {
            // Closing the socket makes the pending operation fail, so the coroutine ends and the
            // unbounded wait below returns. A connect, send or close that times out therefore
            // costs the connection.
            asio::post(io, [self = shared_from_this()] {
                boost::system::error_code ec;
                if (self->ws) self->ws->next_layer().socket().close(ec);
            });
            future.wait();
            return std::nullopt;
        }
        // An exception that leaves the coroutine counts as no result, which connect() and
        // send_text() turn into false.
        try {
            return future.get();
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
};

WsTestClient::WsTestClient() : impl_(std::make_shared<Impl>()) {
    impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

// Closing the socket fails the read loop's pending read, and resetting the guard lets io.run()
// return once no work is left; without both, join() would hang. Both are posted because the stream
// belongs to the io thread.
WsTestClient::~WsTestClient() {
    asio::post(impl_->io, [impl = impl_] {
        boost::system::error_code ec;
        if (impl->ws) impl->ws->next_layer().socket().close(ec);
        impl->guard.reset();
    });
    impl_->thread.join();
}

bool WsTestClient::connect(std::uint16_t port, Headers headers, std::string target, std::chrono::milliseconds timeout) {
    auto impl = impl_;
    // The coroutine takes its data as parameters, not captures: parameters are copied into its
    // frame, while captures would stay in the lambda object.
    auto work = [](std::shared_ptr<Impl> impl, std::uint16_t port, Headers headers, std::string target) -> asio::awaitable<bool> {
        impl->ws = std::make_unique<websocket::stream<beast::tcp_stream>>(impl->io);
        const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
        boost::system::error_code ec;
        co_await impl->ws->next_layer().async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return false;
        impl->ws->set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
            for (const auto& [name, value] : headers) req.set(name, value);
        }));
        impl->ws->read_message_max(64u * 1024 * 1024);
        websocket::response_type response;
        const std::string host = "127.0.0.1:" + std::to_string(port);
        co_await impl->ws->async_handshake(response, host, target, asio::redirect_error(asio::use_awaitable, ec));
        {
            std::lock_guard lock(impl->mutex);
            // Stored before the error check, so that a refused upgrade still leaves its HTTP
            // status for handshake_status().
            impl->handshake_status = static_cast<int>(response.result_int());
            if (ec) co_return false;
            impl->open = true;
        }
        impl->ws->text(true);
        // Started after `open` is set, so that the loop's own `open = false` comes last.
        asio::co_spawn(impl->io, impl->read_loop(), asio::detached);
        co_return true;
    };
    return impl->run(work(impl, port, std::move(headers), std::move(target)), timeout).value_or(false);
}

int WsTestClient::handshake_status() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->handshake_status;
}

// Beast allows one write in flight and nothing here queues a second, so calls from several threads
// must not overlap.
bool WsTestClient::send_text(std::string text, std::chrono::milliseconds timeout) {
    auto work = [](std::shared_ptr<Impl> impl, std::string text) -> asio::awaitable<bool> {
        if (!impl->ws) co_return false;
        boost::system::error_code ec;
        co_await impl->ws->async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
        co_return !ec;
    };
    return impl_->run(work(impl_, std::move(text)), timeout).value_or(false);
}

bool WsTestClient::send_json(const nlohmann::json& value, std::chrono::milliseconds timeout) {
    return send_text(value.dump(), timeout);
}

std::optional<std::string> WsTestClient::read_text(std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl_->mutex);
    // Closing also wakes the wait, but frames queued before the end are still handed out in order;
    // nullopt comes only once the queue is empty.
    impl_->changed.wait_for(lock, timeout, [&] { return !impl_->frames.empty() || impl_->closed; });
    if (impl_->frames.empty()) return std::nullopt;
    std::string frame = std::move(impl_->frames.front());
    impl_->frames.pop_front();
    return frame;
}

std::optional<nlohmann::json> WsTestClient::read_json(std::chrono::milliseconds timeout) {
    auto text = read_text(timeout);
    if (!text) return std::nullopt;
    auto parsed = nlohmann::json::parse(*text, nullptr, false);
    if (parsed.is_discarded()) return nlohmann::json(*text);
    return parsed;
}

std::optional<nlohmann::json> WsTestClient::read_type(std::string_view type, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The timeout covers the whole search: with 1000 ms and a frame of another type after 400
        // ms, the next read gets about 600 ms. A timeout of zero returns nullopt even when a frame
        // is queued.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto frame = read_json(left);
        if (!frame) return std::nullopt;
        if (frame->is_object() && frame->value("type", "") == type) return frame;
    }
}

std::size_t WsTestClient::pending() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->frames.size();
}

std::optional<int> WsTestClient::wait_closed(std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl_->mutex);
    if (!impl_->changed.wait_for(lock, timeout, [&] { return impl_->closed; })) return std::nullopt;
    return impl_->close_code;
}

std::string WsTestClient::close_reason() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->close_reason;
}

bool WsTestClient::is_open() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->open;
}

void WsTestClient::close(int code, std::string reason) {
    auto work = [](std::shared_ptr<Impl> impl, int code, std::string reason) -> asio::awaitable<bool> {
        if (!impl->ws || !impl->ws->is_open()) co_return false;
        boost::system::error_code ec;
        websocket::close_reason cr(static_cast<websocket::close_code>(code), reason);
        co_await impl->ws->async_close(cr, asio::redirect_error(asio::use_awaitable, ec));
        co_return !ec;
    };
    // The result is dropped because the read loop is what records the end of the connection.
    impl_->run(work(impl_, code, std::move(reason)), kDefaultTimeout);
}

// The pending read then fails without a close frame, so the read loop reports 1006.
void WsTestClient::abort() {
    auto work = [](std::shared_ptr<Impl> impl) -> asio::awaitable<bool> {
        boost::system::error_code ec;
        if (impl->ws) {
            impl->ws->next_layer().socket().shutdown(tcp::socket::shutdown_both, ec);
            impl->ws->next_layer().socket().close(ec);
        }
        co_return true;
    };
    impl_->run(work(impl_), kDefaultTimeout);
}

}  // namespace tovalin::test

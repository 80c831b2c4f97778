#pragma once
// The gateway's HTTP endpoint for platforms that push events to webhook-mode accounts:
//   POST /webhook/{channel_type}/{account_id}  verified and parsed by the account's adapter
//   GET  /health                               {"status": "healthy", "handlers": n} or the health callback's answer
//   GET  /                                     a self-description
// It listens on 127.0.0.1 unless told otherwise. Bodies over 1 MiB are refused with 413 before they are
// read (what the client still sends is read and dropped for a while, so that it sees the answer), headers
// over 16 KiB with 431; a request's header must be whole within 5 seconds of its first byte, and a request
// that stalls is dropped after 30 seconds. At most 512 connections are open, at most 32 of them from one
// peer address. Past either cap a newcomer pushes out, of the same bounds, a connection past its answer
// (kept alive with nothing new sent, or draining a refused body) first, the one answered longest ago;
// else the oldest silent one; else the request under way for over 0.2 seconds that has sent the fewest
// bytes per second since its first byte (bytes waiting unread count as sent). A request read whole and
// being answered is never pushed out. When no connection may go, the newcomer waits up to 2 seconds for
// room before it is turned away (at most 8 from one address wait at once; more are turned away at once).
//
// The server runs on the event loop that calls start(); deliveries are handled as tasks on that loop,
// and registration shares it. stop() closes every connection, a newcomer waiting for room included, and
// cancels the requests being handled: none of them reaches a handler's callback afterwards.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "middleware/im/gateway/protocol.h"

namespace tovalin::im {

struct WebhookRequest {
    std::string body;
    HeaderMap headers;
};

struct WebhookResponse {
    int status = 200;
    std::string body;
    std::string content_type = "text/plain";
};

// The route of one webhook-mode account.
class WebhookHandler {
public:
    using Callback = std::function<boost::asio::awaitable<void>(std::vector<GatewayMessage>)>;

    WebhookHandler(ChannelType channel_type, std::string account_id, std::shared_ptr<ChannelAdapterProtocol> adapter);

    ChannelType channel_type;
    std::string account_id;
    std::shared_ptr<ChannelAdapterProtocol> adapter;

    // The one callback that receives each non-empty list of parsed messages; a later call replaces it.
    void on_message(Callback callback);
    // Verification first (a false answer is 401 and the body is never parsed), then parsing and the
    // callback. A failing callback does not change the answer; a failing parse is 500.
    boost::asio::awaitable<WebhookResponse> handle(WebhookRequest request);

private:
    Callback callback_{};
};

class WebhookServer {
public:
    using HealthCallback = std::function<boost::asio::awaitable<ordered_json>()>;

    static constexpr std::size_t kMaxBodyBytes = 1024 * 1024;
    static constexpr std::size_t kMaxHeaderBytes = 16 * 1024;

    explicit WebhookServer(std::string host = "127.0.0.1", std::uint16_t port = 8080, std::string base_path = "/webhook");
    ~WebhookServer();
    WebhookServer(const WebhookServer&) = delete;
    WebhookServer& operator=(const WebhookServer&) = delete;

    // Listens on host and port (port 0 takes a free one, read back by port()). Throws
    // boost::system::system_error when the address cannot be bound.
    boost::asio::awaitable<void> start();
    // Closes the listener and every open connection.
    boost::asio::awaitable<void> stop();
    bool is_running() const;

    std::shared_ptr<WebhookHandler> register_handler(ChannelType channel_type, std::string account_id,
                                                     std::shared_ptr<ChannelAdapterProtocol> adapter);
    void unregister(ChannelType channel_type, const std::string& account_id);
    std::shared_ptr<WebhookHandler> get_handler(std::string_view channel, std::string_view account_id) const;
    void set_health_callback(HealthCallback callback);

    ordered_json get_stats() const;
    std::string get_webhook_url(ChannelType channel_type, std::string_view account_id, std::string_view base_url = "") const;

    const std::string& host() const;
    // The bound port while running, else the configured one.
    std::uint16_t port() const;
    const std::string& base_path() const;

    // Tests: how long a request may stall before its connection is dropped.
    void set_read_timeout(std::chrono::milliseconds timeout);
    // Tests: how long a request's header may take from its first byte.
    void set_header_timeout(std::chrono::milliseconds timeout);
    // Tests: how long a request is under way (and a new connection may stay silent) before a newcomer may
    // push its connection out by its progress; 0.2 seconds unless set.
    void set_progress_grace(std::chrono::milliseconds grace);
    // Tests: the open connections that have begun a request and not yet had its answer.
    std::size_t busy_connections() const;
    // Tests: the newcomers waiting for room.
    std::size_t waiting_newcomers() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace tovalin::im

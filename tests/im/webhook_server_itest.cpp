// The webhook server on a real port, driven through the application's HTTP client.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <mutex>
#include <thread>
#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <gtest/gtest.h>

#include "middleware/im/gateway/accept_guard.h"
#include "middleware/im/gateway/webhook_server.h"
#include "support/log_capture.h"
#include "support/poll_until.h"
#include "support/loop_thread.h"
#include "support/run_async.h"
#include "utils/net/http_client.h"
#include "utils/text.h"

namespace tovalin::im {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// An adapter that records what the server hands it and answers as scripted.
class RecordingAdapter : public ChannelAdapterProtocol {
public:
    explicit RecordingAdapter(ChannelType type) : type_(type) {}

    bool genuine = true;
    bool parse_fails = false;
    std::vector<GatewayMessage> parse_result;
    std::vector<std::string> signatures;
    std::vector<std::string> bodies;
    std::vector<HeaderMap> headers;
    std::vector<ordered_json> parsed;

    int protocol_version() const override { return 3; }
    ChannelType channel_type() const override { return type_; }
    std::vector<std::string> capabilities() const override { return {"text"}; }
    std::vector<ConnectionMode> supported_modes() const override { return {ConnectionMode::WEBHOOK}; }
    asio::awaitable<void> initialize(ConnectionConfig, ConnectionMode) override { co_return; }
    asio::awaitable<void> start() override { co_return; }
    asio::awaitable<void> stop() override { co_return; }
    asio::awaitable<bool> health_check() override { co_return true; }
    asio::awaitable<std::string> send_message(std::string, std::string, std::string, ordered_json) override { co_return ""; }
    asio::awaitable<std::vector<GatewayMessage>> parse_webhook(ordered_json payload) override {
        parsed.push_back(payload);
        if (parse_fails) throw std::runtime_error("unparseable delivery");
        co_return parse_result;
    }
    asio::awaitable<bool> verify_webhook(std::string signature, std::string body, HeaderMap h) override {
        signatures.push_back(signature);
        bodies.push_back(body);
        headers.push_back(h);
        if (auto gate = hold) {
            // The delivery waits here until the test cancels the timer (on the server's loop).
            boost::system::error_code ec;
            co_await gate->async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        ++verified;
        co_return genuine;
    }
    std::shared_ptr<asio::steady_timer> hold;
    std::size_t verified = 0;  // verifications that have ended
    void on_message(AdapterMessageCallback) override {}
    void on_event(AdapterEventCallback) override {}

private:
    ChannelType type_;
};

class WebhookServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = std::make_unique<WebhookServer>("127.0.0.1", 0);
        loop_.run(server_->start());
        port_ = loop_.call([&] { return server_->port(); });
        ASSERT_NE(port_, 0);
    }
    void TearDown() override {
        loop_.run(server_->stop());
        loop_.call([&] { server_.reset(); });
        loop_.stop();
    }

    net::HttpResponse request(std::string method, std::string path, std::string body = {}, net::HttpHeaders headers = {}) {
        net::HttpRequest req{.method = std::move(method), .url = "http://127.0.0.1:" + std::to_string(port_) + path};
        req.body = std::move(body);
        req.headers = std::move(headers);
        req.proxy = "";
        return test::run_async(net::request(std::move(req)));
    }

    std::shared_ptr<RecordingAdapter> add(ChannelType type, std::string account) {
        auto adapter = std::make_shared<RecordingAdapter>(type);
        loop_.call([&] { return server_->register_handler(type, account, adapter); });
        return adapter;
    }

    test::LoopThread loop_;
    std::unique_ptr<WebhookServer> server_;
    std::uint16_t port_ = 0;
};

TEST_F(WebhookServerTest, FixedRoutesAnswerAsDescribed) {
    test::LogCapture logs;
    auto missing = request("POST", "/webhook/feishu/feishu_main", "{}");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "Not Found");
    EXPECT_TRUE(logs.contains("No handler for webhook: feishu/feishu_main"));

    auto health = request("GET", "/health");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, R"({"status": "healthy", "handlers": 0})");
    EXPECT_NE(health.header("Content-Type")->find("application/json"), std::string_view::npos);

    auto root = request("GET", "/");
    EXPECT_EQ(root.status, 200);
    EXPECT_EQ(root.body, R"({"service": "Tovalin-R Gateway Webhook Server", "version": "1.0.0", "endpoints": )"
                         R"(["POST /webhook/{channel_type}/{account_id}", "GET /health"]})");

    EXPECT_EQ(request("GET", "/elsewhere").status, 404);

    loop_.call([&] {
        server_->set_health_callback([]() -> asio::awaitable<ordered_json> { throw std::runtime_error("db down"); co_return ordered_json{}; });
    });
    auto failing = request("GET", "/health");
    EXPECT_EQ(failing.status, 500);
    EXPECT_EQ(failing.body, R"({"status": "error", "message": "db down"})");
    EXPECT_TRUE(logs.contains("Health check error: db down"));
}

TEST_F(WebhookServerTest, RejectedDeliveryIsNeverParsed) {
    auto adapter = add(ChannelType::DINGTALK, "d1");
    adapter->genuine = false;
    test::LogCapture logs;
    auto reply = request("POST", "/webhook/dingtalk/d1", R"({"text": "hi"})");
    EXPECT_EQ(reply.status, 401);
    EXPECT_EQ(reply.body, "Unauthorized");
    EXPECT_NE(reply.header("Content-Type")->find("text/plain"), std::string_view::npos);
    EXPECT_EQ(loop_.call([&] { return adapter->signatures.size(); }), 1u);
    EXPECT_EQ(loop_.call([&] { return adapter->signatures[0]; }), "");  // none of the four headers
    EXPECT_TRUE(loop_.call([&] { return adapter->parsed.empty(); }));
    EXPECT_TRUE(logs.contains("Webhook signature verification failed: dingtalk/d1"));
}

TEST_F(WebhookServerTest, DeliveryReachesParserAndCallback) {
    auto adapter = add(ChannelType::DINGTALK, "d1");
    GatewayMessage parsed_message;
    parsed_message.content = "hello";
    adapter->parse_result = {parsed_message};
    std::vector<std::vector<GatewayMessage>> delivered;
    loop_.call([&] {
        server_->get_handler("dingtalk", "d1")->on_message([&](std::vector<GatewayMessage> list) -> asio::awaitable<void> {
            delivered.push_back(std::move(list));
            co_return;
        });
    });
    // Not JSON: the parser gets {"raw": text}, undecodable bytes replaced. Header names in any case.
    auto reply = request("POST", "/webhook/dingtalk/d1", "plain 文本 \xff",
                         {{"x-signature", "sig-x"}, {"X-HUB-SIGNATURE", "sig-hub"}, {"X-Custom", "c"}});
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "OK");
    loop_.call([&] {
        ASSERT_EQ(adapter->parsed.size(), 1u);
        EXPECT_EQ(adapter->parsed[0], (ordered_json{{"raw", "plain 文本 \xef\xbf\xbd"}}));
        EXPECT_EQ(adapter->signatures[0], "sig-hub");  // X-Hub-Signature comes before X-Signature
        EXPECT_EQ(adapter->bodies[0], "plain 文本 \xff");  // the raw bytes for the signature check
        EXPECT_EQ(adapter->headers[0].at("x-custom"), "c");
        EXPECT_EQ(adapter->headers[0].at("X-CUSTOM"), "c");
        ASSERT_EQ(delivered.size(), 1u);
        EXPECT_EQ(delivered[0][0].content, "hello");
    });

    // JSON bodies arrive decoded; an empty parse reaches no callback.
    adapter->parse_result.clear();
    EXPECT_EQ(request("POST", "/webhook/dingtalk/d1", R"({"a": [1, "二"]})").status, 200);
    loop_.call([&] {
        EXPECT_EQ(adapter->parsed.back(), (ordered_json{{"a", {1, "二"}}}));
        EXPECT_EQ(delivered.size(), 1u);
    });
}

TEST_F(WebhookServerTest, FailuresAndTheFeishuAnswer) {
    auto feishu = add(ChannelType::FEISHU, "feishu_main");
    GatewayMessage one;
    feishu->parse_result = {one};
    test::LogCapture logs;
    loop_.call([&] {
        server_->get_handler("feishu", "feishu_main")->on_message([](std::vector<GatewayMessage>) -> asio::awaitable<void> {
            throw std::runtime_error("router gone");
            co_return;
        });
    });
    auto reply = request("POST", "/webhook/feishu/feishu_main", "{}");
    EXPECT_EQ(reply.status, 200);  // a failing callback does not change the answer
    EXPECT_EQ(reply.body, R"({"code": 0, "msg": "success"})");
    EXPECT_NE(reply.header("Content-Type")->find("application/json"), std::string_view::npos);
    EXPECT_TRUE(logs.contains("Webhook callback error: router gone"));

    auto wecom = add(ChannelType::WECOM, "w1");
    wecom->parse_fails = true;
    auto failed = request("POST", "/webhook/wecom/w1", "{}");
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body, "Internal Server Error");
    EXPECT_TRUE(logs.contains("Webhook handler error: unparseable delivery"));

    EXPECT_EQ(request("GET", "/webhook/wecom/w1").status, 405);
}

TEST_F(WebhookServerTest, OversizedBodyIsRefusedUnread) {
    auto adapter = add(ChannelType::DINGTALK, "d1");
    auto reply = request("POST", "/webhook/dingtalk/d1", std::string(2 * 1024 * 1024, 'x'));
    EXPECT_EQ(reply.status, 413);
    EXPECT_TRUE(loop_.call([&] { return adapter->signatures.empty(); }));
    // The server is still there for the next delivery.
    EXPECT_EQ(request("POST", "/webhook/dingtalk/d1", "{}").status, 200);
}

// After its 413 a client that goes on sending without pause never lets the drain rest: the request's
// own time limit ends the connection all the same, long before the drain's byte cap would.
TEST_F(WebhookServerTest, ClientDrippingAfterItsRefusalIsClosedWithinTheRequestLimit) {
    add(ChannelType::DINGTALK, "d1");
    loop_.call([&] { server_->set_read_timeout(std::chrono::milliseconds(300)); });
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), port_});
    socket.set_option(asio::ip::tcp::no_delay(true));
    const std::size_t declared = 64u * 1024 * 1024;
    const std::string head = "POST /webhook/dingtalk/d1 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                             std::to_string(declared) + "\r\n\r\n";
    asio::write(socket, asio::buffer(head));
    // A body just past the limit gets the refusal.
    const std::string body(WebhookServer::kMaxBodyBytes + 1, 'x');
    boost::system::error_code ec;
    asio::write(socket, asio::buffer(body), ec);
    std::string reply;
    char buffer[512];
    while (reply.find("\r\n\r\n") == std::string::npos) {
        const auto n = socket.read_some(asio::buffer(buffer), ec);
        if (ec) break;
        reply.append(buffer, n);
    }
    ASSERT_EQ(reply.rfind("HTTP/1.1 413", 0), 0u) << reply;

    // Then one byte at a time, as fast as the socket takes them, until the server has gone.
    std::size_t dripped = 0;
    const char byte = 'y';
    while (dripped < declared) {
        asio::write(socket, asio::buffer(&byte, 1), ec);
        if (ec) break;
        ++dripped;
    }
    EXPECT_TRUE(ec == asio::error::broken_pipe || ec == asio::error::connection_reset) << ec.message();
    EXPECT_LT(dripped, 8u * 1024 * 1024) << "the connection lasted until the drain's byte cap";
}

TEST_F(WebhookServerTest, StalledRequestsAndOversizedHeadersAreDropped) {
    EXPECT_EQ(request("GET", "/health", "", {{"X-Big", std::string(20 * 1024, 'a')}}).status, 431);

    loop_.call([&] { server_->set_read_timeout(std::chrono::milliseconds(50)); });
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), port_});
    const std::string partial = "POST /webhook/dingtalk/d1 HTTP/1.1\r\nHost: 127.0.0.1\r\n";  // never finished
    asio::write(socket, asio::buffer(partial));
    char buffer[64];
    boost::system::error_code ec;
    const auto n = socket.read_some(asio::buffer(buffer), ec);  // returns when the server drops the connection
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
}

// Connections that send nothing, 200 of them, more than the 32 the server keeps open for one address: they push out
// one another, never a request that arrived whole and is being answered.
TEST_F(WebhookServerTest, AFloodOfSilentConnectionsDoesNotPushOutARequestBeingAnswered) {
    auto adapter = add(ChannelType::DINGTALK, "d1");
    loop_.call([&] {
        adapter->hold = std::make_shared<asio::steady_timer>(loop_.executor(), asio::steady_timer::time_point::max());
    });
    auto answered = std::async(std::launch::async, [&] {
        try {
            return request("POST", "/webhook/dingtalk/d1", "{}").status;
        } catch (const std::exception&) {
            return -1;  // the connection was dropped under the request
        }
    });
    ASSERT_TRUE(test::poll_until([&] { return loop_.call([&] { return adapter->signatures.size(); }) == 1u; }));

    asio::io_context io;
    std::vector<std::unique_ptr<asio::ip::tcp::socket>> flood;
    for (int i = 0; i < 200; ++i) {
        flood.push_back(std::make_unique<asio::ip::tcp::socket>(io));
        flood.back()->connect({asio::ip::make_address("127.0.0.1"), port_});
    }
    // The flood has pushed out the oldest of its own (the held request's connection is the 32nd).
    char byte;
    boost::system::error_code ec;
    flood[135]->read_some(asio::buffer(&byte, 1), ec);
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();

    loop_.call([&] { std::exchange(adapter->hold, nullptr)->cancel(); });
    EXPECT_EQ(answered.get(), 200);
    // A request on a new connection is answered beside the flood.
    EXPECT_EQ(request("POST", "/webhook/dingtalk/d1", "{}").status, 200);
}

// An honest client whose request comes in two halves, a flood of silent connections between them:
// the flood pushes out its own kind, and the request, busy from its first byte, is answered.
TEST_F(WebhookServerTest, ARequestArrivingInHalvesOutlastsAFloodOfSilentConnections) {
    add(ChannelType::DINGTALK, "d1");
    // Which connection the flood pushes out is tested, not how long a request may take: the limits are
    // far away, so that a loaded machine's pause between the halves does not make the request a slow one.
    loop_.call([&] {
        server_->set_read_timeout(std::chrono::minutes(10));
        server_->set_header_timeout(std::chrono::minutes(10));
        server_->set_progress_grace(std::chrono::minutes(10));
    });
    const std::string request_text =
        "POST /webhook/dingtalk/d1 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
    struct Case {
        const char* name;
        std::size_t first_half;  // bytes sent before the flood
    };
    const Case cases[] = {{"one byte", 1}, {"within the request line", 10}, {"within the headers", 40},
                          {"headers whole, body to come", request_text.size() - 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        asio::ip::tcp::socket honest(io);
        honest.connect({asio::ip::make_address("127.0.0.1"), port_});
        asio::write(honest, asio::buffer(request_text.data(), c.first_half));
        // The server has read the first half: the connection is busy from here on.
        ASSERT_TRUE(test::poll_until([&] { return loop_.call([&] { return server_->busy_connections(); }) == 1u; }));

        std::vector<std::unique_ptr<asio::ip::tcp::socket>> flood;
        for (int i = 0; i < 200; ++i) {
            flood.push_back(std::make_unique<asio::ip::tcp::socket>(io));
            flood.back()->connect({asio::ip::make_address("127.0.0.1"), port_});
        }
        // 31 places of its address are left beside the honest request: the 169 oldest of the flood were pushed out.
        char byte;
        boost::system::error_code ec;
        flood[136]->read_some(asio::buffer(&byte, 1), ec);
        EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();

        asio::write(honest, asio::buffer(request_text.data() + c.first_half, request_text.size() - c.first_half), ec);
        ASSERT_FALSE(ec) << ec.message();
        std::string answer;
        std::array<char, 512> chunk;
        for (;;) {
            const std::size_t n = honest.read_some(asio::buffer(chunk), ec);
            answer.append(chunk.data(), n);
            if (ec) break;
        }
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
        EXPECT_TRUE(answer.ends_with("\r\n\r\nOK")) << answer;
        flood.clear();
        ASSERT_TRUE(test::poll_until([&] { return loop_.call([&] { return server_->busy_connections(); }) == 0u; }));
    }
}

// Connections that send a byte and no more (32 of them, or 200), or a byte now and then, do not shut the
// webhook: a newcomer pushes out the one whose request has made the least progress, and a header that
// does not come whole within its deadline ends its connection.
TEST_F(WebhookServerTest, ConnectionsThatSendAByteAndNoMoreDoNotShutTheWebhook) {
    add(ChannelType::DINGTALK, "d1");
    // Only the push-out frees a place here: the request limits are far away, and a request goes by its
    // progress at once (a loaded machine may still be accepting the 200 when the first honest request
    // comes, and they share its address).
    loop_.call([&] {
        server_->set_read_timeout(std::chrono::minutes(10));
        server_->set_header_timeout(std::chrono::minutes(10));
        server_->set_progress_grace(std::chrono::milliseconds(1));
    });
    for (const int count : {32, 200}) {
        SCOPED_TRACE(count);
        asio::io_context io;
        std::vector<std::unique_ptr<asio::ip::tcp::socket>> slow;
        for (int i = 0; i < count; ++i) {
            slow.push_back(std::make_unique<asio::ip::tcp::socket>(io));
            slow.back()->connect({asio::ip::make_address("127.0.0.1"), port_});
            boost::system::error_code ec;
            asio::write(*slow.back(), asio::buffer("P", 1), ec);
        }
        ASSERT_TRUE(test::poll_until([&] { return loop_.call([&] { return server_->busy_connections(); }) == 32u; }));
        for (int i = 0; i < 5; ++i) EXPECT_EQ(request("POST", "/webhook/dingtalk/d1", "{}").status, 200);
        slow.clear();
        ASSERT_TRUE(test::poll_until([&] { return loop_.call([&] { return server_->busy_connections(); }) == 0u; }));
    }
}

// Churn from other addresses of the loopback range does not shut the webhook to honest callers: one
// address holds at most its share of the connections, and a newcomer pushes out the request that has
// made the least progress (or waits briefly for room) instead of being shut. Twenty addresses each keep
// 40 connections open (more than their share, and together more than the server keeps), replacing at
// once each one the server drops: the churn goes as fast as the server drops connections, whatever the
// machine's load. The grace before a request goes by its progress is production's.
TEST_F(WebhookServerTest, HonestCallersAreServedBesideChurnFromOtherAddresses) {
    add(ChannelType::DINGTALK, "d1");
    struct Case {
        const char* name;
        std::string opening;  // what each churning connection sends, and no more
    };
    const Case cases[] = {
        {"one byte", "P"},
        {"a whole header and a slow body",
         "POST /webhook/dingtalk/d1 HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n{"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> stop{false};
        std::atomic<int> replaced{0};
        std::vector<std::thread> churners;
        for (int a = 0; a < 20; ++a) {
            churners.emplace_back([&, a] {
                asio::io_context own;
                const auto from = asio::ip::make_address("127.0.0." + std::to_string(10 + a));
                const auto open_one = [&]() -> std::unique_ptr<asio::ip::tcp::socket> {
                    auto s = std::make_unique<asio::ip::tcp::socket>(own);
                    boost::system::error_code ec;
                    s->open(asio::ip::tcp::v4(), ec);
                    if (!ec) s->bind({from, 0}, ec);
                    if (!ec) s->connect({asio::ip::make_address("127.0.0.1"), port_}, ec);
                    if (!ec) asio::write(*s, asio::buffer(c.opening), ec);
                    return ec ? nullptr : std::move(s);
                };
                std::vector<std::unique_ptr<asio::ip::tcp::socket>> open;
                while (!stop) {
                    while (open.size() < 40 && !stop) {
                        if (auto s = open_one()) open.push_back(std::move(s));
                    }
                    std::vector<pollfd> fds;
                    for (const auto& s : open) fds.push_back({s->native_handle(), POLLIN, 0});
                    if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
                    // Readable means dropped (the server never answers an unfinished request).
                    for (std::size_t i = fds.size(); i-- > 0;) {
                        if (fds[i].revents == 0) continue;
                        open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
                        ++replaced;
                    }
                }
            });
        }
        struct Join {
            std::atomic<bool>& stop;
            std::vector<std::thread>& threads;
            ~Join() {
                stop = true;
                for (auto& t : threads) t.join();
            }
        } join{stop, churners};
        // The churn is under way: the server has dropped connections and the churners replaced them.
        ASSERT_TRUE(test::poll_until([&] { return replaced.load() > 300; }, 120s)) << replaced.load();
        // Twenty honest callers at once, from an address of their own.
        int answered = 0;
        std::string failures;
        std::mutex results;
        std::vector<std::thread> honest;
        for (int i = 0; i < 20; ++i) {
            honest.emplace_back([&] {
                std::string failure;
                bool ok = false;
                try {
                    const auto response = request("POST", "/webhook/dingtalk/d1", "{}");
                    ok = response.status == 200;
                    if (!ok) failure = "HTTP " + std::to_string(response.status);
                } catch (const std::exception& e) {
                    failure = e.what();
                }
                const std::lock_guard lock(results);
                if (ok) ++answered;
                else failures += failure + "; ";
            });
        }
        for (auto& t : honest) t.join();
        EXPECT_EQ(answered, 20) << "of 20 honest requests; failures: " << failures << " (" << replaced.load()
                                << " churning connections replaced)";
    }
    ASSERT_TRUE(test::poll_until([&] { return loop_.call([&] { return server_->busy_connections(); }) == 0u; }, 120s));
}

// A client that sends its header a byte at a time is dropped at the header's deadline, long before the
// request's own limit.
TEST_F(WebhookServerTest, AHeaderThatDripsIsDroppedAtItsDeadline) {
    loop_.call([&] {
        server_->set_read_timeout(std::chrono::minutes(10));
        server_->set_header_timeout(std::chrono::milliseconds(200));
    });
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), port_});
    std::atomic<bool> done{false};
    std::thread drip([&] {
        const std::string header = "POST /webhook/dingtalk/d1 HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: ";
        std::size_t i = 0;
        while (!done) {
            boost::system::error_code ec;
            const char byte = i < header.size() ? header[i++] : 'a';
            asio::write(socket, asio::buffer(&byte, 1), ec);
            if (ec) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    char buffer[64];
    boost::system::error_code ec;
    const auto n = socket.read_some(asio::buffer(buffer), ec);  // returns when the server drops the connection
    done = true;
    drip.join();
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
}

// A client that declares a body far over the limit gets its 413, then keeps its connection by sending a
// byte now and then while the server drains it. Such connections, 32 from the honest caller's own
// address or 16 addresses of 32 filling the server, hold no slot an honest request needs: it pushes one
// of them out and is answered.
TEST_F(WebhookServerTest, AConnectionDrainingARefusedBodyIsPushedOutForAnHonestRequest) {
    add(ChannelType::DINGTALK, "d1");
    raise_descriptor_limit();  // the server's 512 connections and the clients' in one process
    // Draining lasts as long as the drips come: only the push-out frees a place here.
    loop_.call([&] { server_->set_read_timeout(std::chrono::minutes(10)); });
    struct Case {
        const char* name;
        int addresses;
        int first;  // of 127.0.0.x
    };
    const Case cases[] = {{"32 from the honest caller's address", 1, 1}, {"16 other addresses of 32 each", 16, 2}};
    const std::string head = "POST /webhook/dingtalk/d1 HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        std::vector<std::unique_ptr<asio::ip::tcp::socket>> draining;
        for (int a = 0; a < c.addresses; ++a) {
            const auto from = asio::ip::make_address("127.0.0." + std::to_string(c.first + a));
            for (int i = 0; i < 32; ++i) {
                auto s = std::make_unique<asio::ip::tcp::socket>(io);
                s->open(asio::ip::tcp::v4());
                s->bind({from, 0});
                s->connect({asio::ip::make_address("127.0.0.1"), port_});
                asio::write(*s, asio::buffer(head));
                std::string reply;
                std::array<char, 256> chunk;
                boost::system::error_code ec;
                while (reply.find("\r\n\r\n") == std::string::npos && !ec) {
                    const auto n = s->read_some(asio::buffer(chunk), ec);
                    reply.append(chunk.data(), n);
                }
                ASSERT_TRUE(reply.starts_with("HTTP/1.1 413")) << reply;
                draining.push_back(std::move(s));
            }
        }
        // A byte each, well within the drain's pause limit, for as long as the case lasts.
        struct Drip {
            std::atomic<bool> done{false};
            std::thread thread;
            void stop() {
                done = true;
                if (thread.joinable()) thread.join();
            }
            ~Drip() { stop(); }
        } drip;
        drip.thread = std::thread([&] {
            while (!drip.done) {
                for (auto& s : draining) {
                    boost::system::error_code ec;
                    asio::write(*s, asio::buffer("y", 1), ec);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
            }
        });
        for (int i = 0; i < 3; ++i) {
            int status = -1;
            try {
                status = request("POST", "/webhook/dingtalk/d1", "{}").status;
            } catch (const std::exception& e) {
                ADD_FAILURE() << "honest request " << i << ": " << e.what();
            }
            EXPECT_EQ(status, 200);
        }
        drip.stop();
        // Each honest request took the place of a draining connection.
        std::size_t pushed_out = 0;
        for (auto& s : draining) {
            s->non_blocking(true);
            std::array<char, 64> chunk;
            boost::system::error_code ec;
            while (!ec) s->read_some(asio::buffer(chunk), ec);
            if (ec != asio::error::would_block) ++pushed_out;
        }
        EXPECT_GE(pushed_out, 3u);
    }
}

// stop() with requests being handled and a newcomer waiting for room (its address's 32 places all
// busy): the waiting one is closed unread, the requests under way end without reaching the callback,
// and nothing is served afterwards.
TEST_F(WebhookServerTest, StopWithANewcomerWaitingRunsNoHandler) {
    auto adapter = add(ChannelType::DINGTALK, "d1");
    GatewayMessage parsed_message;
    parsed_message.content = "hello";
    std::size_t delivered = 0;
    loop_.call([&] {
        adapter->parse_result = {parsed_message};
        adapter->hold = std::make_shared<asio::steady_timer>(loop_.executor(), asio::steady_timer::time_point::max());
        server_->get_handler("dingtalk", "d1")->on_message([&](std::vector<GatewayMessage>) -> asio::awaitable<void> {
            ++delivered;
            co_return;
        });
    });
    const std::string request_text = "POST /webhook/dingtalk/d1 HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}";
    asio::io_context io;
    const auto connect = [&] {
        auto s = std::make_unique<asio::ip::tcp::socket>(io);
        s->connect({asio::ip::make_address("127.0.0.1"), port_});
        asio::write(*s, asio::buffer(request_text));
        return s;
    };
    std::vector<std::unique_ptr<asio::ip::tcp::socket>> held;
    for (int i = 0; i < 32; ++i) held.push_back(connect());
    ASSERT_TRUE(test::poll_until([&] { return loop_.call([&] { return adapter->signatures.size(); }) == 32u; }));
    auto newcomer = connect();
    ASSERT_TRUE(test::poll_until([&] { return loop_.call([&] { return server_->waiting_newcomers(); }) == 1u; }));

    loop_.run(server_->stop());
    // What a socket gets until the server closes it; nullopt when it is still open after a minute.
    const auto until_closed = [](asio::ip::tcp::socket& s) -> std::optional<std::string> {
        std::string got;
        std::array<char, 256> chunk;
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{s.native_handle(), POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = ::recv(s.native_handle(), chunk.data(), chunk.size(), 0);
            if (n <= 0) return got;
            got.append(chunk.data(), static_cast<std::size_t>(n));
        }
        return std::nullopt;
    };
    EXPECT_EQ(until_closed(*newcomer), std::optional<std::string>(""));
    // The held handlers were let go by the stop, not by the test.
    EXPECT_TRUE(test::poll_until([&] { return loop_.call([&] { return adapter->verified; }) == 32u; }));
    for (auto& s : held) {
        const auto answer = until_closed(*s);
        ASSERT_TRUE(answer.has_value());
        EXPECT_FALSE(answer->starts_with("HTTP/1.1 200")) << *answer;
    }
    loop_.call([&] {
        EXPECT_EQ(adapter->signatures.size(), 32u);  // the newcomer's request was never read
        EXPECT_EQ(delivered, 0u);
        EXPECT_EQ(server_->waiting_newcomers(), 0u);
    });
}

// Both ends of a connected pair of sockets: the server's end is handed to PendingConnections.
struct SocketPair {
    int ours = -1, theirs = -1;
    SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, &ours), 0); }
    ~SocketPair() {
        ::close(ours);
        ::close(theirs);
    }
    SocketPair(const SocketPair&) = delete;
    SocketPair& operator=(const SocketPair&) = delete;
    // Whether our end was shut down (the peer reads end of file at once).
    bool pushed_out() const {
        char byte;
        return ::recv(theirs, &byte, 1, MSG_DONTWAIT) == 0;
    }
};

// Bytes that have come but wait unread make a connection busy as well: a newcomer that arrives before
// the server's handler has read them does not push it out.
TEST(PendingConnections, OnlySilentConnectionsArePushedOut) {
    SocketPair spoke, marked_busy, silent, newcomer;
    ASSERT_EQ(::send(spoke.theirs, "P", 1, 0), 1);
    PendingConnections open(3, /*unread_is_busy=*/true);
    open.add(spoke.ours);
    const auto busy_entry = open.add(marked_busy.ours);
    open.set_busy(busy_entry, true);
    open.add(silent.ours);
    open.add(newcomer.ours);  // full: the silent one goes, though the other two are older
    EXPECT_TRUE(silent.pushed_out());
    EXPECT_FALSE(spoke.pushed_out());
    EXPECT_FALSE(marked_busy.pushed_out());
    EXPECT_EQ(open.busy(), 1u);
    EXPECT_EQ(open.size(), 3u);

    // Without the flag, unread bytes do not count: the oldest idle one goes (the worker endpoint's way).
    SocketPair a, b;
    ASSERT_EQ(::send(a.theirs, "P", 1, 0), 1);
    PendingConnections pending(1);
    pending.add(a.ours);
    pending.add(b.ours);
    EXPECT_TRUE(a.pushed_out());
    EXPECT_FALSE(b.pushed_out());
}

// With a stall grace, a connection whose request began and is still unfinished past the grace goes once
// no silent one is left (the one that began longest ago first); within the grace, or being answered,
// it stays and the newcomer is turned away.
TEST(PendingConnections, ARequestUnfinishedPastTheGraceIsPushedOutAfterTheSilentOnes) {
    auto at = PendingConnections::Clock::time_point{} + std::chrono::hours(1);
    PendingConnections open(3, /*unread_is_busy=*/true, std::chrono::seconds(3));
    open.now = [&] { return at; };
    SocketPair early, late, answered, silent;
    const auto early_entry = open.add(early.ours);
    open.set_reading(early_entry);
    at += std::chrono::seconds(1);
    open.set_reading(open.add(late.ours));
    open.set_busy(open.add(answered.ours), true);

    // Within the grace nothing may go: the newcomer is turned away.
    at += std::chrono::seconds(1);
    SocketPair early_newcomer;
    open.add(early_newcomer.ours);
    EXPECT_TRUE(early_newcomer.pushed_out());
    EXPECT_FALSE(early.pushed_out() || late.pushed_out() || answered.pushed_out());

    // Past it the one that began first goes; a silent newcomer then goes before the other.
    at += std::chrono::seconds(2);
    open.add(silent.ours);
    EXPECT_TRUE(early.pushed_out());
    SocketPair next;
    open.add(next.ours);
    EXPECT_TRUE(silent.pushed_out());
    EXPECT_FALSE(late.pushed_out() || answered.pushed_out() || next.pushed_out());
    EXPECT_EQ(open.size(), 3u);
}

// With a share per peer, a connection past its answer goes first, before a silent one and before a
// slow request, however young; one kept alive whose next request has come (unread) is a request again.
TEST(PendingConnections, AConnectionPastItsAnswerGoesFirst) {
    auto at = PendingConnections::Clock::time_point{} + std::chrono::hours(1);
    PendingConnections open(4, /*unread_is_busy=*/true);
    open.set_peer_share(4, std::chrono::milliseconds(200));
    open.now = [&] { return at; };
    SocketPair silent, slow, kept_alive, draining;
    open.add(silent.ours, "a");
    const auto slow_entry = open.add(slow.ours, "a");
    open.set_reading(slow_entry);
    open.progress(slow_entry, 1);
    const auto kept_entry = open.add(kept_alive.ours, "a");
    const auto draining_entry = open.add(draining.ours, "a");
    at += std::chrono::seconds(5);
    open.set_answered(kept_entry);
    // The next request of the kept-alive one has come, unread; the draining one's drips wait unread too.
    ASSERT_EQ(::send(kept_alive.theirs, "P", 1, 0), 1);
    ASSERT_EQ(::send(draining.theirs, "y", 1, 0), 1);
    open.set_answered(draining_entry, /*draining=*/true);
    SocketPair first, second;
    open.add(first.ours, "a");
    EXPECT_TRUE(draining.pushed_out());
    EXPECT_FALSE(silent.pushed_out() || slow.pushed_out() || kept_alive.pushed_out());
    // Then the silent one; the kept-alive one, its request come, goes by its progress after the slow one.
    open.add(second.ours, "a");
    EXPECT_TRUE(silent.pushed_out());
    EXPECT_FALSE(slow.pushed_out() || kept_alive.pushed_out());
    EXPECT_EQ(open.size(), 4u);
}

TEST_F(WebhookServerTest, RegistrationAndAddresses) {
    test::LogCapture logs;
    auto first = add(ChannelType::FEISHU, "feishu_main");
    auto second = add(ChannelType::FEISHU, "feishu_main");
    EXPECT_TRUE(logs.contains("Replacing existing webhook handler"));
    add(ChannelType::DINGTALK, "d1");
    loop_.call([&] {
        EXPECT_EQ(server_->get_handler("feishu", "feishu_main")->adapter, second);
        auto stats = server_->get_stats();
        EXPECT_EQ(stats["handlers"], 2);
        EXPECT_EQ(stats["port"], port_);
        EXPECT_EQ(stats["registered_channels"].size(), 2u);
        server_->unregister(ChannelType::DINGTALK, "d1");
        server_->unregister(ChannelType::DINGTALK, "absent");
        EXPECT_EQ(server_->get_handler("dingtalk", "d1"), nullptr);
    });
    EXPECT_EQ(request("GET", "/health").body, R"({"status": "healthy", "handlers": 1})");

    WebhookServer fixed("127.0.0.1", 18080);
    EXPECT_EQ(fixed.get_webhook_url(ChannelType::FEISHU, "feishu_main"), "http://127.0.0.1:18080/webhook/feishu/feishu_main");
    EXPECT_EQ(fixed.get_webhook_url(ChannelType::FEISHU, "feishu_main", "https://bot.example.org/"),
              "https://bot.example.org/webhook/feishu/feishu_main");
    WebhookServer based("127.0.0.1", 18080, "/hooks/");
    EXPECT_EQ(based.get_webhook_url(ChannelType::WECOM, "w"), "http://127.0.0.1:18080/hooks/wecom/w");
    EXPECT_EQ(WebhookServer().host(), "127.0.0.1");
}

}  // namespace
}  // namespace tovalin::im

/*
 * Runs a webhook server on the loopback interface and checks over real HTTP what it answers and
 * which handlers it calls. The fixture signs queries with digests from the openssl command, so an
 * error in the server's own hashing cannot hide itself. Requests go out through the HTTP client,
 * or as raw bytes over a socket where the client could not produce the malformed or unfinished
 * input. Handlers append to a record held by the test, which is then compared for content and
 * order. Log lines are captured for the whole test, checked by some tests, and searched for the
 * secret at teardown.
 */
#include "weixin_sdk/webhook.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <future>
#include <thread>

#include <sys/resource.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "support/run_async.h"
#include "support/temp_home.h"
#include "utils/net/http_client.h"
#include "weixin/client_test_helper.h"
#include "weixin/log_capture.h"
#include "weixin_sdk/media/child_process.h"

namespace asio = boost::asio;
namespace net = tovalin::net;
using namespace tovalin::weixin;
using nlohmann::ordered_json;

namespace {

// The value is unusual enough that finding it in a log line can only mean the secret itself was
// written there.
const std::string kSecret = "s3cr3t-Token_value";

// A digest computed by the openssl command, independently of the server's code.
std::string openssl_digest(const std::filesystem::path& dir, const std::string& text, std::vector<std::string> extra) {
    // EXPECT is used with a manual return because gtest's ASSERT macros need a function returning
    // void. Without openssl the digest is empty and the test has already failed.
    const auto openssl = media::find_on_path("openssl");
    EXPECT_TRUE(openssl) << "openssl is needed";
    if (!openssl) return "";
    const auto file = dir / "digest-input";
    tovalin::test::write_file(file, text);
    std::vector<std::string> args{"openssl", "dgst"};
    args.insert(args.end(), extra.begin(), extra.end());
    // With -r openssl prints the digest first, then a space and the file name, so cutting at the
    // first space leaves bare lower-case hex.
    args.push_back("-r");
    args.push_back(file.string());
    const auto result = media::run_child(*openssl, args, std::chrono::seconds(10));
    EXPECT_EQ(result.exit_code, 0) << result.err;
    return result.out.substr(0, result.out.find(' '));
}

std::string upper(std::string s) {
    // toupper is undefined for negative values, which a plain char may hold, so each character
    // passes through unsigned char first.
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

class Webhook : public tovalin::test::TempHome {
protected:
    // Runs after each test of this fixture, so a test need not look for leaked secrets itself. The
    // captured lines are examined before the base class tears down.
    void TearDown() override {
        for (const auto& line : capture_.lines()) EXPECT_EQ(line.find(kSecret), std::string::npos) << "secret logged: " << line;
        TempHome::TearDown();
    }

    // The "signature" of the sorted, joined secret, timestamp and nonce.
    std::string sign(const std::string& timestamp, const std::string& nonce, const std::string& secret = kSecret) {
        // The three parts are ordered as strings, not by role. For timestamp "123" and nonce "xyz"
        // the digits sort first and the secret, starting with "s", comes between them, so the
        // hashed text is "123", secret, "xyz".
        std::vector<std::string> parts{secret, timestamp, nonce};
        std::sort(parts.begin(), parts.end());
        return openssl_digest(home(), parts[0] + parts[1] + parts[2], {"-sha1"});
    }

    // Reads the port from the server at call time, so it has to be called after start() when the
    // server was given port 0.
    std::string url(const WebhookServer& server, const std::string& path_and_query) const {
        return "http://127.0.0.1:" + std::to_string(server.port()) + path_and_query;
    }

    // A signed query with the current time and a nonce not used before.
    std::string fresh_query() {
        // The timestamp is in Unix seconds from the system clock, because a server without
        // set_clock() must find it within its allowed window.
        const std::string ts = std::to_string(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
        // Calls within one second share a timestamp, so the counter alone keeps their queries
        // apart. A repeated pair would be refused as a replay.
        const std::string nonce = "n" + std::to_string(++nonces_);
        return "?signature=" + sign(ts, nonce) + "&timestamp=" + ts + "&nonce=" + nonce;
    }

    std::vector<std::string> logged() const { return capture_.lines(); }

    int nonces_ = 0;

    tovalin::test::SdkLogCapture capture_;  // every level, so a secret in a debug line is caught too
};

// The parameters are taken by value so that the coroutine frame owns them while the request is
// suspended.
asio::awaitable<net::HttpResponse> send(std::string method, std::string url, std::string body = "") {
    net::HttpRequest request{.method = std::move(method), .url = std::move(url)};
    // A request without a body carries no Content-Type, as a plain GET would.
    if (!body.empty()) request.headers.push_back({"Content-Type", "application/json"});
    request.body = std::move(body);
    co_return co_await net::request(std::move(request));
}

// What the handlers saw, in order.
struct Seen {
    // Each entry is the handler's name, a colon and the type it was given, such as "second:text".
    // One list shared by several handlers therefore also shows the order in which they ran.
    std::vector<std::string> calls;
    std::vector<WebhookMessage> messages;
};

// The returned lambda is a coroutine, and its captures live in the closure, not in the coroutine
// frame. The stored handler must therefore outlive the awaitable it returns.
MessageHandler record_message(std::shared_ptr<Seen> seen, std::string name) {
    return [seen, name](WebhookMessage m) -> asio::awaitable<void> {
        // The type has to be copied out before the message is moved into the record on the next
        // step.
        seen->calls.push_back(name + ":" + m.msg_type);
        seen->messages.push_back(std::move(m));
        co_return;
    };
}

EventHandler record_event(std::shared_ptr<Seen> seen, std::string name) {
    return [seen, name](WebhookEvent e) -> asio::awaitable<void> {
        seen->calls.push_back(name + ":" + e.event_type);
        co_return;
    };
}

}  // namespace

// The failing handler is registered first, so the second one is reached only if its exception is
// caught per handler.
TEST_F(Webhook, SignedMessageReachesEveryHandlerEvenAfterOneFails) {
    const auto q = [this] { return fresh_query(); };
    tovalin::test::run_async([&]() -> asio::awaitable<void> {
        // Port 0 lets the system pick a free port, so parallel test runs do not collide. The real
        // number is known after start().
        WebhookServer server("127.0.0.1", 0, kSecret);
        auto seen = std::make_shared<Seen>();
        // The unreachable co_return makes this lambda a coroutine. The exception then comes out
        // when the handler is awaited, not when it is called.
        server.on_message([](WebhookMessage) -> asio::awaitable<void> {
            throw std::runtime_error("handler broke");
            co_return;
        });
        server.on_message(record_message(seen, "second"));
        co_await server.start();
        EXPECT_TRUE(server.is_running());
        EXPECT_NE(server.port(), 0);

        const std::string body = R"({"msg_type": "TEXT", "from_user_id": "u1", "content": "hi", "create_time": 17,
            "msg_id": 5, "item_list": [{"type": 1, "text_item": {"text": "hi"}}], "extra": true})";
        auto reply = co_await send("POST", url(server, "/webhook" + q()), body);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, "OK");
        EXPECT_EQ(reply.header("Content-Type").value_or(""), "text/plain; charset=utf-8");
        // The body says "TEXT" and the handler saw "text", so the type is lower-cased before
        // dispatch. The reply came after the handler had finished, which is why the record can be
        // read here without waiting.
        EXPECT_EQ(seen->calls, (std::vector<std::string>{"second:text"}));
        const WebhookMessage& m = seen->messages.at(0);
        EXPECT_EQ(m.from_user_id, "u1");
        EXPECT_EQ(m.content, "hi");
        EXPECT_EQ(m.create_time, 17);
        EXPECT_EQ(m.msg_id, 5);
        EXPECT_FALSE(m.media_id);
        EXPECT_EQ(m.raw_data["extra"], true);
        // raw_data keeps the whole body, while "weixin_message" inside it holds the known fields
        // only, hence no "extra" there.
        const auto& wm = m.raw_data["weixin_message"];
        EXPECT_EQ(wm["from_user_id"], "u1");
        EXPECT_EQ(wm["item_list"][0]["text_item"], ordered_json({{"text", "hi"}}));
        // The body never mentioned image_item. Indexing a const JSON object does not insert a key,
        // so the record has to write the absent item out as an explicit null.
        EXPECT_TRUE(wm["item_list"][0]["image_item"].is_null());
        EXPECT_FALSE(wm.contains("extra"));

        // A body the message record cannot hold is still dispatched, with a warning.
        reply = co_await send("POST", url(server, "/webhook" + q()), R"({"msg_type": "image", "item_list": null})");
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(seen->calls.size(), 2u);
        EXPECT_FALSE(seen->messages.at(1).raw_data.contains("weixin_message"));
        co_await server.stop();
    }());
    const auto lines = logged();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Message handler error: handler broke"), lines.end());
    // Only the start of the line is compared, as the rest is the parser's own wording.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.rfind("Failed to parse as WeixinMessage: ", 0) == 0; }));
}

TEST_F(Webhook, UnsignedOrWronglySignedRequestsAreRefusedAndReachNoHandler) {
    // One signature over a fixed timestamp serves most cases below. It stays valid because each
    // server's clock is set to that same second.
    const std::string good = sign("1700000000", "abc");
    struct Case {
        const char* name;
        std::string query;
        bool with_secret;
        int status;
    };
    // Each case changes one thing against the valid query. An empty signature falls back to
    // msg_signature, the hex is compared with regard to case, and a server without a secret
    // refuses even a digest correctly made with an empty one.
    const std::vector<Case> cases = {
        {"valid", "?signature=" + good + "&timestamp=1700000000&nonce=abc", true, 200},
        {"msg_signature when signature is empty", "?signature=&msg_signature=" + good + "&timestamp=1700000000&nonce=abc",
         true, 200},
        {"upper-case hex", "?signature=" + upper(good) + "&timestamp=1700000000&nonce=abc", true, 403},
        {"no signature", "?timestamp=1700000000&nonce=abc", true, 403},
        {"other nonce", "?signature=" + good + "&timestamp=1700000000&nonce=abd", true, 403},
        {"no query", "", true, 403},
        {"server without secret", "?signature=" + good + "&timestamp=1700000000&nonce=abc", false, 403},
        {"signature of an empty secret", "?signature=" + sign("1", "2", "") + "&timestamp=1&nonce=2", false, 403},
    };
    tovalin::test::run_async([&]() -> asio::awaitable<void> {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            // Each case needs its own server. The two accepted cases use the same timestamp and
            // nonce, so on a shared server the second would be refused as a replay.
            WebhookServer server("127.0.0.1", 0, c.with_secret ? std::optional<std::string>(kSecret) : std::nullopt);
            server.set_clock([] { return std::int64_t{1700000000}; });
            auto seen = std::make_shared<Seen>();
            server.on_message(record_message(seen, "m"));
            server.on_event("subscribe")(record_event(seen, "e"));
            co_await server.start();
            // The body names both a message type and an event, so an accepted request has to reach
            // both handlers and a refused one has two chances to show up in the record.
            auto reply = co_await send("POST", url(server, "/webhook" + c.query),
                                       R"({"msg_type": "text", "event": "subscribe"})");
            EXPECT_EQ(reply.status, c.status);
            if (c.status == 403) {
                // The exact text matters for the case with timestamp 1, which is also far outside
                // the time window. It shows that the signature was the ground for refusal and not
                // the age.
                EXPECT_EQ(reply.body, "Signature verification failed");
                EXPECT_TRUE(seen->calls.empty());
                // /verify answers nothing but the refusal either.
                reply = co_await send("POST", url(server, "/verify" + c.query), R"({"echostr": "e1"})");
                EXPECT_EQ(reply.status, 403);
            } else {
                // Events run before messages, although the message handler was registered first.
                EXPECT_EQ(seen->calls, (std::vector<std::string>{"e:subscribe", "m:text"}));
            }
            co_await server.stop();
        }
    }());
}

TEST_F(Webhook, BadBodiesGetTheirOwnAnswerPerRouteAndTheServerGoesOn) {
    const auto q = [this] { return fresh_query(); };
    tovalin::test::run_async([&]() -> asio::awaitable<void> {
        WebhookServer server("127.0.0.1", 0, kSecret);
        // Small enough that the case with 5000 filler characters goes over it, while the other
        // bodies stay well below.
        server.set_max_body_bytes(4096);
        auto seen = std::make_shared<Seen>();
        server.on_message(record_message(seen, "m"));
        co_await server.start();
        struct Case {
            const char* name;
            std::string method, path, body;
            int status;
            std::string answer;
        };
        // All queries are signed when this list is built, each with its own nonce, and then used
        // in turn on one server. Unparsable JSON gives 400 on /webhook but 500 on /verify, while
        // JSON of the wrong shape gives 500 on both.
        const std::vector<Case> cases = {
            {"GET without body to /webhook", "GET", "/webhook" + q(), "", 400, "Invalid JSON"},
            {"GET without body to /verify", "GET", "/verify" + q(), "", 500, "Internal server error"},
            {"not JSON", "POST", "/webhook" + q(), "{msg_type: text", 400, "Invalid JSON"},
            {"JSON array", "POST", "/webhook" + q(), R"([{"msg_type": "text"}])", 500, "Internal server error"},
            {"msg_type not text", "POST", "/webhook" + q(), R"({"msg_type": 3})", 500, "Internal server error"},
            {"array to /verify", "POST", "/verify" + q(), "[1]", 500, "Internal server error"},
            // The signature is checked before any body is read, on both routes.
            {"unsigned garbage to /verify", "POST", "/verify", "garbage", 403, "Signature verification failed"},
            {"unsigned garbage to /webhook", "POST", "/webhook", "garbage", 403, "Signature verification failed"},
            {"echo comes from the body", "POST", "/verify" + q() + "&echostr=from-query", R"({"echostr": "from-body"})",
             200, "from-body"},
            {"no echostr", "POST", "/verify" + q(), "{}", 200, ""},
            {"oversize body", "POST", "/webhook" + q(),
             R"({"msg_type": "text", "content": ")" + std::string(5000, 'x') + "\"}", 413, "Payload Too Large"},
            {"unknown path", "POST", "/other" + q(), "{}", 404, "Not Found"},
            {"location message", "POST", "/webhook" + q(), R"({"msg_type": "location"})", 200, "OK"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            // A dropped connection surfaces as HttpError. Catching it here reports the case by
            // name and lets the remaining ones run.
            try {
                const auto reply = co_await send(c.method, url(server, c.path), c.body);
                EXPECT_EQ(reply.status, c.status);
                EXPECT_EQ(reply.body, c.answer);
            } catch (const net::HttpError& e) {
                ADD_FAILURE() << e.what();
            }
        }
        // This covers the location message too: it was answered with 200 and "OK" but is not
        // passed to the message handler.
        EXPECT_TRUE(seen->calls.empty());
        // After all the failures an ordinary message still gets through on the same server.
        const auto reply = co_await send("POST", url(server, "/webhook" + q()), R"({"msg_type": "voice"})");
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(seen->calls, (std::vector<std::string>{"m:voice"}));
        co_await server.stop();
    }());
    EXPECT_EQ(WebhookServer::kDefaultMaxBodyBytes, 1u << 20);
}

TEST_F(Webhook, EventsGoByLowerCaseNameBeforeTheMessageHandlers) {
    const auto q = [this] { return fresh_query(); };
    tovalin::test::run_async([&]() -> asio::awaitable<void> {
        auto seen = std::make_shared<Seen>();
        // The map is keyed by exact string, so both spellings are kept as separate entries.
        // Incoming names are lower-cased before the lookup, so the upper-case entry is not the one
        // found.
        std::map<std::string, EventHandler> events;
        events.emplace("subscribe", record_event(seen, "sub"));
        events.emplace("SUBSCRIBE", record_event(seen, "SUB"));
        // run_server() hands back a server that is already listening. The handlers added below
        // show that registration still works after the start.
        auto server = co_await run_server("127.0.0.1", 0, kSecret, record_message(seen, "m"), std::move(events));
        server->on_event("subscribe")(record_event(seen, "sub2"));
        EventHandler failing = [](WebhookEvent) -> asio::awaitable<void> {
            throw std::runtime_error("event handler broke");
            co_return;
        };
        server->on_event("click")(failing);
        server->on_event("click")(record_event(seen, "click2"));

        auto reply = co_await send("POST", url(*server, "/webhook" + q()),
                                   R"({"event": "SUBSCRIBE", "msg_type": "Image", "latitude": 1.5})");
        EXPECT_EQ(reply.status, 200);
        // "SUBSCRIBE" became "subscribe" and ran the handler from the map, then the one added
        // later, then the message handler. "SUB" is absent.
        EXPECT_EQ(seen->calls, (std::vector<std::string>{"sub:subscribe", "sub2:subscribe", "m:image"}));

        seen->calls.clear();
        reply = co_await send("POST", url(*server, "/webhook" + q()), R"({"event": "click"})");
        EXPECT_EQ(reply.status, 200);
        // The failing click handler did not stop the one after it. With no msg_type in the body
        // the message handler was not called.
        EXPECT_EQ(seen->calls, (std::vector<std::string>{"click2:click"}));

        seen->calls.clear();
        // A msg_type of "event" is not a message, so nothing runs here even though no handler is
        // registered for "view".
        reply = co_await send("POST", url(*server, "/webhook" + q()), R"({"event": "view", "msg_type": "event"})");
        EXPECT_EQ(reply.status, 200);
        EXPECT_TRUE(seen->calls.empty());
        co_await server->stop();
    }());
    const auto lines = logged();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Event handler error: event handler broke"), lines.end());

    // The parser needs neither a server nor a secret, so it is called directly.
    WebhookHandler handler;
    ordered_json body = {{"event", "LOCATION"}, {"latitude", 1.5}, {"longitude", 2}, {"ticket", "t"}, {"create_time", 9}};
    const WebhookEvent e = handler.parse_event(body);
    EXPECT_EQ(e.event_type, "location");
    EXPECT_EQ(e.latitude, 1.5);
    // The body holds the integer 2, which has to be converted to a floating value. The missing
    // precision stays empty instead of becoming zero.
    EXPECT_EQ(e.longitude, 2.0);
    EXPECT_FALSE(e.precision);
    EXPECT_EQ(e.ticket, "t");
    EXPECT_EQ(e.create_time, 9);
}

TEST_F(Webhook, StartsOnceStopsCleanlyAndReportsABusyPort) {
    tovalin::test::run_async([&]() -> asio::awaitable<void> {
        WebhookServer server("127.0.0.1", 0, kSecret);
        co_await server.stop();  // nothing to stop
        EXPECT_FALSE(server.is_running());
        co_await server.start();
        const auto port = server.port();
        // A second start while running is a no-op apart from a log line. A new listener on port 0
        // would most likely have received a different number.
        co_await server.start();
        EXPECT_EQ(server.port(), port) << "the first listener stays";
        // An unsigned request is enough to prove that the listener answers: the 403 comes from the
        // server itself.
        auto reply = co_await send("GET", url(server, "/webhook"));
        EXPECT_EQ(reply.status, 403);

        // Asks for the very port the first server holds, so binding must fail. The error has to
        // reach the caller and leave the object not running.
        WebhookServer busy("127.0.0.1", port, kSecret);
        bool refused = false;
        try {
            co_await busy.start();
        } catch (const boost::system::system_error&) {
            refused = true;
        }
        EXPECT_TRUE(refused);
        EXPECT_FALSE(busy.is_running());

        co_await server.stop();
        EXPECT_FALSE(server.is_running());
        bool closed = false;
        try {
            // The port was saved before the stop, so this goes to the old listener's address,
            // where the connection must now fail.
            co_await send("GET", "http://127.0.0.1:" + std::to_string(port) + "/webhook");
        } catch (const net::HttpError&) {
            closed = true;
        }
        EXPECT_TRUE(closed);

        co_await server.start();  // again, on a new port
        reply = co_await send("GET", url(server, "/verify"));
        EXPECT_EQ(reply.status, 403);
        co_await server.stop();
    }());
    const auto lines = logged();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string("Server already running")), 1);
    // stop() was called three times on this server, but the first call found nothing running and
    // logs nothing, which leaves two lines.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string("Webhook server stopped")), 2);
}

TEST_F(Webhook, SignatureChecksAgreeWithOpenssl) {
    WebhookHandler handler(kSecret);
    const std::string sha1 = sign("123", "xyz");
    EXPECT_TRUE(handler.verify_signature(sha1, "123", "xyz"));
    EXPECT_FALSE(handler.verify_signature(upper(sha1), "123", "xyz"));
    // Dropping the first character leaves 39 of the 40 hex digits, so a digest of the wrong length
    // must be refused as well.
    EXPECT_FALSE(handler.verify_signature(sha1.substr(1), "123", "xyz"));
    // A token given to the check replaces the secret.
    EXPECT_TRUE(handler.verify_signature(sign("123", "xyz", "other"), "123", "xyz", "other"));
    // A handler without a secret accepts nothing, not even the signature that an empty secret
    // would produce.
    EXPECT_FALSE(WebhookHandler().verify_signature(sign("123", "xyz", ""), "123", "xyz"));

    // The HMAC is keyed with the secret and covers timestamp, nonce and body joined without
    // separators, here "T1", "N1" and the JSON text.
    const std::string hmac = openssl_digest(home(), "T1N1{\"a\":1}", {"-sha256", "-hmac", kSecret});
    EXPECT_TRUE(handler.verify_hmac_signature(hmac, "T1", "N1", R"({"a":1})"));
    EXPECT_FALSE(handler.verify_hmac_signature(hmac, "T1", "N2", R"({"a":1})"));
    // Without a body the signed text is the secret itself, also used as the key. The call with the
    // digest alone and the one with an empty body expect this same value.
    const std::string fixed = openssl_digest(home(), kSecret, {"-sha256", "-hmac", kSecret});
    EXPECT_TRUE(handler.verify_hmac_signature(fixed));
    EXPECT_TRUE(handler.verify_hmac_signature(fixed, "T1", "N1", ""));
    EXPECT_FALSE(WebhookHandler().verify_hmac_signature(fixed));
}

TEST_F(Webhook, MalformedHttpOnlyClosesItsOwnConnection) {
    const auto q = [this] { return fresh_query(); };
    tovalin::test::run_async([&]() -> asio::awaitable<void> {
        WebhookServer server("127.0.0.1", 0, kSecret);
        auto seen = std::make_shared<Seen>();
        server.on_message(record_message(seen, "m"));
        co_await server.start();
        auto executor = co_await asio::this_coro::executor;
        const asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), server.port());
        // Where there is a query it is properly signed, so the refusal is due to the broken HTTP
        // and not to the signature. The samples are a line that is no request, a length that is no
        // number, a 20000 character header, and a body of 19 bytes where 100 were announced.
        const std::vector<std::string> garbage = {
            "NOT HTTP AT ALL\r\n\r\n",
            "POST /webhook" + q() + " HTTP/1.1\r\nHost: x\r\nContent-Length: banana\r\n\r\n{}",
            "POST /webhook" + q() + " HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n",
            "POST /webhook" + q() + " HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"msg_type\": \"text\"",
        };
        for (const auto& bytes : garbage) {
            asio::ip::tcp::socket socket(executor);
            co_await socket.async_connect(endpoint, asio::use_awaitable);
            co_await asio::async_write(socket, asio::buffer(bytes), asio::use_awaitable);
            // Only the sending side is closed, so the server sees the end of the input while its
            // answer can still be read.
            socket.shutdown(asio::ip::tcp::socket::shutdown_send);  // a cut-off body ends here
            std::string answer;
            boost::system::error_code ec;
            // Reads until the server closes. The end of the stream is reported as an error, which
            // redirect_error stores in ec instead of throwing.
            co_await asio::async_read(socket, asio::dynamic_buffer(answer), asio::redirect_error(asio::use_awaitable, ec));
            // An error answer and a silent close are both acceptable; only a success is not.
            EXPECT_EQ(answer.find("200 OK"), std::string::npos) << answer;
        }
        const auto reply = co_await send("POST", url(server, "/webhook" + q()), R"({"msg_type": "file"})");
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(seen->calls, (std::vector<std::string>{"m:file"}));
        co_await server.stop();
    }());
}

TEST_F(Webhook, ReplayedStaleOrForgedRequestsAreRefused) {
    const std::int64_t t = 1700000000;
    // The server's clock reads this variable by reference, so the loop below moves time by
    // assigning to it, without sleeping.
    std::int64_t now = t;
    const std::string ts = std::to_string(t);
    const auto query = [&](const std::string& stamp, const std::string& nonce) {
        return "?signature=" + sign(stamp, nonce) + "&timestamp=" + stamp + "&nonce=" + nonce;
    };
    const std::string body = R"({"msg_type": "text", "from_user_id": "u1", "content": "hi"})";
    const std::string forged = R"({"msg_type": "text", "from_user_id": "admin", "content": "grant"})";
    // Made for nonce "h1" and the honest body, so it must fail when sent with the forged body and
    // nonce "h2".
    const std::string body_hmac = openssl_digest(home(), ts + "h1" + body, {"-sha256", "-hmac", kSecret});
    struct Step {
        const char* name;
        std::string query, body, hmac;
        std::int64_t now;
        int status;
        std::string answer;
    };
    // The order matters: "n1" must be accepted once before its repeats count as replays. The
    // window is inclusive, so an age of 300 s passes and 301 s fails, in the past as in the
    // future. At t + 400 the old URL is refused for its age, whatever is still remembered of its
    // nonce.
    const std::vector<Step> steps = {
        {"first use", query(ts, "n1"), body, "", t, 200, "OK"},
        {"the same URL again", query(ts, "n1"), body, "", t, 403, "Request replayed"},
        {"the same URL with another body", query(ts, "n1"), forged, "", t + 10, 403, "Request replayed"},
        {"timestamp 301 s old", query(std::to_string(t - 301), "n2"), body, "", t, 403, "Request expired"},
        {"timestamp 301 s ahead", query(std::to_string(t + 301), "n3"), body, "", t, 403, "Request expired"},
        {"timestamp not a number", query("soon", "n4"), body, "", t, 403, "Request expired"},
        {"timestamp 300 s old", query(std::to_string(t - 300), "n5"), body, "", t, 200, "OK"},
        {"a captured URL after the window", query(ts, "n1"), body, "", t + 400, 403, "Request expired"},
        {"body signature matches", query(ts, "h1"), body, body_hmac, t, 200, "OK"},
        {"body signature of another body", query(ts, "h2"), forged, body_hmac, t, 403, "Signature verification failed"},
    };
    std::vector<std::string> calls;
    tovalin::test::run_async([&]() -> asio::awaitable<void> {
        WebhookServer server("127.0.0.1", 0, kSecret);
        server.set_clock([&] { return now; });
        server.on_message([&](WebhookMessage m) -> asio::awaitable<void> {
            calls.push_back(m.from_user_id.value_or(""));
            co_return;
        });
        co_await server.start();
        for (const auto& step : steps) {
            SCOPED_TRACE(step.name);
            now = step.now;
            net::HttpRequest request{.method = "POST", .url = url(server, "/webhook" + step.query), .body = step.body};
            // The body signature is optional: the steps without it are judged by the query
            // signature alone, but once the header is sent it has to match.
            if (!step.hmac.empty()) request.headers.push_back({WebhookServer::kBodySignatureHeader, step.hmac});
            const auto reply = co_await net::request(std::move(request));
            EXPECT_EQ(reply.status, step.status);
            EXPECT_EQ(reply.body, step.answer);
        }
        co_await server.stop();
    }());
    // The three accepted steps are those with nonces "n1", "n5" and "h1". A forged body would have
    // added "admin".
    EXPECT_EQ(calls, (std::vector<std::string>{"u1", "u1", "u1"})) << "no forged body reached a handler";
}

TEST(WebhookReplayGuard, ForgetsExpiredNoncesAndStaysBounded) {
    // The first number is the window in seconds, the second the number of nonces remembered at
    // most.
    ReplayGuard guard(300, 3);
    EXPECT_EQ(guard.admit("1000", "a", 1000), ReplayGuard::Verdict::fresh);
    // At 1200 the stamp is 200 s old, inside the window, so the nonce is still known. At 1301 it
    // is 301 s old and the age decides before the nonce does.
    EXPECT_EQ(guard.admit("1000", "a", 1200), ReplayGuard::Verdict::replayed);
    EXPECT_EQ(guard.admit("1000", "a", 1301), ReplayGuard::Verdict::stale);
    EXPECT_EQ(guard.admit("1301", "a", 1301), ReplayGuard::Verdict::fresh) << "an expired nonce may come back";
    // With "a" that makes five nonces of the same second against room for three. New ones are
    // still admitted, so room must come from forgetting others, and the latest, "e", has to be
    // among those kept.
    for (const char* nonce : {"b", "c", "d", "e"}) EXPECT_EQ(guard.admit("1301", nonce, 1301), ReplayGuard::Verdict::fresh);
    EXPECT_LE(guard.remembered(), 3u);
    EXPECT_EQ(guard.admit("1301", "e", 1302), ReplayGuard::Verdict::replayed);
    EXPECT_EQ(guard.admit("-5", "f", 1302), ReplayGuard::Verdict::stale);
    // The whole text must be a number. Reading just the leading digits would give 1302, which is
    // the current second and would pass.
    EXPECT_EQ(guard.admit("1302x", "f", 1302), ReplayGuard::Verdict::stale);
}

// Reads what the server answers until it closes, giving up after five seconds.
asio::awaitable<std::string> raw_exchange(std::uint16_t port, std::string bytes) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto executor = co_await asio::this_coro::executor;
    asio::ip::tcp::socket socket(executor);
    co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
    co_await asio::async_write(socket, asio::buffer(bytes), asio::use_awaitable);
    std::string answer;
    boost::system::error_code ec;
    asio::steady_timer timer(executor, std::chrono::seconds(5));
    // Whichever side finishes first cancels the other, and after a timeout the bytes received so
    // far are returned. Sending the read's error to ec matters: a thrown end of stream would count
    // as a failure of that side, and the operator would go on waiting for the timer.
    co_await (asio::async_read(socket, asio::dynamic_buffer(answer), asio::redirect_error(asio::use_awaitable, ec)) ||
              timer.async_wait(asio::use_awaitable));
    co_return answer;
}

TEST_F(Webhook, UnsignedBodiesAreNeverReadAndBodiesInFlightAreBounded) {
    tovalin::test::run_async([&]() -> asio::awaitable<void> {
        WebhookServer server("127.0.0.1", 0, kSecret);
        server.set_max_body_bytes(1000);
        // One body of 1000 bytes fits into this total, but two at once would need 2000.
        server.set_max_bodies_in_flight(1500);
        co_await server.start();
        // A body announced but never sent: the refusal comes from the header alone.
        std::string answer = co_await raw_exchange(
            server.port(), "POST /webhook?signature=bad&timestamp=1&nonce=2 HTTP/1.1\r\nHost: x\r\n"
                           "Content-Length: 900\r\n\r\n");
        // rfind with position 0 tests for a prefix. Had the server waited for the 900 bytes, the
        // exchange would have timed out with an empty answer and failed here.
        EXPECT_EQ(answer.rfind("HTTP/1.1 403", 0), 0u) << answer;

        // A signed request whose body is still coming holds its share of the budget...
        auto executor = co_await asio::this_coro::executor;
        asio::ip::tcp::socket slow(executor);
        co_await slow.async_connect({asio::ip::make_address("127.0.0.1"), server.port()}, asio::use_awaitable);
        const std::string slow_head = "POST /webhook" + fresh_query() + " HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n";
        co_await asio::async_write(slow, asio::buffer(slow_head), asio::use_awaitable);
        // The slow request has to claim its share before the second one is sent, otherwise the
        // second could be the one admitted.
        EXPECT_TRUE(co_await tovalin::test::wait_until([&] { return server.open_connections() == 1; }));
        // ...so a second one that would pass the total is turned away before its body is read.
        answer = co_await raw_exchange(server.port(), "POST /webhook" + fresh_query() +
                                                          " HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n");
        EXPECT_EQ(answer.rfind("HTTP/1.1 503", 0), 0u) << answer;
        EXPECT_NE(answer.find("Server busy"), std::string::npos);

        std::string body = R"({"msg_type": "location", "pad": ")";
        // Pads the body to exactly the announced 1000 bytes: the opening takes 33, the closing
        // quote and brace take 2, so 965 filler characters go between.
        body += std::string(1000 - body.size() - 2, 'x') + "\"}";
        co_await asio::async_write(slow, asio::buffer(body), asio::use_awaitable);
        std::string slow_answer;
        boost::system::error_code ec;
        // Reads up to "OK" and not to the end, because an HTTP/1.1 connection may stay open after
        // the answer. The status line is all that the check below needs.
        co_await asio::async_read_until(slow, asio::dynamic_buffer(slow_answer), "OK",
                                        asio::redirect_error(asio::use_awaitable, ec));
        EXPECT_EQ(slow_answer.rfind("HTTP/1.1 200", 0), 0u) << slow_answer;
        co_await server.stop();
    }());
}

TEST_F(Webhook, RunningOutOfDescriptorsNeitherSpinsNorStopsValidRequests) {
    const auto python = media::find_on_path("python3");
    ASSERT_TRUE(python) << "python3 is needed";
    // Hundreds of connections that never finish their header, then ten valid requests one after another.
    const std::string script = R"py(
import hashlib, resource, socket, sys, time
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
port, secret, slow_count, valid_count = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
slow = []
for i in range(slow_count):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"POST /webhook HTTP/1.1\r\nHost: x\r\n")
    slow.append(s)
ok = 0
for i in range(valid_count):
    ts, nonce = str(int(time.time())), "valid%d-%d" % (slow_count, i)
    sig = hashlib.sha1("".join(sorted([secret, ts, nonce])).encode()).hexdigest()
    body = b'{"msg_type": "text", "content": "hi"}'
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(("POST /webhook?signature=%s&timestamp=%s&nonce=%s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
               "Content-Length: %d\r\n\r\n" % (sig, ts, nonce, len(body))).encode() + body)
    answer = b""
    try:
        while True:
            piece = s.recv(4096)
            if not piece: break
            answer += piece
    except OSError:
        pass
    if answer.startswith(b"HTTP/1.1 200"): ok += 1
    s.close()
print(ok)
)py";
    // The flood runs in a process of its own, so its sockets do not use up this process's
    // descriptors. It prints how many of its valid requests were answered with 200.
    const auto script_file = home() / "flood.py";
    tovalin::test::write_file(script_file, script);

    // The server gets its own loop, run on another thread, because this thread blocks while the
    // child processes run. Being declared first, the loop is also destroyed after the server.
    asio::io_context io;
    WebhookServer server("127.0.0.1", 0, kSecret);
    // A plain int is enough: the loop thread alone writes it, and it is read after that thread has
    // been joined.
    int handled = 0;
    server.on_message([&](WebhookMessage) -> asio::awaitable<void> {
        ++handled;
        co_return;
    });
    auto started = asio::co_spawn(io, server.start(), asio::use_future);
    // Drives the loop by hand just until start() has finished. run() would not return here, as the
    // listening server always has an accept pending.
    io.run_one();
    while (started.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) io.run_one();
    // Rethrows an exception from start(), so a failed start ends the test here.
    started.get();
    std::thread loop([&] {
        auto guard = asio::make_work_guard(io);
        io.run();
    });

    // One round first with descriptors to spare: the sanitizers check each type once and need a
    // descriptor for that, which they would not find later.
    const auto warm_up = media::run_child(
        *python, {"python3", script_file.string(), std::to_string(server.port()), kSecret, "0", "1"},
        std::chrono::seconds(60));
    // No slow connections and one valid request, so the script prints 1. This request also counts
    // towards the handled total at the end.
    EXPECT_EQ(warm_up.out, "1\n") << warm_up.err;
    // The same for the text of the error the server logs when it runs out.
    EXPECT_FALSE(boost::system::error_code(EMFILE, asio::error::get_system_category()).message().empty());

    // Leave the server a few dozen descriptors, far fewer than the connections that come.
    rlimit original{};
    ::getrlimit(RLIMIT_NOFILE, &original);
    // The limit bounds the descriptor number and not how many are open, so the highest number in
    // use is what counts. If it were 12, the limit would become 52 and the numbers 13 to 51 would
    // remain for new connections.
    int highest = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        highest = std::max(highest, std::stoi(entry.path().filename().string()));
    }
    rlimit lowered = original;
    // Only the soft limit goes down. The hard limit stays, which lets this process restore its own
    // value and lets the script, which inherits the lowered one, raise it again for its 300
    // sockets.
    lowered.rlim_cur = static_cast<rlim_t>(highest + 40);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    const auto result =
        media::run_child(*python, {"python3", script_file.string(), std::to_string(server.port()), kSecret, "300", "10"},
                         std::chrono::seconds(120));
    ::setrlimit(RLIMIT_NOFILE, &original);

    // Must come before join(): the work guard and the open listener would otherwise keep run()
    // going for good.
    io.stop();
    loop.join();
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // The valid requests are sent while the script still holds its 300 slow connections, so all
    // ten succeed only if the server frees descriptors by itself.
    EXPECT_EQ(result.out, "10\n") << result.err;
    // One request from the warm-up and ten from the flood.
    EXPECT_EQ(handled, 11);
    const auto lines = logged();
    // The shortage lasts over many accept attempts but is to be logged once. A loop retrying
    // without pause would fill the log with this line.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.rfind("Accepting webhook connections failed", 0) == 0; }),
              1);
    // Far below the 300 slow connections, so the log may not grow by a line for each of them
    // either.
    EXPECT_LT(lines.size(), 50u);
}

#pragma once
// A scripted HTTP/1.1 server on 127.0.0.1 (a free port), running on its own thread. Tests queue the
// replies a path should give, then read back the requests it received. Replies can be whole bodies or
// chunked pieces that end normally, stall with the connection held open, or are cut off mid-way; the
// server notices when a client closes a connection it is holding.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovalin::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
    std::string method;
    std::string target;  // path and query as sent
    std::string path;    // without the query
    HeaderList headers;
    std::string body;

    std::optional<std::string> header(std::string_view name) const;
    // The body as JSON, or null when it is not JSON.
    nlohmann::json json() const;
};

struct ScriptedReply {
    enum class End {
        complete,  // the reply ends normally; the connection stays usable
        stall,     // after the pieces nothing more is sent; the connection is held until the client closes it
        cut,       // after the pieces the connection is closed without ending the reply
        trickle,   // after the pieces `trickle_piece` is sent every `trickle_every`, without end
    };

    int status = 200;
    HeaderList headers{};
    std::string body{};               // sent whole with Content-Length when `chunks` is empty
    std::vector<std::string> chunks{};  // sent as chunked transfer encoding, each piece written on its own
    End end = End::complete;
    bool silent = false;  // send nothing at all and hold the connection (a peer that never answers)
    bool drop = false;    // close the connection without answering
    std::chrono::milliseconds delay{0};  // wait this long before answering (or holding, or dropping)
    std::string trickle_piece{};
    std::chrono::milliseconds trickle_every{0};

    static ScriptedReply json(nlohmann::json body, int status = 200);
    static ScriptedReply text(std::string body, int status = 200, std::string content_type = "text/plain");
};

class FakeHttpServer {
public:
    using Handler = std::function<ScriptedReply(const RecordedRequest&)>;

    FakeHttpServer();
    ~FakeHttpServer();
    FakeHttpServer(const FakeHttpServer&) = delete;
    FakeHttpServer& operator=(const FakeHttpServer&) = delete;

    std::uint16_t port() const;
    // "http://127.0.0.1:<port>" followed by `path`.
    std::string url(std::string_view path = "") const;

    // Answers requests to `path` (without query) that have no queued reply; unknown paths get a 404.
    void route(std::string path, Handler handler);
    // Queued replies for `path` are given first, one per request, in order.
    void enqueue(std::string path, ScriptedReply reply);
    // Answers requests that neither a queue nor a route answers (a 404 by default).
    void fallback(Handler handler);

    std::vector<RecordedRequest> requests() const;
    std::size_t request_count() const;
    // Waits (bounded) until at least `count` requests have arrived.
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // The same, counting only requests to `path`.
    bool wait_for_requests(std::size_t count, std::string_view path,
                           std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // Connections the client closed while the server was holding them (stalled or silent replies).
    std::size_t client_closes() const;
    bool wait_for_client_closes(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace tovalin::test

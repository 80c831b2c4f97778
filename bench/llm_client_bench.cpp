// The LLM client's own cost per request and per streamed chunk, measured against a bare libcurl
// transfer of the same reply from the same local server. The ratios (client / bare) are printed after
// the runs; the goal is under 1.1.
//
// Where the time of a whole reply goes, one layer at a time (each a run of its own, same server):
//   BM_BareCurl_Chat          curl_easy_perform on the calling thread: the floor.
//   BM_BareCurlMulti_Chat     the same through a multi handle polled on the calling thread: the floor of
//                             driving curl from the caller's loop.
//   BM_BareCurl_ThreadHop     the same transfer on a thread of its own, the caller's loop waiting: the
//                             two hand-offs between threads that a transfer thread would cost.
//   BM_HttpClient_Request     the application's HTTP client (curl driven from the caller's loop through
//                             the multi socket interface, the hand-back to the awaiting coroutine).
//   BM_LLMClient_BuildRequest the client's own work before the transfer (message preparation, token
//                             count, request JSON), no I/O.
//   BM_LLMClient_Chat         the whole reply through the LLM client.
//
// The server is deliberately minimal (blocking sockets, one thread per connection, canned replies) so
// that it costs both sides the same.
//
// Wall times swing with the machine's load; instruction counts do not. `--count=<case>:<n>` runs n
// transfers of one case (bare, http, llm, bare_stream, llm_stream) and nothing else, for callgrind:
//   valgrind --tool=callgrind --callgrind-out-file=/dev/null llm_client_bench --count=http:100
// run twice with two counts, the difference of the totals over the difference of the counts is one
// transfer's instructions in every thread of the process (the server's included, the same for all).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "bench_report.h"
#include "middleware/config/config_manager.h"
#include "middleware/llm/llm_client.h"
#include "utils/logger.h"
#include "utils/net/http_client.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Json = nlohmann::ordered_json;

namespace {

constexpr int kStreamChunks = 200;

std::string whole_reply() {
    Json reply{{"id", "chatcmpl-bench"},
               {"object", "chat.completion"},
               {"model", "bench-model"},
               {"choices", Json::array({{{"index", 0},
                                         {"message", {{"role", "assistant"}, {"content", std::string(800, 'a') + " done."}}},
                                         {"finish_reason", "stop"}}})},
               {"usage", {{"prompt_tokens", 120}, {"completion_tokens", 200}, {"total_tokens", 320}}}};
    return reply.dump();
}

std::string stream_reply() {
    std::string body;
    for (int i = 0; i < kStreamChunks; ++i) {
        Json chunk{{"id", "chatcmpl-bench"},
                   {"object", "chat.completion.chunk"},
                   {"choices", Json::array({{{"index", 0}, {"delta", {{"content", "token "}}}, {"finish_reason", nullptr}}})}};
        body += "data: " + chunk.dump() + "\n\n";
    }
    Json last{{"id", "chatcmpl-bench"},
              {"choices", Json::array({{{"index", 0}, {"delta", Json::object()}, {"finish_reason", "stop"}}})}};
    body += "data: " + last.dump() + "\n\ndata: [DONE]\n\n";
    return body;
}

// Answers every POST on a kept-alive connection with the whole reply, or with the event stream when
// the request asks for one.
class BenchServer {
public:
    BenchServer() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
        const std::string whole = whole_reply();
        whole_ = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(whole.size()) +
                 "\r\n\r\n" + whole;
        const std::string events = stream_reply();
        stream_ = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: " + std::to_string(events.size()) +
                  "\r\n\r\n" + events;
        port_ = acceptor_.local_endpoint().port();
        accept_thread_ = std::thread([this] { accept_loop(); });
    }

    ~BenchServer() {
        stopping_ = true;
        boost::system::error_code ignored;
        // Wake the blocking accept with a connection of our own.
        tcp::socket poke(io_);
        poke.connect({asio::ip::make_address("127.0.0.1"), port_}, ignored);
        accept_thread_.join();
        for (auto& t : sessions_) t.detach();  // each ends when its client closes
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1/chat/completions"; }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

private:
    void accept_loop() {
        for (;;) {
            tcp::socket socket(io_);
            boost::system::error_code ec;
            acceptor_.accept(socket, ec);
            if (stopping_ || ec) return;
            sessions_.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
        }
    }

    void serve(tcp::socket socket) {
        socket.set_option(tcp::no_delay(true));
        asio::streambuf buffer;
        for (;;) {
            boost::system::error_code ec;
            const auto head_end = asio::read_until(socket, buffer, "\r\n\r\n", ec);
            if (ec) return;
            std::string head(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + head_end);
            buffer.consume(head_end);
            std::size_t length = 0;
            for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (auto at = head.find("content-length:"); at != std::string::npos) length = std::stoul(head.substr(at + 15));
            if (buffer.size() < length) asio::read(socket, buffer, asio::transfer_exactly(length - buffer.size()), ec);
            if (ec) return;
            std::string body(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + length);
            buffer.consume(length);
            const bool stream = body.find("\"stream\":true") != std::string::npos;
            asio::write(socket, asio::buffer(stream ? stream_ : whole_), ec);
            if (ec) return;
        }
    }

    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    std::string whole_;
    std::string stream_;
    std::atomic<bool> stopping_{false};
    std::thread accept_thread_;
    std::vector<std::thread> sessions_;
};

BenchServer& server() {
    static BenchServer instance;
    return instance;
}

const Json& messages() {
    static const Json m = [] {
        std::string text = "Summarise the following text. ";
        while (text.size() < 600) text += "The quick brown fox jumps over the lazy dog near the river bank. ";
        return Json::array({{{"role", "system"}, {"content", "You are a helpful assistant."}},
                            {{"role", "user"}, {"content", text}}});
    }();
    return m;
}

std::string request_body(bool stream) {
    Json body{{"model", "bench-model"}, {"messages", messages()}, {"max_tokens", 4096}, {"temperature", 0.7}, {"stream", stream}};
    return body.dump();
}

size_t collect(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// A bare libcurl transfer on one kept-alive handle: what any client must at least spend.
void bare_curl(benchmark::State& state, bool stream) {
    CURL* curl = curl_easy_init();
    const std::string url = server().url();
    const std::string body = request_body(stream);
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    headers = curl_slist_append(headers, "Authorization: Bearer bench");
    headers = curl_slist_append(headers, "Expect:");
    std::string reply;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    for (auto _ : state) {
        reply.clear();
        if (curl_easy_perform(curl) != CURLE_OK) state.SkipWithError("bare transfer failed");
        benchmark::DoNotOptimize(reply.data());
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
}

void BM_BareCurl_Chat(benchmark::State& state) { bare_curl(state, false); }

// The same bare transfer through a multi handle polled on the calling thread: what driving curl from
// the caller's own loop would cost at least, with no thread in between.
void BM_BareCurlMulti_Chat(benchmark::State& state) {
    CURL* curl = curl_easy_init();
    CURLM* multi = curl_multi_init();
    const std::string url = server().url();
    const std::string body = request_body(false);
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    headers = curl_slist_append(headers, "Authorization: Bearer bench");
    headers = curl_slist_append(headers, "Expect:");
    std::string reply;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    for (auto _ : state) {
        reply.clear();
        curl_multi_add_handle(multi, curl);
        int running = 1;
        CURLcode result = CURLE_OK;
        while (running > 0) {
            curl_multi_perform(multi, &running);
            int queued = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi, &queued))
                if (msg->msg == CURLMSG_DONE) result = msg->data.result;
            if (running > 0) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        }
        curl_multi_remove_handle(multi, curl);
        if (result != CURLE_OK) state.SkipWithError("bare transfer failed");
        benchmark::DoNotOptimize(reply.data());
    }
    curl_slist_free_all(headers);
    curl_multi_cleanup(multi);
    curl_easy_cleanup(curl);
}

// The same bare transfer run on a thread of its own while the caller's loop waits for it: a coroutine
// hops to the worker, performs, and hops back.
void BM_BareCurl_ThreadHop(benchmark::State& state) {
    CURL* curl = curl_easy_init();
    const std::string url = server().url();
    const std::string body = request_body(false);
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    headers = curl_slist_append(headers, "Authorization: Bearer bench");
    headers = curl_slist_append(headers, "Expect:");
    std::string reply;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    asio::io_context worker;
    auto guard = asio::make_work_guard(worker);
    std::thread worker_thread([&] { worker.run(); });
    asio::io_context io;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        const auto home = co_await asio::this_coro::executor;
        for (auto _ : state) {
            co_await asio::post(asio::bind_executor(worker, asio::use_awaitable));
            reply.clear();
            const bool ok = curl_easy_perform(curl) == CURLE_OK;
            co_await asio::post(asio::bind_executor(home, asio::use_awaitable));
            if (!ok) state.SkipWithError("bare transfer failed");
            benchmark::DoNotOptimize(reply.data());
        }
    }, asio::detached);
    io.run();
    guard.reset();
    worker_thread.join();
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
}
void BM_BareCurl_Stream(benchmark::State& state) {
    bare_curl(state, true);
    state.counters["chunks"] = kStreamChunks;
}

struct ClientFixture {
    std::filesystem::path dir;
    std::unique_ptr<tovalin::config::ConfigManager> config;
    std::unique_ptr<tovalin::llm::LLMClient> client;

    ClientFixture() {
        dir = std::filesystem::temp_directory_path() / ("tovalin-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        Json profile{{"model", "bench-model"}, {"api_key", "bench"}, {"base_url", server().base_url()}};
        Json llm{{"active_profile", "bench"}, {"profiles", {{"bench", profile}}}};
        std::ofstream(dir / "config.json") << Json{{"llm", llm}}.dump(2);
        config = std::make_unique<tovalin::config::ConfigManager>(dir / "config.json");
        config->load();
        client = std::make_unique<tovalin::llm::LLMClient>(config.get());
    }
    ~ClientFixture() {
        client.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

ClientFixture& fixture() {
    static ClientFixture instance;
    return instance;
}

void BM_LLMClient_Chat(benchmark::State& state) {
    auto& client = *fixture().client;
    asio::io_context io;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        for (auto _ : state) {
            auto response = co_await client.async_chat(messages(), nullptr, std::nullopt, Json::object());
            benchmark::DoNotOptimize(response.content);
        }
    }, asio::detached);
    io.run();
}

void BM_LLMClient_Stream(benchmark::State& state) {
    auto& client = *fixture().client;
    asio::io_context io;
    std::size_t chunks = 0;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        for (auto _ : state) {
            co_await client.async_stream_chat(messages(), nullptr, std::nullopt, Json::object(),
                                              [&](tovalin::llm::LLMStreamChunk) { ++chunks; });
        }
    }, asio::detached);
    io.run();
    state.counters["chunks"] = kStreamChunks;
}

// The client's own work before a transfer: the request as it goes to the provider layer.
void BM_LLMClient_BuildRequest(benchmark::State& state) {
    auto& client = *fixture().client;
    for (auto _ : state) benchmark::DoNotOptimize(client.build_request(messages(), nullptr, Json::object(), false));
}

// The HTTP client alone (curl on the caller's loop and the hand-back to the coroutine), same request. The
// whole transfer runs on this thread, so its CPU time is the client's whole cost.
void BM_HttpClient_Request(benchmark::State& state) {
    asio::io_context io;
    tovalin::net::HttpRequest request;
    request.method = "POST";
    request.url = server().url();
    request.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer bench"}};
    request.body = request_body(false);
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        for (auto _ : state) {
            auto response = co_await tovalin::net::request(request);
            benchmark::DoNotOptimize(response.body.data());
        }
    }, asio::detached);
    io.run();
}

BENCHMARK(BM_BareCurl_Chat)->UseRealTime();
BENCHMARK(BM_BareCurlMulti_Chat)->UseRealTime();
BENCHMARK(BM_BareCurl_ThreadHop)->UseRealTime();
BENCHMARK(BM_HttpClient_Request)->UseRealTime();
BENCHMARK(BM_LLMClient_BuildRequest)->UseRealTime();
BENCHMARK(BM_LLMClient_Chat)->UseRealTime();
BENCHMARK(BM_BareCurl_Stream)->UseRealTime();
BENCHMARK(BM_LLMClient_Stream)->UseRealTime();

// n transfers of one case, outside the benchmark library (see --count above); false for an unknown case.
bool run_count(const std::string& kind, int n) {
    auto perform = [&](bool stream) {
        CURL* curl = curl_easy_init();
        const std::string url = server().url();
        const std::string body = request_body(stream);
        curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
        headers = curl_slist_append(headers, "Authorization: Bearer bench");
        headers = curl_slist_append(headers, "Expect:");
        std::string reply;
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        for (int i = 0; i < n; ++i) {
            reply.clear();
            curl_easy_perform(curl);
        }
        curl_slist_free_all(headers);
        curl_easy_cleanup(curl);
    };
    asio::io_context io;
    bool failed = false;
    auto report_failure = [&](std::exception_ptr error) {
        if (!error) return;
        failed = true;
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "transfer failed: %s\n", e.what());
        }
    };
    if (kind == "bare" || kind == "bare_stream") {
        perform(kind == "bare_stream");
        return true;
    }
    tovalin::net::HttpRequest request;  // lives until the loop has run
    if (kind == "http") {
        request.method = "POST";
        request.url = server().url();
        request.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer bench"}};
        request.body = request_body(false);
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            for (int i = 0; i < n; ++i) co_await tovalin::net::request(request);
        }, report_failure);
    } else if (kind == "llm" || kind == "llm_stream") {
        auto& client = *fixture().client;
        const bool stream = kind == "llm_stream";
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            for (int i = 0; i < n; ++i) {
                if (stream)
                    co_await client.async_stream_chat(messages(), nullptr, std::nullopt, Json::object(),
                                                      [](tovalin::llm::LLMStreamChunk) {});
                else
                    co_await client.async_chat(messages(), nullptr, std::nullopt, Json::object());
            }
        }, report_failure);
    } else {
        return false;
    }
    io.run();
    return !failed;
}

}  // namespace

int main(int argc, char** argv) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // The application logs through a queue to a file; a console line per request would measure the
    // terminal instead of the client.
    tovalin::get_logger("middleware.llm.llm_client")->set_level(spdlog::level::warn);
    tovalin::get_logger("middleware.config.config_manager")->set_level(spdlog::level::warn);
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (!arg.starts_with("--count=")) continue;
        const auto colon = arg.find(':');
        const int n = colon == std::string::npos ? 0 : std::atoi(arg.c_str() + colon + 1);
        const bool ok = n > 0 && run_count(arg.substr(8, colon - 8), n);
        if (!ok) std::fprintf(stderr, "usage: --count=<bare|http|llm|bare_stream|llm_stream>:<n>\n");
        tovalin::net::shutdown();
        return ok ? 0 : 2;
    }
    const int status = tovalin::bench::run_with_goals(
        argc, argv,
        {{"whole reply (vs bare curl)", "BM_LLMClient_Chat", "BM_BareCurl_Chat", 1.1, 0},
         {"stream of chunks (vs bare curl)", "BM_LLMClient_Stream", "BM_BareCurl_Stream", 1.1, 0},
         {"multi handle on the caller (vs bare curl)", "BM_BareCurlMulti_Chat", "BM_BareCurl_Chat", 0, 0},
         {"two thread hops alone (vs bare curl)", "BM_BareCurl_ThreadHop", "BM_BareCurl_Chat", 0, 0},
         {"HTTP client (vs bare curl)", "BM_HttpClient_Request", "BM_BareCurl_Chat", 0, 0},
         {"HTTP client (vs multi handle on the caller)", "BM_HttpClient_Request", "BM_BareCurlMulti_Chat", 0, 0},
         {"LLM client (vs HTTP client)", "BM_LLMClient_Chat", "BM_HttpClient_Request", 0, 0},
         {"request building alone (vs bare curl)", "BM_LLMClient_BuildRequest", "BM_BareCurl_Chat", 0, 0}});
    tovalin::net::shutdown();
    return status;
}

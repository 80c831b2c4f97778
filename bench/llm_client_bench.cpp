// The LLM client's own cost per request and per streamed chunk, measured against a bare libcurl
// transfer of the same reply from the same local server. The ratios (client / bare) are printed after
// the runs; the goal is under 1.1.
//
// The server is deliberately minimal (blocking sockets, one thread per connection, canned replies) so
// that it costs both sides the same.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <curl/curl.h>
#include <nlohmann/json.hpp>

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

// The HTTP client alone (the transfer thread and the hand-back to the caller's loop), same request.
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
BENCHMARK(BM_HttpClient_Request)->UseRealTime();
BENCHMARK(BM_LLMClient_Chat)->UseRealTime();
BENCHMARK(BM_BareCurl_Stream)->UseRealTime();
BENCHMARK(BM_LLMClient_Stream)->UseRealTime();

// Keeps each run's time per iteration so that the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.run_type == Run::RT_Iteration && run.iterations > 0)
                seconds_[run.run_name.function_name] = run.real_accumulated_time / static_cast<double>(run.iterations);
        }
    }
    void print_ratios() const {
        auto ratio = [&](const char* mine, const char* bare, const char* what, double per) {
            auto a = seconds_.find(mine);
            auto b = seconds_.find(bare);
            if (a == seconds_.end() || b == seconds_.end()) return;
            std::printf("%-40s client %9.1f us, bare %9.1f us, ratio %.3f, overhead %.2f us%s\n", what, a->second * 1e6,
                        b->second * 1e6, a->second / b->second, (a->second - b->second) * 1e6 / per,
                        per > 1 ? " per chunk" : " per request");
        };
        ratio("BM_HttpClient_Request", "BM_BareCurl_Chat", "HTTP client alone", 1);
        ratio("BM_LLMClient_Chat", "BM_BareCurl_Chat", "whole reply", 1);
        ratio("BM_LLMClient_Stream", "BM_BareCurl_Stream", "stream of chunks", kStreamChunks);
    }

private:
    std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // The application logs through a queue to a file; a console line per request would measure the
    // terminal instead of the client.
    tovalin::get_logger("middleware.llm.llm_client")->set_level(spdlog::level::warn);
    tovalin::get_logger("middleware.config.config_manager")->set_level(spdlog::level::warn);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios();
    benchmark::Shutdown();
    tovalin::net::shutdown();
    return 0;
}

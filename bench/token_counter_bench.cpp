// Counting tokens of a 1 MB mixed text (English, Chinese, code, emoji, whitespace runs), built from the
// tokenizer tests' fixture texts. When node is installed, bench/token_counter_bench.js counts the very
// same text with the npm peers scripts/setup.sh installs: tiktoken (the Rust core as WebAssembly),
// js-tiktoken (pure JavaScript) and tiktoken-node (the Rust core as a native module). All are timed
// interleaved, one run of each in turn, five rounds per encoding, like for like: our encode() against
// each peer's encode() (ids against ids, the same ids), and our count() against tiktoken-node's count
// (neither hands ids out, the same count); a goal line for each sets the medians side by side: no slower
// than the peer. The other closing lines give the medians of the
// library's repetitions.
//
// Loading an encoding (its rank file read and indexed, as the window does once at start) is measured
// against the loader it replaced (bench/previous_rank_loader.h), both in this process, interleaved, each
// tokenizer kept until its case ends, and in fresh processes started one after the other: the CPU of
// the load, the heap the tables keep, and what the load adds to resident memory, at its peak and after.
// Run from a release build: build/release/bench/token_counter_bench
#include <malloc.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdint>
#include <vector>
#include <cstring>
#include <string>
#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench_report.h"
#include "previous_rank_loader.h"
#include "process_stats.h"
#include "utils/bpe_tokenizer.h"
#include "utils/resources.h"
#include "utils/token_counter.h"

namespace {

const std::string& mixed_text() {
    static const std::string text = [] {
        const auto path = tovalin::bench::source_dir() / "tests/foundation/utils/fixtures/token_counts.json";
        std::ifstream in(path);
        if (!in) {
            std::fprintf(stderr, "token_counter_bench: cannot read %s (set TOVALIN_SOURCE_DIR to the source folder)\n",
                         path.c_str());
            std::exit(2);
        }
        std::stringstream ss;
        ss << in.rdbuf();
        const auto fixture = nlohmann::json::parse(ss.str());
        std::string piece;
        for (const auto& c : fixture["cases"]) {
            // Natural text only: js-tiktoken's merge is quadratic in a piece's length, so the fixture's
            // 3000-letter words would measure that alone.
            const auto name = c["name"].get<std::string>();
            if (name.rfind("random_", 0) == 0 || name.rfind("long_", 0) == 0) continue;
            piece += c["text"].get<std::string>();
            piece += "\n";
        }
        std::string out;
        while (out.size() < 1'000'000) out += piece;
        return out;
    }();
    return text;
}

void count_with(benchmark::State& state, const char* encoding) {
    const auto bpe = tovalin::utils::load_encoding(encoding);
    const std::string& text = mixed_text();
    std::size_t tokens = 0;
    for (auto _ : state) {
        tokens = bpe->count(text);
        benchmark::DoNotOptimize(tokens);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.counters["tokens"] = static_cast<double>(tokens);
    state.counters["MB"] = static_cast<double>(text.size()) / 1e6;
}

void BM_CountTokens_cl100k(benchmark::State& state) { count_with(state, "cl100k_base"); }
void BM_CountTokens_o200k(benchmark::State& state) { count_with(state, "o200k_base"); }

void BM_EstimateTokens(benchmark::State& state) {
    const std::string& text = mixed_text();
    for (auto _ : state) benchmark::DoNotOptimize(tovalin::utils::estimate_tokens(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

std::filesystem::path rank_file(const std::string& encoding) {
    return tovalin::utils::resources_dir() / "tiktoken" / (encoding + ".js");
}

// The one-time cost of the first count with an encoding: reading and indexing its rank file. Every
// tokenizer loaded stays until the case ends, as the program keeps the one it loads, so that no load
// runs in memory an earlier one has just given back.
template <typename Load>
void load_each(benchmark::State& state, const char* encoding, Load load) {
    const auto path = rank_file(encoding);
    std::vector<decltype(load(path))> kept;
    kept.reserve(static_cast<std::size_t>(state.max_iterations));
    for (auto _ : state) kept.push_back(load(path));
    state.counters["tokenizers kept"] = static_cast<double>(kept.size());
}

using tovalin::utils::BpeTokenizer;
namespace previous = tovalin::bench::previous_loader;

void BM_LoadEncoding_cl100k(benchmark::State& state) { load_each(state, "cl100k_base", BpeTokenizer::from_file); }
void BM_LoadEncoding_o200k(benchmark::State& state) { load_each(state, "o200k_base", BpeTokenizer::from_file); }
void BM_LoadEncodingPrevious_cl100k(benchmark::State& state) { load_each(state, "cl100k_base", previous::from_file); }
void BM_LoadEncodingPrevious_o200k(benchmark::State& state) { load_each(state, "o200k_base", previous::from_file); }

}  // namespace

BENCHMARK(BM_CountTokens_cl100k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CountTokens_o200k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EstimateTokens)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadEncoding_cl100k)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_LoadEncodingPrevious_cl100k)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_LoadEncoding_o200k)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_LoadEncodingPrevious_o200k)->Unit(benchmark::kMillisecond)->Iterations(5);

namespace {

// ---- One load in a fresh process ----------------------------------------------------------------

long status_kib(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
    }
    return 0;
}

std::size_t heap_in_use() {
    const struct mallinfo2 m = ::mallinfo2();
    return m.uordblks + m.hblkhd;
}

// The child's side (--load-memory <encoding> <new|previous>): one load, and a line of JSON with its CPU
// time, the heap bytes its tables keep, and what it added to resident memory at its peak and after.
int measure_one_load(const std::string& encoding, const std::string& loader) {
    const auto path = rank_file(encoding);
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
    const long rss_before = status_kib("VmRSS:");
    const std::size_t heap_before = heap_in_use();
    const double cpu_before = tovalin::bench::process_cpu_ms();
    std::unique_ptr<BpeTokenizer> loaded;
    std::unique_ptr<previous::Tables> loaded_previous;
    if (loader == "new") loaded = BpeTokenizer::from_file(path);
    else loaded_previous = previous::from_file(path);
    const double cpu_ms = tovalin::bench::process_cpu_ms() - cpu_before;
    const std::size_t heap = heap_in_use() - heap_before;
    const long rss_after = status_kib("VmRSS:");
    const long peak = status_kib("VmHWM:");
    std::printf("{\"cpu_ms\":%.3f,\"heap_kib\":%zu,\"rss_kib\":%ld,\"peak_kib\":%ld}\n", cpu_ms, heap / 1024,
                rss_after - rss_before, peak - rss_before);
    return 0;
}

nlohmann::json run_one_load(const std::string& encoding, const std::string& loader) {
    int out[2];
    if (::pipe(out) != 0) return nullptr;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::close(out[1]);
        ::execl("/proc/self/exe", "token_counter_bench", "--load-memory", encoding.c_str(), loader.c_str(),
                static_cast<char*>(nullptr));
        std::_Exit(127);
    }
    ::close(out[1]);
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    ::waitpid(pid, nullptr, 0);
    return nlohmann::json::parse(text, nullptr, false);
}

void compare_loads_in_fresh_processes() {
    constexpr int kRounds = 7;
    std::printf("\none load in a fresh process, this loader and the previous one in turn, %d rounds per encoding...\n",
                kRounds);
    std::fflush(stdout);
    for (const std::string encoding : {"cl100k_base", "o200k_base"}) {
        std::map<std::string, std::map<std::string, std::vector<double>>> figures;  // loader -> figure -> values
        for (int round = 0; round < kRounds; ++round) {
            for (const std::string loader : {"new", "previous"}) {
                const auto answer = run_one_load(encoding, loader);
                if (!answer.is_object()) {
                    std::printf("%s, %s loader: no figures\n", encoding.c_str(), loader.c_str());
                    return;
                }
                for (const char* figure : {"cpu_ms", "heap_kib", "rss_kib", "peak_kib"}) {
                    figures[loader][figure].push_back(answer.value(figure, 0.0));
                }
            }
        }
        struct Line {
            const char* figure;
            const char* label;
            const char* unit;
            double scale;
        };
        for (const Line& line : {Line{"cpu_ms", "CPU of the load", "ms", 1.0},
                                 Line{"heap_kib", "heap its tables keep", "MiB", 1.0 / 1024},
                                 Line{"rss_kib", "resident memory added", "MiB", 1.0 / 1024},
                                 Line{"peak_kib", "peak resident memory added", "MiB", 1.0 / 1024}}) {
            tovalin::bench::print_goal_line("load " + encoding + ", fresh process, " + line.label, "this loader",
                                            tovalin::bench::median(figures["new"][line.figure]) * line.scale,
                                            "previous loader",
                                            tovalin::bench::median(figures["previous"][line.figure]) * line.scale,
                                            line.unit, 0);
        }
    }
    std::printf("load average: %s\n", tovalin::bench::load_average().c_str());
}

// Whether `program` is an executable file in a folder of PATH.
bool on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string folders = path ? path : "";
    for (std::size_t at = 0; at <= folders.size();) {
        const auto colon = std::min(folders.find(':', at), folders.size());
        const std::string folder = folders.substr(at, colon - at);
        if (!folder.empty() && ::access((folder + "/" + program).c_str(), X_OK) == 0) return true;
        at = colon + 1;
    }
    return false;
}

// bench/token_counter_bench.js --serve as a child: one count per request, answered with the peer's own
// time for it.
class NodePeers {
public:
    NodePeers() {
        const auto script = tovalin::bench::source_dir() / "bench" / "token_counter_bench.js";
        int to_child[2], from_child[2];
        if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(to_child[0], 0);
            ::dup2(from_child[1], 1);
            ::close(to_child[1]);
            ::close(from_child[0]);
            ::execlp("node", "node", script.c_str(), "--serve", static_cast<char*>(nullptr));
            std::_Exit(127);
        }
        ::close(to_child[0]);
        ::close(from_child[1]);
        in_ = ::fdopen(to_child[1], "w");
        out_ = ::fdopen(from_child[0], "r");
    }
    ~NodePeers() {
        if (in_) std::fclose(in_);
        if (out_) std::fclose(out_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    NodePeers(const NodePeers&) = delete;
    NodePeers& operator=(const NodePeers&) = delete;

    // The peer's answer for one count ({"tokens", "ms", "bytes"} or {"error"}); null when the child is gone.
    nlohmann::json count(const std::string& encoding, const std::string& peer, const std::string& mode = "encode") {
        if (!in_ || !out_) return nullptr;
        std::fprintf(in_, "%s %s %s\n", encoding.c_str(), peer.c_str(), mode.c_str());
        std::fflush(in_);
        std::string line;
        for (int c; (c = std::fgetc(out_)) != EOF && c != '\n';) line += static_cast<char>(c);
        return nlohmann::json::parse(line, nullptr, false);
    }

private:
    pid_t pid_ = -1;
    FILE* in_ = nullptr;
    FILE* out_ = nullptr;
};

// FNV-1a over the ids as 32-bit words, as token_counter_bench.js sums the peers' ids.
std::uint32_t ids_checksum(const std::vector<std::uint32_t>& ids) {
    std::uint32_t h = 2166136261u;
    for (const std::uint32_t id : ids) {
        h ^= id;
        h *= 16777619u;
    }
    return h;
}

// Ours and the npm peers on the same text in turn, `rounds` times per encoding. Like for like: ids
// against ids, every side making the token ids (our encode(), each peer's encode()), which must be the
// same (their number and a checksum); and a count against a count, neither handing ids out (our count(),
// tiktoken-node's exactNumTokensNoSpecialTokens, the Rust core as a native module), which must agree.
// tiktoken and js-tiktoken have no count that makes no ids.
void compare_with_npm_peers(const tovalin::bench::GoalReporter&) {
    if (!on_path("node")) {
        std::printf("npm peers: node is not installed (scripts/setup.sh installs it): no comparison\n");
        return;
    }
    constexpr int kRounds = 5;
    const std::string& text = mixed_text();
    NodePeers peers;
    const std::vector<std::string> encoders = {"tiktoken", "js-tiktoken", "tiktoken-node"};
    std::printf("the npm peers on the same text, interleaved with ours, %d rounds per encoding...\n", kRounds);
    std::fflush(stdout);
    for (const std::string encoding : {"cl100k_base", "o200k_base"}) {
        const auto bpe = tovalin::utils::load_encoding(encoding);
        bpe->count(text);  // the rank file read and indexed before the first timed count
        std::vector<double> encode_ms, count_ms, native_count_ms;
        std::map<std::string, std::vector<double>> peer_ms;
        std::map<std::string, double> peer_tokens, peer_checksum;
        double native_counted = -1;
        std::size_t ours_tokens = 0, counted = 0;
        std::uint32_t ours_checksum = 0;
        bool failed = false;
        auto ask = [&](const std::string& peer, const std::string& mode) {
            const auto answer = peers.count(encoding, peer, mode);
            if (!answer.is_object() || !answer.contains("ms")) {
                std::printf("%s, %s %s: no figures: %s\n", encoding.c_str(), peer.c_str(), mode.c_str(),
                            answer.is_discarded() ? "(no answer)" : answer.dump().c_str());
                failed = true;
            }
            return answer;
        };
        for (int round = 0; round < kRounds && !failed; ++round) {
            auto start = std::chrono::steady_clock::now();
            const std::vector<std::uint32_t> ids = bpe->encode(text);
            encode_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
            ours_tokens = ids.size();
            ours_checksum = ids_checksum(ids);
            for (const auto& peer : encoders) {
                const auto answer = ask(peer, "encode");
                if (failed) break;
                peer_ms[peer].push_back(answer.value("ms", 0.0));
                peer_tokens[peer] = answer.value("tokens", 0.0);
                peer_checksum[peer] = answer.value("checksum", -1.0);
            }
            if (failed) break;
            start = std::chrono::steady_clock::now();
            counted = bpe->count(text);
            count_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
            const auto answer = ask("tiktoken-node", "count");
            if (failed) break;
            native_count_ms.push_back(answer.value("ms", 0.0));
            native_counted = answer.value("tokens", -1.0);
        }
        if (failed) continue;
        for (const auto& peer : encoders) {
            const bool same = static_cast<double>(ours_tokens) == peer_tokens[peer] &&
                              static_cast<double>(ours_checksum) == peer_checksum[peer];
            std::printf("encode 1 MB, %s: tovalin %zu ids (checksum %u), %s %.0f ids (checksum %.0f): %s\n",
                        encoding.c_str(), ours_tokens, ours_checksum, peer.c_str(), peer_tokens[peer], peer_checksum[peer],
                        same ? "the same ids" : "DIFFERENT ids");
            tovalin::bench::print_goal_line("encode 1 MB to ids, " + encoding + " (vs " + peer +
                                                "'s encode(), ids against ids, same text, interleaved" +
                                                (same ? ")" : "; the ids DIFFER, so the goal is MISSED)"),
                                            "tovalin encode()", tovalin::bench::median(encode_ms), peer + " encode()",
                                            same ? tovalin::bench::median(peer_ms[peer]) : 0, "ms", 1.0);
        }
        const bool agree = static_cast<double>(counted) == native_counted;
        std::printf("count 1 MB, %s: tovalin count() %zu tokens, tiktoken-node %.0f tokens: %s\n", encoding.c_str(),
                    counted, native_counted, agree ? "equal" : "DIFFERENT");
        tovalin::bench::print_goal_line("count 1 MB, " + encoding +
                                            " (vs tiktoken-node's count, no ids handed out on either side, same text, "
                                            "interleaved" + (agree ? ")" : "; the counts DIFFER, so the goal is MISSED)"),
                                        "tovalin count()", tovalin::bench::median(count_ms),
                                        "tiktoken-node exactNumTokensNoSpecialTokens",
                                        agree ? tovalin::bench::median(native_count_ms) : 0, "ms", 1.0);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--load-memory") return measure_one_load(argv[2], argv[3]);
    return tovalin::bench::run_with_goals(
        argc, argv,
        {{"count 1 MB, cl100k_base", "BM_CountTokens_cl100k", ""},
         {"count 1 MB, o200k_base", "BM_CountTokens_o200k", ""},
         {"estimate 1 MB", "BM_EstimateTokens", ""},
         {"load cl100k_base (vs the previous loader)", "BM_LoadEncoding_cl100k", "BM_LoadEncodingPrevious_cl100k"},
         {"load o200k_base (vs the previous loader)", "BM_LoadEncoding_o200k", "BM_LoadEncodingPrevious_o200k"}},
        [](const tovalin::bench::GoalReporter& reporter) {
            compare_loads_in_fresh_processes();
            compare_with_npm_peers(reporter);
        });
}

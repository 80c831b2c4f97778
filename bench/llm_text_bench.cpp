// Cost of reading model output: cleaning tool-call markup and building a response with tool-call
// recovery, on an ordinary reply and on hostile texts (which must stay linear in their size). No goal of
// its own: the closing lines give the medians, and the hostile text of 1 MiB against 64 KiB, 16 times
// the bytes, whose ratio is 16 when the time is linear in the size.

#include <benchmark/benchmark.h>

#include "bench_report.h"
#include "middleware/llm/reply_parsing.h"
#include "middleware/llm/tool_call_cleaning.h"
#include "utils/logger.h"

using namespace tovalin::llm;

namespace {

std::string repeat(std::string_view piece, std::size_t n) {
    std::string out;
    out.reserve(piece.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

std::string ordinary_reply() {
    return repeat("The quarterly figures show steady growth in every region; 日本 and Europe lead. ", 30) +
           "<|im_end|>";
}

Json raw_reply(std::string content) {
    Json message = Json::object();
    message["role"] = "assistant";
    message["content"] = std::move(content);
    Json choice = Json::object();
    choice["message"] = std::move(message);
    choice["finish_reason"] = "stop";
    Json raw = Json::object();
    raw["choices"] = Json::array({choice});
    return raw;
}

void BM_SanitizeOrdinaryReply(benchmark::State& state) {
    const auto text = ordinary_reply();
    for (auto _ : state) benchmark::DoNotOptimize(sanitize_content(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SanitizeOrdinaryReply);

void BM_BuildResponseWithTextCall(benchmark::State& state) {
    const auto raw = raw_reply("Let me search.\n<tool_call>\n{\"name\": \"search\", \"arguments\": {\"q\": \"weather\"}}\n"
                               "</tool_call>");
    for (auto _ : state) benchmark::DoNotOptimize(_sanitize_response(_build_response_from_raw(raw, "m")));
}
BENCHMARK(BM_BuildResponseWithTextCall);

// Unclosed call starts of every form, state.range(0) bytes of them: time per byte should stay flat.
void BM_HostileText(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    std::string text;
    for (std::string_view piece : {"{\"name\": \"a\", ", "<invoke name=\"a\">", "<tool_call>", "[TOOL_CALLS] [",
                                   "functions.a:1 {"}) {
        text += repeat(piece, size / 5 / piece.size());
    }
    const auto raw = raw_reply(text);
    for (auto _ : state) benchmark::DoNotOptimize(_sanitize_response(_build_response_from_raw(raw, "m")));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_HostileText)->Arg(64 << 10)->Arg(256 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // The recovery logs would time the console.
    for (const char* name : {"middleware.llm.reply_parsing", "middleware.llm.llm_retry"}) {
        tovalin::get_logger(name)->set_level(spdlog::level::off);
    }
    return tovalin::bench::run_with_goals(
        argc, argv,
        {{"sanitise an ordinary reply", "BM_SanitizeOrdinaryReply", ""},
         {"build a response with a text tool call", "BM_BuildResponseWithTextCall", ""},
         {"hostile text, 1 MiB vs 64 KiB (linear: 16)", "BM_HostileText/1048576", "BM_HostileText/65536"}});
}

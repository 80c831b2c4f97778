// The bot client's per-message work: reading a long-poll reply into records, writing a send body,
// preparing a long Markdown reply for a chat (plain text, then pieces), and cutting a long answer with
// emoji and other clusters into pieces by characters and by bytes. No goal of its own: the closing lines
// give the medians of the repetitions.
#include <benchmark/benchmark.h>

#include <string>

#include "bench_report.h"
#include "utils/text.h"
#include "weixin_sdk/client.h"
#include "weixin_sdk/types.h"
#include "weixin_sdk/utils.h"

namespace {

using namespace tovalin;

std::string updates_reply(int messages) {
    weixin::Value reply;
    reply["ret"] = 0;
    reply["msgs"] = weixin::Value::array();
    for (int i = 0; i < messages; ++i) {
        weixin::Value item;
        item["type"] = 1;
        item["text_item"] = {{"text", "你好，这是第 " + std::to_string(i) + " 条消息 with some English text"}};
        weixin::Value msg;
        msg["message_id"] = 7'000'000'000'000'000'000LL + i;
        msg["from_user_id"] = "wxid_" + std::to_string(i) + "@im.wechat";
        msg["context_token"] = std::string(120, 'c');
        msg["item_list"] = weixin::Value::array({item});
        reply["msgs"].push_back(msg);
    }
    reply["get_updates_buf"] = std::string(300, 'b');
    return reply.dump();
}

void BM_ReadUpdatesReply(benchmark::State& state) {
    const std::string text = updates_reply(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto parsed = utils::json_parse(text);
        auto resp = weixin::dict_to_get_updates_resp(*parsed);
        benchmark::DoNotOptimize(resp.msgs.size());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadUpdatesReply)->Arg(1)->Arg(100);

void BM_WriteSendBody(benchmark::State& state) {
    const std::string reply(2000, 'x');
    for (auto _ : state) {
        weixin::MessageItem item;
        item.type = 1;
        item.text_item = weixin::TextItem{reply};
        auto msg = weixin::WeixinClient::build_outgoing("wxid_1@im.wechat", item, std::string("ctx"));
        weixin::Value body = weixin::Value::object();
        body["msg"] = weixin::to_json(msg);
        body["base_info"] = {{"channel_version", "unknown"}};
        benchmark::DoNotOptimize(weixin::WeixinClient::dump_body(body));
    }
}
BENCHMARK(BM_WriteSendBody);

void BM_PrepareLongReply(benchmark::State& state) {
    std::string markdown;
    for (int i = 0; i < 60; ++i) {
        markdown += "## Section " + std::to_string(i) + "\n\nSome **bold** text, a [link](https://x.invalid) and `code`. ";
        markdown += "第二句话。 Another sentence here. And one more!\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n";
    }
    for (auto _ : state) {
        auto plain = weixin::markdown_to_plain_text(markdown);
        auto pieces = weixin::chunk_text(plain, 2000);
        benchmark::DoNotOptimize(pieces.size());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * markdown.size()));
}
BENCHMARK(BM_PrepareLongReply);

// A long answer as a chat model writes one: Chinese and English paragraphs with emoji, flags and joined
// emoji, about 36 KB, cut into the pieces a channel sends.
std::string mixed_answer() {
    std::string answer;
    for (int i = 0; i < 120; ++i) {
        answer += "第 " + std::to_string(i) + " 段：这是一个比较长的回答段落，包含中文、English words 和表情 😀👍🏽。";
        answer += "Flags 🇨🇳🇺🇸 and a family 👨‍👩‍👧‍👦 appear here. Another sentence follows! 再来一句话？ ";
        answer += "Combining marks: café, naïve, e\u0301. 한국어 텍스트도 있습니다.\n\n";
    }
    return answer;
}

void BM_CutLongAnswer(benchmark::State& state) {
    const std::string answer = mixed_answer();
    for (auto _ : state) {
        auto pieces = weixin::chunk_text(answer, 4000);
        benchmark::DoNotOptimize(pieces.size());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer.size()));
}
BENCHMARK(BM_CutLongAnswer);

// The same answer for a platform that counts UTF-8 bytes (2,048 a message).
void BM_CutLongAnswerByBytes(benchmark::State& state) {
    const std::string answer = mixed_answer();
    for (auto _ : state) {
        auto pieces = weixin::chunk_text(answer, 2048, true, utils::TextUnit::utf8_bytes);
        benchmark::DoNotOptimize(pieces.size());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer.size()));
}
BENCHMARK(BM_CutLongAnswerByBytes);

}  // namespace

int main(int argc, char** argv) {
    return tovalin::bench::run_with_goals(argc, argv,
                                          {{"read a long-poll reply of 100 messages", "BM_ReadUpdatesReply/100", ""},
                                           {"write a send body", "BM_WriteSendBody", ""},
                                           {"prepare a long Markdown reply", "BM_PrepareLongReply", ""},
                                           {"cut a long mixed answer into 4,000-character pieces", "BM_CutLongAnswer", ""},
                                           {"cut it into 2,048-byte pieces", "BM_CutLongAnswerByBytes", ""}});
}

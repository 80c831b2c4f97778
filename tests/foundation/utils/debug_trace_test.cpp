#include "utils/debug_trace.h"

#include <mutex>
#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include "middleware/config/config_manager.h"
#include "support/temp_home.h"
#include "utils/logger.h"
#include "utils/text.h"
#include "utils/token_counter.h"

using namespace tovalin::utils;
using nlohmann::ordered_json;

namespace {

struct Record {
    spdlog::level::level_enum level;
    std::string text;
};

class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<Record> records;

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        if (std::string_view(msg.logger_name.data(), msg.logger_name.size()) != "utils.debug_trace") return;
        records.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}
};

// Collects the trace's records (every level) for one test.
class TraceTest : public tovalin::test::TempHome {
protected:
    void SetUp() override { tovalin::add_log_sink(sink_); }
    void TearDown() override {
        tovalin::remove_log_sink(sink_);
        tovalin::reset_logging_for_tests();
        TempHome::TearDown();
    }
    std::vector<std::string> take() {
        tovalin::flush_logs();
        std::vector<std::string> out;
        for (const auto& r : sink_->records) out.push_back(r.text);
        levels_.clear();
        for (const auto& r : sink_->records) levels_.push_back(r.level);
        sink_->records.clear();
        return out;
    }
    const std::vector<spdlog::level::level_enum>& levels() const { return levels_; }

private:
    std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
    std::vector<spdlog::level::level_enum> levels_;
};

std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

TEST(TraceText, TruncateCountsCodePoints) {
    EXPECT_EQ(truncate_text(""), "");
    EXPECT_EQ(truncate_text(repeat("·", 500)), repeat("·", 500));
    EXPECT_EQ(truncate_text(repeat("·", 501)), repeat("·", 500) + "...");
    EXPECT_EQ(truncate_text("abcdef", 3, "…"), "abc…");
    EXPECT_EQ(cp_length(SEPARATOR_DOTTED), 80u);
    EXPECT_EQ(SEPARATOR_THICK, std::string(80, '='));
    EXPECT_EQ(MARKER_WARNING, "\u26A0\uFE0F");
    EXPECT_EQ(MARKER_INFO, "\u2139\uFE0F");
}

TEST(TraceText, TruncateDictCutsLongTextsOnly) {
    const ordered_json data = {{"long", std::string(201, 'x')}, {"ok", std::string(200, 'y')},
                               {"n", 5}, {"nested", {{"deep", std::string(300, 'z')}}}};
    const ordered_json out = truncate_dict(data);
    EXPECT_EQ(out["long"], std::string(200, 'x') + "...");
    EXPECT_EQ(out["ok"], data["ok"]);
    EXPECT_EQ(out["n"], 5);
    EXPECT_EQ(out["nested"], data["nested"]);
    EXPECT_EQ(format_json({{"名前", "値"}, {"k", std::string(250, 'a')}}),
              "{\n  \"名前\": \"値\",\n  \"k\": \"" + std::string(200, 'a') + "...\"\n}");
}

TEST(TraceText, SecretsAreMasked) {
    struct Case {
        const char* key;
        bool secret;
    };
    const Case keys[] = {{"api_key", true},     {"TAVILY_API_KEY", true}, {"apiKey", true},  {"access_token", true},
                         {"app_secret", true},  {"password", true},       {"Authorization", true},
                         {"bot_token", true},   {"max_tokens", false},    {"model", false},  {"keyword", false},
                         {"monkey", false},     {"query", false}};
    for (const auto& c : keys) EXPECT_EQ(is_secret_key(c.key), c.secret) << c.key;

    EXPECT_EQ(mask_secret("short"), "****");
    EXPECT_EQ(mask_secret("sk-1234567890abcdef"), "sk-1****cdef");
    EXPECT_EQ(mask_secret(""), "");

    struct Text {
        const char* in;
        const char* out;
    };
    const Text texts[] = {
        {"my key is sk-abcdefghijklmnop1234 ok", "my key is sk-a****1234 ok"},
        {"Authorization: Bearer abcdefghijklmnop", "Authorization: Bearer abcd****mnop"},
        {"TAVILY_API_KEY=tvly-1234567890", "TAVILY_API_KEY=tvly****7890"},
        {R"({"app_secret": "s3cr3t-value-long"})", R"({"app_secret": "s3cr****long"})"},
        {"password: hunter2", "password: ****"},
        {"max_tokens: 4096, tokens used 12", "max_tokens: 4096, tokens used 12"},
        {"a plain sentence about keys and tokens", "a plain sentence about keys and tokens"},
        {"POST http://bob:hunter2hunter2@10.0.0.5:8080/v1 failed", "POST http://bob:hunt****ter2@10.0.0.5:8080/v1 failed"},
        {"proxy socks5://u:pw@proxy:1080 and https://host/x?a=b@c", "proxy socks5://u:****@proxy:1080 and https://host/x?a=b@c"},
    };
    for (const auto& t : texts) EXPECT_EQ(redact_secrets(t.in), t.out) << t.in;

    const ordered_json masked = mask_secrets({{"headers", {{"Authorization", "Bearer abcdefghijkl"}}},
                                              {"list", {{{"token", "abcdefghijklmnop"}}}},
                                              {"max_tokens", 100}});
    EXPECT_EQ(masked["headers"]["Authorization"], "Bear****ijkl");
    EXPECT_EQ(masked["list"][0]["token"], "abcd****mnop");
    EXPECT_EQ(masked["max_tokens"], 100);
}

TEST_F(TraceTest, AgentPhaseRecords) {
    log_agent_phase("PLANNING", "step-1", std::string(250, 'd'));
    EXPECT_EQ(take(), (std::vector<std::string>{"", "🤖 PHASE: PLANNING", "  Step: step-1",
                                                "  Details: " + std::string(200, 'd') + "...", SEPARATOR_DOTTED}));
    for (auto l : levels()) EXPECT_EQ(l, spdlog::level::debug);
    log_agent_phase("DIRECT");
    EXPECT_EQ(take(), (std::vector<std::string>{"", "🤖 PHASE: DIRECT", SEPARATOR_DOTTED}));
}

TEST_F(TraceTest, ToolEndPreviewsTwentyLinesAndMarksACut) {
    std::string long_result;
    for (int i = 0; i < 40; ++i) long_result += std::string(29, 'r') + "\n";  // 1200 characters
    log_tool_end("read_file", long_result, 1.5);
    auto records = take();
    ASSERT_EQ(records.size(), 4u + 20u + 2u);
    EXPECT_EQ(records[0], SEPARATOR_DOTTED);
    EXPECT_EQ(records[1], "✅ TOOL CALL END: read_file");
    EXPECT_EQ(records[2], "  Duration: 1.50s");
    EXPECT_EQ(records[3], "  Result Preview:");
    EXPECT_EQ(records[4], "    " + std::string(29, 'r'));
    EXPECT_EQ(records[24], "    ... (truncated)");
    EXPECT_EQ(records[25], SEPARATOR_THIN);

    log_tool_end("bash", std::string(700, 'x'), 0.004, false);
    EXPECT_EQ(take(), (std::vector<std::string>{SEPARATOR_DOTTED, "❌ TOOL CALL END: bash", "  Duration: 0.00s",
                                                "  Result Preview:", "    " + std::string(700, 'x'), SEPARATOR_THIN}));
}

TEST_F(TraceTest, LlmRequestListsMessagesAndTools) {
    const ordered_json messages = ordered_json::parse(R"([
        {"role": "system", "content": "line one\nline two"},
        {"role": "user", "content": [{"type": "text", "text": "hi"}]},
        {"content": null},
        "not a map"])");
    const ordered_json tools = ordered_json::parse(R"([{"type": "function", "function": {"name": "search"}}, {}])");
    log_llm_request(messages, tools);
    // 3 (reply priming) + 3 + "system" 1 + 5, + 3 + "user" 1 + "hi" 1, + 3, + 3 + "not a map" 3: js-tiktoken's
    // cl100k_base counts.
    EXPECT_EQ(take(), (std::vector<std::string>{
                          "", "🧠 LLM REQUEST", SEPARATOR_THIN, "  Input Tokens: 26",
                          SEPARATOR_DOTTED, "  [0] system:", "      line one", "      line two", "  [1] user:",
                          R"(      [{"type": "text", "text": "hi"}])", "  [2] unknown:", "  [3] unknown:",
                          "      not a map", "  Tools: 2 available", "    - search", "    - unknown", SEPARATOR_DOTTED}));

    log_llm_request(ordered_json::array());
    EXPECT_EQ(take(), (std::vector<std::string>{"", "🧠 LLM REQUEST", SEPARATOR_THIN, "  (no messages)", SEPARATOR_DOTTED}));
}

TEST_F(TraceTest, LlmResponseUsageToolCallsAndContent) {
    const ordered_json response = ordered_json::parse(R"({
        "content": "first\nsecond",
        "finish_reason": "tool_calls",
        "usage": {"prompt_tokens": 0, "completion_tokens": 12, "total_tokens": 30},
        "tool_calls": [
          {"id": "a", "name": "search", "arguments": {"query": "weather", "api_key": "sk-0123456789abcdefXYZ"}},
          {"id": "b", "type": "function", "function": {"name": "fetch", "arguments": "{\"url\": \"http://x\"}"}},
          {"id": "c", "name": "broken", "arguments": "{not json"}
        ]})");
    log_llm_response(response);
    EXPECT_EQ(take(), (std::vector<std::string>{"", "🧠 LLM RESPONSE", SEPARATOR_THIN,
                                                "  Output Tokens: 12 (Prompt: N/A, Total: 30)",
                                                "  Finish Reason: tool_calls", "  Tool Calls: 3", "    [0] search",
                                                "        query: weather", "        api_key: sk-0****fXYZ",
                                                "    [1] fetch", "        url: http://x", "    [2] broken",
                                                "        args: {not json", "  Content:", "      first",
                                                "      second", SEPARATOR_DOTTED}));

    log_llm_response(ordered_json::parse(R"({"content": "hello there", "usage": {}, "finish_reason": null})"));
    auto records = take();
    EXPECT_EQ(records[3], "  Output Tokens: 2 (estimated, API returned empty usage)");  // "hello there": 2 tokens
    EXPECT_EQ(records[4], "  Finish Reason: None");
    log_llm_response(ordered_json::parse(R"({"content": "hello there", "usage": {"total_tokens": 0}})"));
    EXPECT_EQ(take()[3], "  Output Tokens: 2 (estimated)");
}

TEST_F(TraceTest, ToolStartMasksAndCutsArguments) {
    log_tool_start("search_web", {{"query", std::string(180, 'q')}, {"token", "abcdefghijklmnop"}}, "call_1");
    EXPECT_EQ(take(), (std::vector<std::string>{"", "🔧 TOOL CALL START: search_web", SEPARATOR_THIN,
                                                "  Call ID: call_1", "  query: " + std::string(150, 'q') + "...",
                                                "  token: abcd****mnop", SEPARATOR_DOTTED}));
}

TEST_F(TraceTest, SandboxShowsOnlyTheFirstFiveVariableNames) {
    log_sandbox_exec(std::string(250, 'c'), "/tmp/run",
                     std::vector<std::string>{"PATH", "HOME", "LANG", "UV_CACHE_DIR", "TOVALIN_X", "SIXTH"});
    EXPECT_EQ(take(), (std::vector<std::string>{"", "📦 SANDBOX EXEC", SEPARATOR_THIN, "  Command: " + std::string(200, 'c'),
                                                "  Working Dir: /tmp/run",
                                                "  Env Keys: ['PATH', 'HOME', 'LANG', 'UV_CACHE_DIR', 'TOVALIN_X']",
                                                SEPARATOR_DOTTED}));
}

TEST_F(TraceTest, DebugMarkerLevelsAndData) {
    log_debug_marker("Plan", {{"steps", 2}}, "no-such-level");
    EXPECT_EQ(take(), (std::vector<std::string>{"", SEPARATOR_THIN, "ℹ️ Plan", "  {", "    \"steps\": 2", "  }",
                                                SEPARATOR_THIN}));
    for (auto l : levels()) EXPECT_EQ(l, spdlog::level::info);

    ordered_json big = ordered_json::object();
    for (int i = 0; i < 60; ++i) big["k" + std::to_string(100 + i)] = i;
    log_debug_marker("Big", big, "debug");
    const auto records = take();
    EXPECT_EQ(records.size(), 3u + 50u + 1u);
    for (auto l : levels()) EXPECT_EQ(l, spdlog::level::debug);
}

TEST_F(TraceTest, OfferedRecords) {
    log_llm_stream_chunk("c", 1);
    log_llm_stream_chunk("c", 4);
    log_llm_stream_chunk("c", 40);
    EXPECT_EQ(take(), (std::vector<std::string>{"🧠 STREAM CHUNK #1: c", "🧠 STREAM CHUNK #40: c"}));

    std::vector<std::string> packages;
    for (int i = 0; i < 12; ++i) packages.push_back("pkg" + std::to_string(i));
    log_pip_install(packages, "/venv/bin/python");
    auto records = take();
    EXPECT_EQ(records[4], "  Packages (12):");
    EXPECT_EQ(records[14], "    - pkg9");
    EXPECT_EQ(records[15], "    ... and 2 more");

    std::string code;
    for (int i = 1; i <= 32; ++i) code += "x = " + std::to_string(i) + (i < 32 ? "\n" : "");
    log_python_exec(code);
    records = take();
    EXPECT_EQ(records[4], "      1: x = 1");
    EXPECT_EQ(records[33], "     30: x = 30");
    EXPECT_EQ(records[34], "    ... (2 more lines)");
    log_python_exec();
    EXPECT_EQ(take()[3], "  Code: (none)");

    log_error_context(std::runtime_error("boom"), "while planning");
    EXPECT_EQ(take(), (std::vector<std::string>{"", SEPARATOR_THICK, "❌ ERROR OCCURRED", SEPARATOR_THICK,
                                                "Context: while planning", "Exception: std::runtime_error: boom",
                                                SEPARATOR_THICK}));
    for (auto l : levels()) EXPECT_EQ(l, spdlog::level::err);

    log_agent_end("s1", 2.346, false);
    EXPECT_EQ(take(), (std::vector<std::string>{SEPARATOR_THIN, "❌ AGENT END", "  Session ID: s1", "  Duration: 2.35s",
                                                SEPARATOR_THICK, ""}));
}

TEST_F(TraceTest, TraceReachesTheConsoleButNotAnInfoFile) {
    testing::internal::CaptureStderr();
    ASSERT_TRUE(tovalin::setup_logger({.log_dir = home() / "logs", .file_level = "INFO", .enable_console = true}));
    log_agent_phase("REFLECT");
    tovalin::flush_logs();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("utils.debug_trace:log_agent_phase:"), std::string::npos) << err;
    EXPECT_NE(err.find("🤖 PHASE: REFLECT"), std::string::npos);
    EXPECT_EQ(tovalin::test::read_file(tovalin::current_log_file()).find("PHASE"), std::string::npos);
}

// A configured key that a tool prints (or a message quotes) bare, with no key name beside it, is
// masked by its value in the log file and on the console; the pattern rules alone would pass it.
TEST_F(TraceTest, ConfiguredSecretsAreMaskedByValueInTheFileAndOnTheConsole) {
    namespace fs = std::filesystem;
    forget_secret_values_for_tests();
    const fs::path packaged = tovalin::test::source_dir() / "resources" / "config";
    const tovalin::config::ConfigResources res{packaged / "system_config.json", packaged / "user_config_tlp.json",
                                               packaged / "user_config_schema.json"};
    const std::string llm_key = "Qz7pLmN4xR2vT9wY";  // no "sk-", no key name: invisible to the patterns
    const std::string im_secret = "feishuAppSecretValue42";
    const std::string search_key = "tvly0123456789abc";
    const fs::path config = home() / "tovalin_r" / "config.json";
    tovalin::test::write_file(config, ordered_json::parse(R"({
      "app": {"theme": "dark", "language": "en-US"},
      "llm": {"active_profile": "a", "profiles": {"a": {"model": "openai/gpt-4o", "api_key": ")" + llm_key + R"("}}},
      "env": {"TAVILY_API_KEY": ")" + search_key + R"("},
      "im": {"platform": "feishu", "feishu": {"enabled": false, "app_id": "cli_a1", "app_secret": ")" + im_secret + R"("}},
      "gateway": {"enabled": true}
    })").dump(2));
    tovalin::config::ConfigManager manager(config, res);
    manager.load();

    testing::internal::CaptureStderr();
    ASSERT_TRUE(tovalin::setup_logger(
        {.log_dir = home() / "logs", .console_level = "DEBUG", .file_level = "DEBUG", .enable_console = true}));
    const std::string printed = "the skill printed " + llm_key + " and " + im_secret + "\nthen " + search_key;
    log_tool_end("bash", printed, 0.2);
    tovalin::get_logger("core.skill.tool_bridge")->debug("Tool result: {}", printed);
    tovalin::get_logger("core.skill.tool_bridge")->info("after the secrets");
    tovalin::flush_logs();
    const std::string console = testing::internal::GetCapturedStderr();
    const std::string file = tovalin::test::read_file(tovalin::current_log_file());

    for (const auto* where : {&console, &file}) {
        SCOPED_TRACE(where == &console ? "console" : "file");
        EXPECT_NE(where->find("after the secrets"), std::string::npos);
        for (const auto& secret : {llm_key, im_secret, search_key}) {
            EXPECT_EQ(where->find(secret), std::string::npos) << secret;
            EXPECT_NE(where->find(mask_secret(secret)), std::string::npos) << secret;
        }
    }
    // A short configured value is left to the pattern rules: masking a common word everywhere would
    // garble the log.
    remember_secret_values(ordered_json{{"password", "abc"}});
    EXPECT_EQ(redact_secrets("abc def"), "abc def");
    forget_secret_values_for_tests();
    EXPECT_EQ(redact_secrets("api_key=" + llm_key).find(llm_key), std::string::npos) << "the pattern rule still applies";
    EXPECT_EQ(redact_secrets("value " + llm_key), "value " + llm_key);
}

}  // namespace

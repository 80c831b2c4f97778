// Building the bounded context of one turn for a session with many stored messages: the history load
// from the SQLite chat store (slimming, rounds, the compaction decision), the digest for intent and
// planning, and the bounded assembly from the block log with its token counts.
// No goal of its own: the closing lines give the medians of the repetitions.
// Run from a release build: build/release/bench/context_manager_bench
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "bench_report.h"
#include "core/tovalin_r/core/context/context_manager.h"
#include "middleware/storage/database.h"
#include "middleware/storage/models.h"
#include "shared/chat/chat_manager.h"
#include "utils/logger.h"
#include "utils/text.h"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using tovalin::agent::ContextManager;
using tovalin::agent::Json;

// Every word is "t" and a number counted up from seed * 7919, so two seeds share no word while
// count stays at or below 7919 (the largest here is 3000). words(1, 3) gives "t7919 t7920 t7921 ";
// each 15th word ends in a newline instead of a space.
std::string words(int seed, int count) {
    std::string text;
    for (int w = 0; w < count; ++w) text += "t" + std::to_string(seed * 7919 + w) + (w % 15 == 14 ? "\n" : " ");
    return text;
}

// `messages` stored messages in turns of four: question, call, long skill reply, answer.
void store_session(const fs::path& db, const std::string& session, int messages) {
    // A connection of its own, beside the one ChatManager uses; the tables must exist before this
    // runs.
    auto conn = tovalin::storage::open_database_connection(db);
    // One transaction around all the inserts: outside it SQLite would commit each row by itself,
    // which is far slower for 10,000 rows.
    conn.exec("BEGIN");
    conn.exec("INSERT INTO sessions (id, title, description, status, meta_info, conversation_count, total_tokens, "
              "created_at, updated_at) VALUES ('" + session +
              "', 'bench', NULL, 'active', '{}', 0, 0, '2026-12-14 10:00:00.000000', '2026-12-14 10:00:00.000000')");
    auto stmt = conn.prepare(
        "INSERT INTO conversations (id, session_id, sequence, role, title, content, tool_calls, tool_call_id, meta_info, "
        "tokens, created_at, updated_at) VALUES (?, ?, ?, ?, 't', ?, ?, ?, '{}', 0, '2026-12-14 10:00:00.000000', "
        "'2026-12-14 10:00:00.000000')");
    for (int n = 0; n < messages; ++n) {
        // For n = 6 this gives turn 1, id "call_1" and case 2, the tool's reply; the row is stored
        // as "m6" with sequence 7.
        const int turn = n / 4;
        const std::string id = "call_" + std::to_string(turn);
        std::string role = "user";
        std::string content = "Question " + std::to_string(turn) + ": summarise part " + std::to_string(turn);
        std::optional<std::string> calls;
        std::optional<std::string> call_id;
        switch (n % 4) {
            case 1:
                role = "assistant";
                content.clear();
                // The id is spliced between two raw strings; the reply row of the same turn
                // carries it as tool_call_id, which ties the two together.
                calls = R"([{"id": ")" + id + R"(", "type": "function", "function": {"name": "execute_skill", "arguments": "{}"}}])";
                break;
            case 2: {
                role = "tool";
                Json reply{{"ok", true}, {"status", "success"}, {"summary", "read"}, {"skill_name", "pdf"}};
                // For turn 1 these are 800 words of five characters and a separator, 4,800
                // characters.
                reply["output"] = words(turn, 800);
                content = tovalin::utils::json_dumps(reply);
                call_id = id;
                break;
            }
            case 3:
                role = "assistant";
                content = "Part " + std::to_string(turn) + " is about " + words(turn, 80);
                break;
            default:
                break;
        }
        // SQLite refuses new bindings on a statement that has been stepped and not reset.
        stmt.reset();
        stmt.bind(1, "m" + std::to_string(n)).bind(2, session).bind(3, static_cast<std::int64_t>(n + 1)).bind(4, role);
        stmt.bind(5, content).bind(6, calls).bind(7, call_id);
        stmt.step();
    }
    conn.exec("COMMIT");
}

template <typename T>
T run(asio::io_context& io, asio::awaitable<T> work) {
    // The coroutine only starts to run inside io.run(), which returns once no work is left, so
    // get() then finds the result ready or rethrows what the coroutine threw.
    auto result = asio::co_spawn(io, std::move(work), asio::use_future);
    // A run() that ran out of work leaves the context stopped. Without the restart, the next run()
    // would return at once and get() would wait forever.
    io.restart();
    io.run();
    return result.get();
}

// The library may call this function several times while it settles the iteration count, and each
// call builds its own folder and database; only the loop over `state` is timed.
void BM_BoundedContext(benchmark::State& state) {
    const int stored = static_cast<int>(state.range(0));
    // Declared first, so it is destroyed last, after the context manager that works in the folder.
    tovalin::bench::TempBenchFolder dir("context-manager");
    const fs::path db = dir.path() / "tovalin_r.db";
    auto manager = std::make_shared<tovalin::storage::DatabaseManager>();
    manager->init(tovalin::storage::db_url_from_path(db));
    tovalin::storage::create_tables(manager->engine());
    tovalin::chat::ChatManager::initialize(manager);
    const std::string session = "bench-session";
    store_session(db, session, stored);

    tovalin::agent::ContextManagerOptions options;
    options.context_dir = dir.path() / "context";
    options.model_settings = [] {
        return tovalin::agent::ModelSettings{.model = "gpt-4o", .input_budget = 14000, .max_tokens = 2000};
    };
    // Answers at once with a fixed text, so no model's response time enters the measurement.
    options.llm = [](std::optional<std::string>, Json, std::optional<std::int64_t>) -> asio::awaitable<std::string> {
        co_return std::string("summary");
    };
    // Captures nothing and takes `id` by value: parameters are kept in the coroutine's frame,
    // while captures would live in the lambda object and could be gone when the body runs.
    options.history_loader = [](std::string id, std::int64_t limit) -> asio::awaitable<Json> {
        Json records = Json::array();
        for (auto& r : tovalin::chat::ChatManager::get_conversation_history(id, static_cast<int>(limit))) {
            records.push_back(std::move(r));
        }
        co_return records;
    };
    ContextManager cm(session, {}, options);
    // The block log of the latest turns, long results folded into artifacts.
    for (int turn = 0; turn < 20; ++turn) {
        cm.start_new_block("Question " + std::to_string(turn));
        cm.append_block_event(tovalin::agent::make_event("assistant", {}));
        tovalin::agent::EventFields call{.tool_name = "execute_skill", .args_summary = R"({"skill_name": "pdf"})"};
        // The same id is given to persist_tool_result below, linking the call to its result.
        call.extra["tool_call_id"] = "call_" + std::to_string(turn);
        cm.append_block_event(tovalin::agent::make_event("tool_call", call));
        // Odd turns get 3000 words and even turns 400, so the log holds both long and short
        // results.
        cm.persist_tool_result("call_" + std::to_string(turn), "execute_skill", words(turn, turn % 2 ? 3000 : 400), "effective");
        cm.append_block_event(tovalin::agent::make_event("assistant", {.text = "Part done."}));
    }
    // Opened once, ahead of the timing, with the same question the loop asks.
    cm.start_new_block("Compare the last two parts");

    asio::io_context io;
    std::size_t tokens = 0;
    for (auto _ : state) {
        const Json history = run(io, cm.load_history(std::string("Compare the last two parts")));
        benchmark::DoNotOptimize(cm.build_history_summary(history));
        const Json messages = run(io, cm.assemble_messages_bounded("Compare the last two parts", std::nullopt, {}));
        // Overwritten on each pass: the counter reports the last assembly.
        tokens = static_cast<std::size_t>(cm.total_tokens());
        benchmark::DoNotOptimize(messages);
    }
    state.counters["prompt_tokens"] = static_cast<double>(tokens);
    state.counters["stored_messages"] = stored;
    // Has to come after the loop, since the history loader reads through ChatManager.
    tovalin::chat::ChatManager::initialize();
}
// 1000 messages make 250 turns and 10000 make 2500. The argument becomes part of the benchmark's
// name, such as BM_BoundedContext/1000, which main uses to pick the medians, so change both
// together.
BENCHMARK(BM_BoundedContext)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Each assembly logs a few lines; on the console they would measure the terminal.
    for (const char* name : {"core.tovalin_r.core.context.context_manager", "core.tovalin_r.core.context.block_manager",
                             "core.tovalin_r.core.context.runtime_state", "core.tovalin_r.core.context.scratchpad"}) {
        // Set before the runs start; warnings and errors still come through.
        tovalin::get_logger(name)->set_level(spdlog::level::warn);
    }
    return tovalin::bench::run_with_goals(argc, argv,
                                          {{"bounded context, 1,000 stored messages", "BM_BoundedContext/1000", ""},
                                           {"bounded context, 10,000 stored messages", "BM_BoundedContext/10000", ""}});
}

// Storage speed: writing chat history, the sidebar's session list, loading a long session, and vector
// search next to a plain brute-force scan of the same vectors.
//
//   build/release/bench/storage_bench
//
// Goals: the sidebar list and a 10,000-message history each under 20 ms; a vector search within twice
// the time of a brute-force scan in memory whose rows' lengths are computed beforehand; the history
// within 1.2 times a direct SQLite read of the same rows in this process, the least any reader spends:
// a connection opened as the application opens its own (SQLITE_OPEN_NOMUTEX, the same pragmas), the
// same query, the text columns the records keep as text copied into plain strings, and the columns the
// records decode (JSON, times) read as text where SQLite holds it, without a copy. The ratio is the cost
// of decoding those columns into records and of the facade's work.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <random>

#include <sqlite3.h>

#include "bench_report.h"
#include "middleware/storage/conversation_service.h"
#include "middleware/storage/database.h"
#include "middleware/storage/models.h"
#include "middleware/storage/session_service.h"
#include "middleware/storage/vector_storage.h"
#include "shared/chat/chat_manager.h"
#include "utils/text.h"

namespace {

using namespace tovalin;

std::filesystem::path bench_dir() {
    static const std::filesystem::path dir = [] {
        auto d = std::filesystem::temp_directory_path() / ("tovalin-storage-bench-" + std::to_string(::getpid()));
        std::filesystem::remove_all(d);
        std::filesystem::create_directories(d);
        return d;
    }();
    return dir;
}

std::shared_ptr<storage::DatabaseManager> fresh_database(const std::string& name) {
    const auto path = bench_dir() / name;
    std::filesystem::remove(path);
    auto manager = std::make_shared<storage::DatabaseManager>();
    manager->init(storage::db_url_from_path(path));
    storage::create_tables(manager->engine());
    return manager;
}

const std::string kContent = std::string(
    "Could you summarise the attached quarterly report and list the three largest cost increases, with the "
    "department and the amount? Keep it short, a table is fine.");

void add_message(const storage::ConversationService& conversations, const std::string& session, int i) {
    storage::ConversationCreate data{.session_id = session, .role = i % 2 ? "assistant" : "user", .title = "t",
                                     .content = kContent};
    data.meta_info = storage::Json{{"timestamp", "2026-12-14T10:00:00"}, {"model_name", "gpt-x"}};
    data.tokens = 42;
    conversations.create(data);
}

// One database shared by the read benchmarks: 1,000 sessions of 100 messages, and one of 10,000.
struct ReadFixture {
    std::shared_ptr<storage::DatabaseManager> manager;
    std::string long_session;
};

// Filled in one transaction (the rows are what the services write; only the write pattern differs).
void bulk_messages(storage::DbSession& db, const std::vector<std::string>& sessions, int count) {
    auto insert = db.prepare(
        "INSERT INTO conversations (id, session_id, sequence, role, title, content, content_detail, tool_calls, "
        "tool_call_id, meta_info, tokens, created_at, updated_at) VALUES (?, ?, ?, ?, 't', ?, NULL, NULL, NULL, "
        "'{\"timestamp\": \"2026-12-14T10:00:00\", \"model_name\": \"gpt-x\"}', 42, ?, ?)");
    for (int i = 0; i < count; ++i) {
        const auto now = utils::format_stored(utils::now_stored());
        insert.reset();
        insert.bind(1, utils::uuid4()).bind(2, sessions[static_cast<std::size_t>(i) % sessions.size()]);
        insert.bind(3, i / static_cast<int>(sessions.size()) + 1).bind(4, i % 2 ? "assistant" : "user");
        insert.bind(5, kContent).bind(6, now).bind(7, now);
        insert.run();
    }
}

// The sessions' counters as the services keep them, after a bulk fill.
void count_messages(storage::DbSession& db) {
    db.conn().exec(
        "UPDATE sessions SET conversation_count = (SELECT COUNT(*) FROM conversations c WHERE c.session_id = "
        "sessions.id), total_tokens = (SELECT COALESCE(SUM(tokens), 0) FROM conversations c WHERE c.session_id "
        "= sessions.id)");
}

ReadFixture& read_fixture() {
    static ReadFixture fixture = [] {
        ReadFixture f;
        f.manager = fresh_database("read.db");
        storage::SessionService sessions(f.manager);
        std::vector<std::string> ids;
        for (int s = 0; s < 1000; ++s) ids.push_back(sessions.create({.title = "Session " + std::to_string(s)}).id);
        f.long_session = sessions.create({.title = "long"}).id;
        auto db = sessions.session();
        db.begin_write();
        bulk_messages(db, ids, 100'000);
        bulk_messages(db, {f.long_session}, 10'000);
        count_messages(db);
        db.commit();
        chat::ChatManager::initialize(f.manager);
        return f;
    }();
    return fixture;
}

// Inserting into a history of 100,000 messages in 1,000 sessions: the history is filled in one
// transaction (the rows the services write), then 5,000 more messages are timed, each insert its own
// transaction as the application writes them. Timing all 100,000 that way took minutes a repetition
// while the figure per message is the same: what matters is the size of the tables and indexes the
// insert goes into, which is that of the full history.
void BM_Insert5kMessagesInto100kIn1000Sessions(benchmark::State& state) {
    constexpr int kTimed = 5'000;
    std::chrono::steady_clock::duration inserting{};
    for (auto _ : state) {
        state.PauseTiming();
        auto manager = fresh_database("insert.db");
        storage::SessionService sessions(manager);
        storage::ConversationService conversations(manager);
        std::vector<std::string> ids;
        for (int s = 0; s < 1000; ++s) ids.push_back(sessions.create({.title = "Session " + std::to_string(s)}).id);
        {
            auto db = sessions.session();
            db.begin_write();
            bulk_messages(db, ids, 100'000);
            count_messages(db);
            db.commit();
        }
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kTimed; ++i) add_message(conversations, ids[static_cast<std::size_t>(i % 1000)], i);
        inserting += std::chrono::steady_clock::now() - start;
    }
    // Wall microseconds per message (the library's rate counters divide by CPU seconds).
    state.counters["per_message_us"] = std::chrono::duration<double, std::micro>(inserting).count() /
                                       (kTimed * static_cast<double>(state.iterations()));
}
BENCHMARK(BM_Insert5kMessagesInto100kIn1000Sessions)->Iterations(1)->Unit(benchmark::kMillisecond);

// The baseline: the same query on a connection of its own, opened and set up as the application opens
// its connections (storage/database.cpp, sqlite_db.cpp); the columns the records keep as text copied into
// plain strings (NULL as empty), the integers read, and the columns the records decode (content_detail,
// tool_calls, meta_info, created_at, updated_at) read as text where SQLite holds it, only their lengths
// kept: the application decodes those in place, copying none of their text.
struct PlainRow {
    std::string columns[13];
    std::int64_t sequence = 0;
    std::int64_t tokens = 0;
    std::size_t decoded_bytes = 0;
};

void BM_LoadHistory10kMessagesDirectSqlite(benchmark::State& state) {
    auto& f = read_fixture();
    sqlite3* db = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2((bench_dir() / "read.db").c_str(), &db, flags, nullptr) != SQLITE_OK) {
        state.SkipWithError("cannot open the database");
        sqlite3_close(db);
        return;
    }
    sqlite3_busy_timeout(db, 30'000);
    for (const char* pragma : {"PRAGMA foreign_keys = ON;", "PRAGMA journal_mode = WAL;", "PRAGMA synchronous = NORMAL;",
                               "PRAGMA mmap_size = 268435456;"})
        sqlite3_exec(db, pragma, nullptr, nullptr, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT id, session_id, sequence, role, title, content, content_detail, tool_calls, "
                       "tool_call_id, meta_info, tokens, created_at, updated_at FROM conversations WHERE "
                       "session_id = ? ORDER BY sequence ASC, rowid ASC LIMIT ?",
                       -1, &stmt, nullptr);
    for (auto _ : state) {
        sqlite3_reset(stmt);
        sqlite3_bind_text(stmt, 1, f.long_session.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(stmt, 2, 10'000);
        std::vector<PlainRow> rows;
        rows.reserve(10'000);
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            PlainRow& row = rows.emplace_back();
            for (int c : {0, 1, 3, 4, 5, 8}) {
                const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
                if (text) row.columns[c].assign(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, c)));
            }
            for (int c : {6, 7, 9, 11, 12}) {
                benchmark::DoNotOptimize(sqlite3_column_text(stmt, c));
                row.decoded_bytes += static_cast<std::size_t>(sqlite3_column_bytes(stmt, c));
            }
            row.sequence = sqlite3_column_int64(stmt, 2);
            row.tokens = sqlite3_column_int64(stmt, 10);
        }
        if (rows.size() != 10'000) state.SkipWithError("wrong row count");
        benchmark::DoNotOptimize(rows.data());
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
}
BENCHMARK(BM_LoadHistory10kMessagesDirectSqlite)->Unit(benchmark::kMillisecond);

// The storage layer alone: the same 10,000 rows as read records.
void BM_LoadHistory10kMessagesService(benchmark::State& state) {
    auto& f = read_fixture();
    storage::ConversationService conversations(f.manager);
    for (auto _ : state) benchmark::DoNotOptimize(conversations.list_by_session(f.long_session, 10'000));
}
BENCHMARK(BM_LoadHistory10kMessagesService)->Unit(benchmark::kMillisecond);

// The sidebar: the 50 most recently changed sessions of 1,001.
void BM_SidebarListSessions(benchmark::State& state) {
    read_fixture();
    for (auto _ : state) benchmark::DoNotOptimize(chat::ChatManager::list_sessions(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_SidebarListSessions)->Arg(50)->Arg(100)->Unit(benchmark::kMillisecond);

// Opening a session of 10,000 messages: every message as a ConversationInfo, oldest first.
void BM_LoadHistory10kMessages(benchmark::State& state) {
    auto& f = read_fixture();
    for (auto _ : state) {
        auto rows = chat::ChatManager::list_conversations(f.long_session, 10'000);
        if (rows.size() != 10'000) state.SkipWithError("wrong row count");
        benchmark::DoNotOptimize(rows);
    }
}
BENCHMARK(BM_LoadHistory10kMessages)->Unit(benchmark::kMillisecond);

// The agent's model context of that session: its newest 20 messages.
void BM_ModelContextHistory(benchmark::State& state) {
    auto& f = read_fixture();
    for (auto _ : state) benchmark::DoNotOptimize(chat::ChatManager::get_conversation_history(f.long_session, 20));
}
BENCHMARK(BM_ModelContextHistory)->Unit(benchmark::kMicrosecond);

constexpr int kVectors = 10'000;
constexpr int kDimension = 1024;

struct VectorFixture {
    std::vector<float> data;   // kVectors rows of kDimension
    std::vector<float> norms;  // each row's length, computed once (as an index would keep it)
    std::vector<float> query;
    std::unique_ptr<storage::VectorStorage> store;
};

std::vector<float> random_unit(std::mt19937& rng) {
    std::normal_distribution<float> normal;
    std::vector<float> v(kDimension);
    float norm = 0;
    for (auto& x : v) {
        x = normal(rng);
        norm += x * x;
    }
    for (auto& x : v) x /= std::sqrt(norm);
    return v;
}

VectorFixture& vector_fixture() {
    static VectorFixture fixture = [] {
        VectorFixture f;
        std::mt19937 rng(7);
        f.data.reserve(static_cast<std::size_t>(kVectors) * kDimension);
        f.store = std::make_unique<storage::VectorStorage>(bench_dir() / "vectors.db", kDimension);
        f.store->init();
        for (int i = 0; i < kVectors; ++i) {
            auto v = random_unit(rng);
            f.data.insert(f.data.end(), v.begin(), v.end());
            if (f.store->is_ready()) f.store->save("skill_" + std::to_string(i), v);
        }
        f.norms.reserve(kVectors);
        for (int i = 0; i < kVectors; ++i) {
            const float* row = f.data.data() + static_cast<std::size_t>(i) * kDimension;
            float norm = 0;
            for (int d = 0; d < kDimension; ++d) norm += row[d] * row[d];
            f.norms.push_back(std::sqrt(norm));
        }
        f.query = random_unit(rng);
        return f;
    }();
    return fixture;
}

void BM_VectorSearchVec0(benchmark::State& state) {
    auto& f = vector_fixture();
    if (!f.store->is_ready()) {
        state.SkipWithError("sqlite-vec not installed");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(f.store->search(f.query, 10));
}
BENCHMARK(BM_VectorSearchVec0)->Unit(benchmark::kMillisecond);

// The reference: cosine similarity against every vector in memory (the rows' lengths computed once,
// beforehand; the query's at each search), then the best ten.
void BM_VectorSearchBruteForce(benchmark::State& state) {
    auto& f = vector_fixture();
    std::vector<std::pair<float, int>> scores(kVectors);
    for (auto _ : state) {
        float qnorm = 0;
        for (float x : f.query) qnorm += x * x;
        qnorm = std::sqrt(qnorm);
        for (int i = 0; i < kVectors; ++i) {
            const float* row = f.data.data() + static_cast<std::size_t>(i) * kDimension;
            float dot = 0;
            for (int d = 0; d < kDimension; ++d) dot += row[d] * f.query[static_cast<std::size_t>(d)];
            scores[static_cast<std::size_t>(i)] = {dot / (f.norms[static_cast<std::size_t>(i)] * qnorm), i};
        }
        std::partial_sort(scores.begin(), scores.begin() + 10, scores.end(),
                          [](const auto& a, const auto& b) { return a.first > b.first; });
        benchmark::DoNotOptimize(scores.data());
    }
}
BENCHMARK(BM_VectorSearchBruteForce)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    const int status = tovalin::bench::run_with_goals(
        argc, argv,
        {{"history of 10,000 as records (vs SQLite's C API in this process: a connection opened as the application's, "
          "the same query, the kept text columns copied, the decoded ones read in place)",
          "BM_LoadHistory10kMessages",
          "BM_LoadHistory10kMessagesDirectSqlite", 1.2, 20.0},
         {"storage layer alone (vs the same SQLite C API read)", "BM_LoadHistory10kMessagesService",
          "BM_LoadHistory10kMessagesDirectSqlite", 0, 20.0},
         {"sidebar, 50 sessions", "BM_SidebarListSessions/50", "", 0, 20.0},
         {"vector search (vs brute force)", "BM_VectorSearchVec0", "BM_VectorSearchBruteForce", 2.0, 0}},
        [](const tovalin::bench::GoalReporter& report) {
            const auto m = report.medians("BM_Insert5kMessagesInto100kIn1000Sessions");
            if (m.measured) {
                tovalin::bench::print_bound_line("insert one message in its own transaction (into 100,000 in 1,000 sessions)",
                                                 "per_message_us", m.counter("per_message_us"), "us", 0);
            }
        });
    std::filesystem::remove_all(bench_dir());
    return status;
}

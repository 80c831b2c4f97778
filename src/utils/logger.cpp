/*
 * Runs logging through one queue: get_logger hands out named asynchronous loggers that share a
 * distributing sink, and a single writer thread passes their records on in order. The shared state
 * is made on first use with a console sink; setup_logger then swaps in a daily file and, if
 * wanted, a console, both behind a masking sink. Loggers handed out earlier follow the change
 * because they hold the distributing sink, not its targets. flush_logs queues a marker record and
 * waits until the writer reaches it. get_plain_logger stands apart and writes on the caller's own
 * thread.
 */
#include "utils/logger.h"

#include <algorithm>
#include <atomic>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include <spdlog/async_logger.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/details/thread_pool.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "utils/daily_file_sink.h"
#include "utils/debug_trace.h"
#include "utils/paths.h"
#include "utils/text.h"

namespace fs = std::filesystem;

namespace tovalin {

namespace {

// ---- line layout ----------------------------------------------------------------------------------

// The level's name in upper case, left-aligned in 8 characters.
class LevelFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        const std::string_view name = level_name(msg.level);
        dest.append(name.data(), name.data() + name.size());
        // INFO gets four spaces, WARNING one and CRITICAL, the longest name, none, so the columns
        // after it line up.
        for (std::size_t i = name.size(); i < 8; ++i) dest.push_back(' ');
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

// The ANSI colour of the line's level (the console paints the level name and the message with it).
class LevelColourFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        std::string_view code;
        switch (msg.level) {
            case spdlog::level::trace: code = "\033[36;1m"; break;
            case spdlog::level::debug: code = "\033[34;1m"; break;
            case spdlog::level::info: code = "\033[1m"; break;
            case spdlog::level::warn: code = "\033[33;1m"; break;
            case spdlog::level::err: code = "\033[31;1m"; break;
            case spdlog::level::critical: code = "\033[41;1m"; break;
            default: break;
        }
        dest.append(code.data(), code.data() + code.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelColourFlag>(); }
};

// The module column: the logger's name, or for the unnamed shared logger the calling source file
// ("src/middleware/llm/llm_client.cpp" shows as "middleware.llm.llm_client").
class ModuleFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        if (msg.logger_name.size() > 0) {
            dest.append(msg.logger_name.data(), msg.logger_name.data() + msg.logger_name.size());
            return;
        }
        if (msg.source.filename == nullptr) return;
        std::string_view file = msg.source.filename;
        if (auto at = file.rfind("/src/"); at != std::string_view::npos) {
            // Adding 5 drops "/src/" whole, while the tests branch adds 1 and keeps the folder's
            // name: "/w/src/utils/text.cpp" gives "utils.text" and "/w/tests/net/io.cpp" gives
            // "tests.net.io". Other paths keep only their file name.
            file.remove_prefix(at + 5);
        } else if (auto t = file.rfind("/tests/"); t != std::string_view::npos) {
            file.remove_prefix(t + 1);
        } else if (auto slash = file.rfind('/'); slash != std::string_view::npos) {
            file.remove_prefix(slash + 1);
        }
        if (auto dot = file.rfind('.'); dot != std::string_view::npos) file.remove_suffix(file.size() - dot);
        for (char c : file) dest.push_back(c == '/' ? '.' : c);
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<ModuleFlag>(); }
};

// ---- the queue's barrier --------------------------------------------------------------------------

// The writer thread serves the queue in order, so once it reaches a barrier line every line queued
// before it has been written.
class BarrierSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
public:
    // Must be called before the barrier line is queued. At most ticket - 1 barriers hold lower
    // tickets, so once served_ reaches the ticket, at least one barrier with this ticket or a
    // later one was served, and that one was queued after the caller's lines. Threads that flush
    // at the same time may therefore queue their barriers in any order.
    std::uint64_t post_ticket() {
        std::lock_guard lock(m_);
        return ++posted_;
    }
    void wait_for(std::uint64_t ticket) {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return served_ >= ticket; });
    }

protected:
    void sink_it_(const spdlog::details::log_msg&) override {
        {
            std::lock_guard lock(m_);
            ++served_;
        }
        cv_.notify_all();
    }
    void flush_() override {}

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::uint64_t posted_ = 0;
    std::uint64_t served_ = 0;
};

// ---- the console's masking -------------------------------------------------------------------------

// A line may repeat what a tool printed or a peer sent, configured keys included: the console and the
// file mask every line as the debug trace masks its records (configured secrets' own values, key-like
// texts) before it is formatted.
class MaskingSink final : public spdlog::sinks::sink {
public:
    explicit MaskingSink(std::shared_ptr<spdlog::sinks::sink> inner) : inner_(std::move(inner)) {}

    // Runs on the writer thread, so callers do not wait for the masking itself. A record whose
    // text does not change goes on as it is.
    void log(const spdlog::details::log_msg& msg) override {
        const std::string_view payload(msg.payload.data(), msg.payload.size());
        const std::string masked = utils::redact_secrets(payload);
        if (masked == payload) {
            inner_->log(msg);
            return;
        }
        // The copy only views masked, so the inner sink has to be done with the text when its log
        // returns.
        spdlog::details::log_msg copy(msg);
        copy.payload = spdlog::string_view_t(masked.data(), masked.size());
        inner_->log(copy);
    }
    void flush() override { inner_->flush(); }
    void set_pattern(const std::string& pattern) override { inner_->set_pattern(pattern); }
    void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
        inner_->set_formatter(std::move(formatter));
    }

private:
    std::shared_ptr<spdlog::sinks::sink> inner_;
};

// ---- process-wide state ---------------------------------------------------------------------------

bool has_stderr() { return ::fcntl(STDERR_FILENO, F_GETFD) != -1; }

// mutex guards the sink lists, the logger maps and the set-up fields. lowest_level is atomic so
// that it can be read without the lock, and the distributing sink and the barrier have locks of
// their own.
struct State {
    std::mutex mutex;
    std::shared_ptr<spdlog::details::thread_pool> pool;
    std::shared_ptr<spdlog::sinks::dist_sink_mt> dist = std::make_shared<spdlog::sinks::dist_sink_mt>();
    std::shared_ptr<spdlog::sinks::sink> default_sink;
    std::vector<std::shared_ptr<spdlog::sinks::sink>> installed;
    // Sinks from add_log_sink are kept apart from installed, so set-up and reset can replace the
    // latter without losing them.
    std::vector<std::shared_ptr<spdlog::sinks::sink>> extra;
    std::shared_ptr<utils::DailyFileSink> file_sink;
    std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;
    std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> plain;
    std::shared_ptr<spdlog::sinks::sink> plain_sink;
    std::shared_ptr<BarrierSink> barrier_sink = std::make_shared<BarrierSink>();
    std::shared_ptr<spdlog::async_logger> barrier;
    bool set_up = false;
    std::atomic<int> lowest_level{spdlog::level::trace};  // the most verbose level any sink writes
    fs::path logs_dir;
    // A child made by fork() has no writer thread: it must never wait for one.
    const pid_t owner_pid = ::getpid();

    // One thread serves the pool, which keeps records in queue order and makes the barrier work.
    // Nothing called here may call state(), whose static is still being initialised; for the same
    // reason rebuild can run without the mutex, as no other thread can reach the object yet.
    State() {
        // Each slot of the queue is a whole record with its inline buffer (about 300 bytes), all made
        // when the queue is: 1,024 of them hold any start-up's or burst's lines while the writer keeps
        // up, where 8,192 cost every start 2.5 MB of memory written through and 10 ms.
        pool = std::make_shared<spdlog::details::thread_pool>(1024, 1, [] {
            pthread_setname_np(pthread_self(), "log-writer");
        });
        // Before set-up, lines go to standard error as the console would show them, INFO and up.
        default_sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
        default_sink->set_formatter(make_line_formatter(true, ::isatty(STDERR_FILENO) == 1));
        default_sink->set_level(spdlog::level::info);
        installed = {default_sink};
        rebuild();
        // The barrier logger must use the same pool as the others, or its line would say nothing
        // about theirs. Blocking when the queue is full matters too: a dropped barrier would never
        // be counted, and flush_logs could wait forever.
        barrier = std::make_shared<spdlog::async_logger>("", barrier_sink, pool,
                                                         spdlog::async_overflow_policy::block);
        plain_sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
        plain_sink->set_pattern("%v");
    }

    // Called with `mutex` held.
    void rebuild() {
        std::vector<std::shared_ptr<spdlog::sinks::sink>> all = installed;
        all.insert(all.end(), extra.begin(), extra.end());
        int lowest = spdlog::level::off;
        // spdlog's levels rise from trace to off, so the smallest is the most verbose: INFO (2)
        // and DEBUG (1) give 1. A sink whose level changes later is not noticed until the next
        // rebuild.
        for (const auto& sink : all) lowest = std::min(lowest, static_cast<int>(sink->level()));
        lowest_level.store(lowest, std::memory_order_relaxed);
        dist->set_sinks(std::move(all));
    }
};

// Never destroyed: modules may still log from static destructors, and the writer thread must outlive
// them. Queued lines are written at exit by the flush registered here.
State& state() {
    static State* s = [] {
        auto* created = new State();
        std::atexit([] { flush_logs(); });
        return created;
    }();
    return *s;
}

// Gives the time of day as minutes after midnight: "03:30" is 210 and "7:5" is 425. "24:00" and
// "1:2:3" throw. At most two digits reach stoi, so it cannot overflow.
std::chrono::minutes parse_rotation(const std::string& text) {
    const auto colon = text.find(':');
    auto digits = [](std::string_view s) {
        return !s.empty() && s.size() <= 2 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (colon != std::string::npos && digits(std::string_view(text).substr(0, colon)) &&
        digits(std::string_view(text).substr(colon + 1))) {
        const int h = std::stoi(text.substr(0, colon));
        const int m = std::stoi(text.substr(colon + 1));
        if (h < 24 && m < 60) return std::chrono::minutes(h * 60 + m);
    }
    throw std::invalid_argument("unknown log rotation '" + text + "' (expected HH:MM)");
}

// stol reports in used where the number ended: "10 days" leaves " days", whose leading space is
// dropped, and "10days" works too. Text without a number, or with one too large for long, leaves n
// at -1 and ends in the throw. "0 days" is accepted.
std::chrono::days parse_retention(const std::string& text) {
    std::size_t used = 0;
    long n = -1;
    try {
        n = std::stol(text, &used);
    } catch (const std::exception&) {
    }
    std::string unit = text.substr(used);
    unit.erase(0, unit.find_first_not_of(' '));
    if (n >= 0 && (unit == "days" || unit == "day")) return std::chrono::days(n);
    throw std::invalid_argument("unknown log retention '" + text + "' (expected '<n> days')");
}

bool parse_compression(const std::string& text) {
    if (text == "zip") return true;
    if (text.empty()) return false;
    throw std::invalid_argument("unknown log compression '" + text + "' (expected 'zip')");
}

}  // namespace

std::string_view level_name(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace: return "TRACE";
        case spdlog::level::debug: return "DEBUG";
        case spdlog::level::info: return "INFO";
        case spdlog::level::warn: return "WARNING";
        case spdlog::level::err: return "ERROR";
        case spdlog::level::critical: return "CRITICAL";
        default: return "OFF";
    }
}

spdlog::level::level_enum parse_level(std::string_view name) {
    const std::string upper = utils::ascii_upper(name);
    if (upper == "TRACE") return spdlog::level::trace;
    if (upper == "DEBUG") return spdlog::level::debug;
    if (upper == "INFO") return spdlog::level::info;
    if (upper == "WARNING" || upper == "WARN") return spdlog::level::warn;
    if (upper == "ERROR") return spdlog::level::err;
    if (upper == "CRITICAL") return spdlog::level::critical;
    throw std::invalid_argument("unknown log level '" + std::string(name) + "'");
}

std::unique_ptr<spdlog::formatter> make_line_formatter(bool console, bool colour) {
    auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::local, "\n");
    // The flags are registered before set_pattern because the pattern is compiled there and looks
    // them up at that moment.
    f->add_flag<LevelFlag>('q').add_flag<LevelColourFlag>('w').add_flag<ModuleFlag>('k');
    if (!console) {
        f->set_pattern("%Y-%m-%d %H:%M:%S.%e | %q | %k:%!:%# | %v");
    } else if (colour) {
        f->set_pattern("\033[32m%Y-%m-%d %H:%M:%S\033[0m | %w%q\033[0m | \033[36m%k:%!:%#\033[0m - %w%v\033[0m");
    } else {
        f->set_pattern("%Y-%m-%d %H:%M:%S | %q | %k:%!:%# - %v");
    }
    return f;
}

// The same name gives the same logger. When the queue is full, logging blocks the caller until
// there is room, so no line is dropped.
std::shared_ptr<spdlog::logger> get_logger(std::string_view name) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    auto& logger = s.loggers[std::string(name)];
    if (!logger) {
        logger = std::make_shared<spdlog::async_logger>(std::string(name), s.dist, s.pool,
                                                        spdlog::async_overflow_policy::block);
        // Every record is built; the sinks' own levels decide what is written where.
        logger->set_level(spdlog::level::trace);
    }
    return logger;
}

// Lets a caller skip work on a line that no sink would write: before set-up, with only the default
// sink at INFO, DEBUG gives false.
bool log_level_wanted(spdlog::level::level_enum level) {
    return static_cast<int>(level) >= state().lowest_level.load(std::memory_order_relaxed);
}

// These loggers write only the message text, from WARN up, on the calling thread and straight to
// standard error, without the queue or the log file.
std::shared_ptr<spdlog::logger> get_plain_logger(std::string_view name) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    auto& logger = s.plain[std::string(name)];
    if (!logger) {
        logger = std::make_shared<spdlog::logger>(std::string(name), s.plain_sink);
        logger->set_level(spdlog::level::warn);
    }
    return logger;
}

// Installs the configured sinks once; a later call returns false and changes nothing. The settings
// are parsed before any state is touched, so a bad one throws with the earlier logging still in
// place.
bool setup_logger(const LoggerSetup& setup) {
    State& s = state();
    {
        std::lock_guard lock(s.mutex);
        if (s.set_up) return false;
    }
    const auto console_level = parse_level(setup.console_level);
    const auto file_level = parse_level(setup.file_level);

    const fs::path log_dir = setup.log_dir.empty() ? utils::PathManager::get_logs_dir() : setup.log_dir;
    utils::DailyFileSinkOptions options;
    options.rotation_time = parse_rotation(setup.rotation);
    options.retention = parse_retention(setup.retention);
    options.compress = parse_compression(setup.compression);
    options.clock = setup.clock;
    options.dated = setup.daily_separate;
    if (setup.daily_separate) {
        // In daily mode a given extension is replaced: "jobs/run.txt" gives the folder jobs under
        // log_dir, the stem run and the extension .log.
        const fs::path given = setup.log_file.empty() ? fs::path("app") : fs::path(setup.log_file);
        options.folder = (log_dir / given).parent_path();
        options.stem = given.has_extension() ? given.stem().string() : given.filename().string();
        options.extension = ".log";
    } else {
        const fs::path given = setup.log_file.empty() ? fs::path("app.log") : fs::path(setup.log_file);
        options.folder = (log_dir / given).parent_path();
        options.stem = given.stem().string();
        options.extension = given.extension().string();
    }

    fs::path file;
    {
        std::lock_guard lock(s.mutex);
        // Checked again because another thread may have finished set-up since the first check.
        if (s.set_up) return false;
        fs::create_directories(log_dir);
        auto file_sink = std::make_shared<utils::DailyFileSink>(options);
        file_sink->set_formatter(make_line_formatter(false, false));
        auto masked_file = std::make_shared<MaskingSink>(file_sink);
        // The level belongs on the outer sink: the distributing sink and rebuild look only at that
        // one, and MaskingSink calls the inner sink without asking its level.
        masked_file->set_level(file_level);

        std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks;
        if (setup.enable_console && has_stderr()) {
            auto console = std::make_shared<MaskingSink>(std::make_shared<spdlog::sinks::stderr_sink_mt>());
            console->set_level(console_level);
            console->set_formatter(make_line_formatter(true, ::isatty(STDERR_FILENO) == 1));
            sinks.push_back(std::move(console));
        }
        sinks.push_back(std::move(masked_file));
        // Creating the folder and the file sink comes before this point, so a failure there leaves
        // the default sink working and set-up can be tried again.
        s.installed = std::move(sinks);
        s.file_sink = file_sink;
        s.logs_dir = log_dir;
        s.rebuild();
        s.set_up = true;
        file = file_sink->current_path();
    }

    // The lock is released by now, as get_logger takes the same mutex, which is not recursive.
    const auto log = get_logger("utils.logger");
    SPDLOG_LOGGER_INFO(log, "Logger initialized");
    SPDLOG_LOGGER_INFO(log, "Log directory: {}", log_dir.string());
    SPDLOG_LOGGER_INFO(log, "Log file: {}", file.string());
    SPDLOG_LOGGER_INFO(log, "Console level: {}, File level: {}", setup.console_level, setup.file_level);
    SPDLOG_LOGGER_INFO(log, "Rotation: {}, Retention: {}", setup.rotation, setup.retention);
    return true;
}

bool is_logger_set_up() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.set_up;
}

fs::path get_logs_path() {
    {
        State& s = state();
        std::lock_guard lock(s.mutex);
        if (s.set_up) return s.logs_dir;
    }
    return utils::PathManager::get_logs_dir();
}

fs::path get_log_path(std::string_view log_name) {
    const fs::path dir = get_logs_path();
    if (!log_name.empty()) return dir / fs::path(std::string(log_name));
    return dir / ("app_" + utils::local_date(std::chrono::system_clock::now()) + ".log");
}

fs::path current_log_file() {
    std::shared_ptr<utils::DailyFileSink> sink;
    {
        State& s = state();
        std::lock_guard lock(s.mutex);
        // The copied pointer keeps the sink alive if a reset drops it, and its own method runs
        // without the mutex held.
        sink = s.file_sink;
    }
    return sink ? sink->current_path() : fs::path();
}

// Returns once the lines this thread queued before the call have been handled and the sinks are
// flushed. It must not run on the writer thread, for instance from a sink: the thread would wait
// for itself.
void flush_logs() {
    State& s = state();
    // A forked child that fails to exec calls exit(), which runs this; waiting there would hang it.
    if (::getpid() != s.owner_pid) return;
    // The ticket comes before the barrier line. Taken after it, another thread's barrier could
    // complete the count while this thread's lines are still queued.
    const std::uint64_t ticket = s.barrier_sink->post_ticket();
    // INFO is a new logger's default level, so the line is not filtered out.
    s.barrier->log(spdlog::level::info, "");
    s.barrier_sink->wait_for(ticket);
    s.dist->flush();
}

void add_log_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.extra.push_back(std::move(sink));
    s.rebuild();
}

// Lines still queued no longer reach the sink; call flush_logs first if it should have them.
// Removing a sink that was never added changes nothing.
void remove_log_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.extra.erase(std::remove(s.extra.begin(), s.extra.end(), sink), s.extra.end());
    s.rebuild();
}

// The flush comes first so that queued lines reach the sinks they were logged for. Loggers already
// handed out and added sinks stay.
void reset_logging_for_tests() {
    flush_logs();
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.installed = {s.default_sink};
    s.file_sink.reset();
    s.logs_dir.clear();
    s.set_up = false;
    s.rebuild();
}

}  // namespace tovalin

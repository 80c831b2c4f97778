#pragma once
// The context stores' file writes, done in order on a thread of their own. Forcing a file to disk
// takes milliseconds on a busy disk, and the block log, its artifacts and the runtime state are
// written several times per model call: the agent's loop queues each write and goes on, reading what
// it wrote from memory, while this thread replaces, appends and flushes in the order the writes came.
// flush() waits until everything queued so far is on disk; a run ends with it, so what a finished
// run stored is on disk as before. Destruction drains the queue before the thread ends.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace spdlog {
class logger;
}

namespace tovalin::agent {

// Where a write that failed on the writer thread is reported: "{what}: {error}" as a warning on `log`.
struct WriteFailure {
    std::shared_ptr<spdlog::logger> log;
    std::string what;
};

class DurableWriter {
public:
    // The process's writer, shared by every context store; its thread ends (after draining) when the
    // last holder lets go.
    static std::shared_ptr<DurableWriter> shared();

    DurableWriter();
    ~DurableWriter();
    DurableWriter(const DurableWriter&) = delete;
    DurableWriter& operator=(const DurableWriter&) = delete;

    // Replaces the file whole (old text or new, never a torn file). Writes of the same file still
    // waiting in the queue are dropped: the new text holds them.
    void replace(std::filesystem::path path, std::string data, WriteFailure failure);
    // Appends to the file (created owner-only when missing), not forced to disk, as appends always were.
    void append(std::filesystem::path path, std::string data, WriteFailure failure);
    // Forces a file that was written without a flush, and its folder, to disk; later writes in the
    // queue (a log line that names the file) reach the disk only after it.
    void sync(std::filesystem::path path, WriteFailure failure);

    // Waits until every write queued before the call is done.
    void flush();
    // Writes queued and not yet done.
    std::size_t pending() const;

private:
    enum class Kind { replace, append, sync };
    struct Job {
        Kind kind;
        std::filesystem::path path;
        std::string data;
        WriteFailure failure;
        std::uint64_t ticket = 0;
    };

    void push(Job job);
    void run();
    static bool perform(const Job& job);

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_cv_;
    std::deque<Job> queue_;
    std::uint64_t queued_ = 0;  // tickets handed out
    std::uint64_t done_ = 0;    // every ticket up to this one is done
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace tovalin::agent

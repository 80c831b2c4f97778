#include "core/tovalin_r/core/context/durable_writer.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "core/tovalin_r/core/context/context_files.h"
#include "utils/file_io.h"
#include "utils/logger.h"

namespace tovalin::agent {

namespace fs = std::filesystem;

namespace {

// fsync that accepts a file system which cannot sync this kind of file (EINVAL).
bool sync_path(const fs::path& path, int flags, std::string* error) {
    utils::FileDescriptor fd(::open(path.c_str(), flags | O_CLOEXEC));
    if (!fd) {
        *error = "cannot open " + path.string() + ": " + std::strerror(errno);
        return false;
    }
    while (::fsync(fd.get()) != 0) {
        if (errno == EINTR) continue;
        if (errno == EINVAL) break;
        *error = "cannot flush " + path.string() + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace

std::shared_ptr<DurableWriter> DurableWriter::shared() {
    static std::mutex mutex;
    static std::weak_ptr<DurableWriter> current;
    std::lock_guard lock(mutex);
    auto writer = current.lock();
    if (!writer) {
        writer = std::make_shared<DurableWriter>();
        current = writer;
    }
    return writer;
}

DurableWriter::DurableWriter() : thread_([this] { run(); }) {}

DurableWriter::~DurableWriter() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void DurableWriter::replace(fs::path path, std::string data, WriteFailure failure) {
    push(Job{Kind::replace, std::move(path), std::move(data), std::move(failure)});
}

void DurableWriter::append(fs::path path, std::string data, WriteFailure failure) {
    push(Job{Kind::append, std::move(path), std::move(data), std::move(failure)});
}

void DurableWriter::sync(fs::path path, WriteFailure failure) {
    push(Job{Kind::sync, std::move(path), {}, std::move(failure)});
}

void DurableWriter::push(Job job) {
    {
        std::lock_guard lock(mutex_);
        if (job.kind == Kind::replace) {
            // The whole new text supersedes every write of this file nobody has started (replacements
            // and the appends after them alike); it goes in after the flushes of the files it may name.
            std::erase_if(queue_, [&](const Job& queued) { return queued.kind != Kind::sync && queued.path == job.path; });
        }
        job.ticket = ++queued_;
        queue_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void DurableWriter::flush() {
    std::unique_lock lock(mutex_);
    const auto target = queued_;
    done_cv_.wait(lock, [&] { return done_ >= target; });
}

std::size_t DurableWriter::pending() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(queued_ - done_);
}

// Group commit: everything queued is taken at once; each replaced file's text is forced to disk before
// its rename (so a crash leaves the old text or the new), and each folder of the batch is flushed once
// at its end instead of once per file.
void DurableWriter::run() {
    pthread_setname_np(pthread_self(), "context-writer");
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;  // stopping, and everything is written
        std::deque<Job> batch;
        batch.swap(queue_);
        lock.unlock();
        std::vector<std::pair<fs::path, const WriteFailure*>> folders;
        for (const Job& job : batch) {
            if (!perform(job) || job.kind != Kind::replace) continue;
            fs::path folder = job.path.has_parent_path() ? job.path.parent_path() : fs::path(".");
            const bool known = std::any_of(folders.begin(), folders.end(), [&](const auto& f) { return f.first == folder; });
            if (!known) folders.emplace_back(std::move(folder), &job.failure);
        }
        for (const auto& [folder, failure] : folders) {
            std::string error;
            if (!utils::flush_folder(folder, &error) && failure->log) {
                SPDLOG_LOGGER_WARN(failure->log, "{}: {}", failure->what, error);
            }
        }
        lock.lock();
        done_ = batch.back().ticket;  // tickets of superseded jobs are smaller: they count as done too
        done_cv_.notify_all();
    }
}

bool DurableWriter::perform(const Job& job) {
    std::string error;
    bool ok = true;
    try {
        switch (job.kind) {
            case Kind::replace:
                ok = utils::write_private_atomic(job.path, job.data, &error, utils::Flush::file_only);
                break;
            case Kind::append:
                ok = append_file(job.path, job.data, &error);
                break;
            case Kind::sync:
                ok = sync_path(job.path, O_RDONLY, &error) &&
                     sync_path(job.path.has_parent_path() ? job.path.parent_path() : fs::path("."),
                               O_RDONLY | O_DIRECTORY, &error);
                break;
        }
    } catch (const std::exception& e) {
        ok = false;
        error = e.what();
    }
    if (!ok && job.failure.log) SPDLOG_LOGGER_WARN(job.failure.log, "{}: {}", job.failure.what, error);
    return ok;
}

}  // namespace tovalin::agent

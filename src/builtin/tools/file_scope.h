#pragma once
// Where the file tools may reach, and the one way they open anything there.
//
// A path is placed once, as an absolute path, in one allowed folder; from then on every open is made
// relative to a descriptor of that folder with openat2(RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS) where
// the kernel offers it. Neither "..", nor an absolute link, nor a folder swapped for a link between the
// check and the use can lead the open outside the folder. Relative paths are never taken against the
// process's working folder.

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tovalin::skill {

// An open folder that opens paths below itself only (or, unconfined, anywhere from "/").
class ScopedFolder {
public:
    // Throws std::system_error when the folder cannot be opened.
    ScopedFolder(std::filesystem::path root, bool confined);
    // A confined folder from a descriptor the caller hands over (a run's held folder: see
    // run_folder.h), so that the folder is the one that was checked, whatever its path names now.
    ScopedFolder(int held_fd, std::filesystem::path root);
    // The held run folder at `root` (or the folder beneath it) when a run holds it, else `root` opened.
    static std::shared_ptr<const ScopedFolder> open_confined(const std::filesystem::path& root);
    ~ScopedFolder();
    ScopedFolder(const ScopedFolder&) = delete;
    ScopedFolder& operator=(const ScopedFolder&) = delete;

    const std::filesystem::path& root() const { return root_; }
    // `rel` below the folder ("" is the folder itself). Answers a descriptor, or -1 with errno (EXDEV
    // for a path whose resolution would leave the folder).
    int open(const std::filesystem::path& rel, int flags, mode_t mode = 0) const;

private:
    std::filesystem::path root_;
    int fd_ = -1;
    bool confined_ = true;
};

// A located path: its folder and its place below it.
struct ScopedPath {
    std::shared_ptr<const ScopedFolder> folder;
    std::filesystem::path rel;  // empty for the folder itself

    std::filesystem::path absolute() const { return rel.empty() ? folder->root() : folder->root() / rel; }
    ScopedPath child(const std::string& name) const { return {folder, rel / name}; }
    ScopedPath parent() const { return {folder, rel.parent_path()}; }
    int open(int flags, mode_t mode = 0) const { return folder->open(rel, flags, mode); }
    // stat() of the path (links followed, below the folder only); false when it cannot be reached.
    bool stat(struct ::stat& out) const;
    // The same without following a final link; false when nothing is there.
    bool lstat(struct ::stat& out) const;
};

// A descriptor closed when it goes out of scope.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// What a file tool found where it expected a regular file (or a folder): "a named pipe (FIFO)", "a
// character device", ... Used in the refusal the tool answers.
std::string describe_file_type(mode_t mode);

// A refusal of a path that begins with "~": tool paths never mean the home folder, and a folder named
// "~" in the run folder is never what was asked for. Answers the reason, or nullopt for other paths.
std::optional<std::string> home_path_refusal(const std::string& path);

// The error a file tool throws for a failed system call: "<what> '<path>': <strerror(err)>".
std::runtime_error io_error(const std::string& what, const std::filesystem::path& path, int err);

// Opens a regular file for reading, refusing anything else before it could block or act: the type is
// checked on a link-free O_PATH descriptor first (a FIFO, a device or a socket is never opened for
// reading), then the file is opened with O_NONBLOCK | O_NOCTTY and checked again on that descriptor, so
// a swap between the two never leaves a reader stuck on a pipe. Throws std::runtime_error naming the
// path and what stood there.
UniqueFd open_regular_file(const ScopedPath& file);

// Places `path` in the allowed folders: a relative path lies inside the first of them (without any,
// inside the configured workspace folder, which it cannot leave either); with `for_write` only the
// first folder counts. Without allowed folders an absolute path is taken as it stands (trusted direct
// callers). Answers the located path, or nullopt with `error` set to the reason.
std::optional<ScopedPath> locate_path(const std::string& path, const std::vector<std::filesystem::path>& roots,
                                      bool for_write, std::string& error);

// Creates the folder and its missing parents below its scope. Throws std::runtime_error.
void make_folders(const ScopedPath& folder);

// Reads the whole file, at most `limit` bytes (more sets `over_limit` and stops). Throws
// std::runtime_error when it cannot be opened or read; checks for a stop between blocks.
std::string read_bytes(const ScopedPath& file, std::size_t limit, bool* over_limit = nullptr);

// A new content for a file, written to a uniquely named staging file beside it (beneath the held
// folder descriptor, never through a link) and renamed over the target by commit(). Until then the
// target is untouched; a staging file not committed is removed. Writes are buffered.
class StagedFile {
public:
    // Throws std::runtime_error when the staging file cannot be made.
    explicit StagedFile(const ScopedPath& target);
    ~StagedFile();
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    void write(std::string_view data);
    // Flushes, syncs and renames over the target; an existing regular file's permission bits are kept.
    void commit();

private:
    void flush();
    void write_out(std::string_view data);
    [[noreturn]] void fail(int err);

    std::filesystem::path target_;
    std::string name_;
    std::string temp_;
    UniqueFd dir_;
    UniqueFd fd_;
    std::string buffer_;
    bool done_ = false;
};

// Replaces the file's content through a uniquely named staging file in the same folder, renamed over
// the target; the target's folder is held open, so the write lands where the path was checked. An
// existing file keeps its permission bits; a link at the target is replaced, never written through.
void write_bytes(const ScopedPath& file, std::string_view data);

// Whether the kernel confines opens with openat2 (Linux 5.6+).
bool kernel_has_openat2();

}  // namespace tovalin::skill

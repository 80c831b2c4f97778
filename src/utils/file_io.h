#pragma once
// Writing files the application owns: a file-descriptor owner and the one owner-only atomic write that
// every file holding settings, credentials or state goes through.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tovalin::utils {

// Owns one open file descriptor and closes it when it goes out of scope. close() reports what the
// destructor cannot: a failed close may be the first sign of a failed write.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
    ~FileDescriptor();

    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    explicit operator bool() const noexcept { return valid(); }

    int release() noexcept;
    // Closes now; false (errno set) when close failed. The descriptor is gone either way.
    bool close() noexcept;

private:
    int fd_ = -1;
};

// Replaces `path` with `data` so that no reader and no crash ever sees half a file: the text goes to
// a staging file "<name>.<pid>.tmp" beside it (no two processes share it, and writers of one path in
// this process take turns), created readable by the owner only (0600, whatever the umask or an older file
// said; a file or link already there is removed, never followed), is written whole and forced to disk, renamed over
// `path`, and the folder is forced to disk so the rename survives a power loss. On failure the
// temporary file is removed, `path` is left as it was, `error` gets a message naming the step and the
// file, errno holds the failing call's error, and the answer is false. (Only a failed flush of the
// folder comes after the rename: the new text is then in place but may not survive a power loss.)
bool write_private_atomic(const std::filesystem::path& path, std::string_view data, std::string* error = nullptr);

// The same, but `path` must not exist yet: a name already taken is never replaced (errno EEXIST then).
bool write_private_new(const std::filesystem::path& path, std::string_view data, std::string* error = nullptr);

// How much of a write the two functions above force to disk before they answer. A writer that forces
// the rest later (several files of one folder, then the folder once) asks for less:
// file_only: the text is on disk before the rename, so a crash leaves the old file or the new one,
//            but the rename itself may not survive a power loss until the folder is flushed;
// none:      not even the text (a new file only, flushed before anything that names it is written).
enum class Flush { file_and_folder, file_only, none };
bool write_private_atomic(const std::filesystem::path& path, std::string_view data, std::string* error, Flush flush);
bool write_private_new(const std::filesystem::path& path, std::string_view data, std::string* error, Flush flush);

// Forces a folder's entries (renames, new names) to disk; false with `error` set (errno too) when not.
bool flush_folder(const std::filesystem::path& folder, std::string* error = nullptr);

// Removes the staging files that writers which are no longer running left in `folder` (a save that
// was killed midway). Every atomic write calls it for its own folder; loaders may call it too.
void remove_stale_staging(const std::filesystem::path& folder);

// write_private_atomic for callers whose failures are exceptions: throws FileWriteError.
void write_private_atomic_or_throw(const std::filesystem::path& path, std::string_view data);

// write_private_new for callers whose failures are exceptions: throws FileWriteError.
void write_private_new_or_throw(const std::filesystem::path& path, std::string_view data);

// A failed write: the failing call's errno as the code, and what() the message alone (naming the step
// and the file), where std::system_error would append the code's text a second time.
class FileWriteError : public std::system_error {
public:
    FileWriteError(int error_number, std::string message)
        : std::system_error(error_number, std::generic_category()), message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// Writes all of `data` to `fd`, again after an interrupted or partial write; false with errno set.
bool write_all(int fd, std::string_view data);

// The whole content of a regular file (a symbolic link is followed). Anything else (a folder, a FIFO,
// a device) is refused without blocking; nullopt with `error` naming the file and the reason (errno set).
std::optional<std::string> read_regular_file(const std::filesystem::path& path, std::string* error = nullptr);
// The same, refusing a file larger than `max_bytes` (errno EFBIG) before or while it is read.
std::optional<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes,
                                             std::string* error = nullptr);

// The same for a file that another process may have written (a tool call's folder, the Python
// environment that installs write): a link in the last place is refused (O_NOFOLLOW), as is anything
// but a regular file, and a file larger than `max_bytes` (errno EFBIG), so that neither a FIFO nor a
// link to a huge file holds the caller.
std::optional<std::string> read_untrusted_file(const std::filesystem::path& path, std::size_t max_bytes,
                                               std::string* error = nullptr);

// Where a write to `path` must go so that a symbolic link stays a link: the file it leads to (after
// every link in between), or `path` itself when it is no link or leads nowhere.
std::filesystem::path write_destination(const std::filesystem::path& path);

// One entry of a folder listing: its name and its d_type (DT_UNKNOWN when the file system does not say).
struct FolderEntry {
    std::string name;
    unsigned char type;
};

// The entries of the open folder `fd` ("." and ".." left out), in the order the file system gives them.
// Takes the descriptor and closes it; nullopt with errno set when the folder cannot be read.
std::optional<std::vector<FolderEntry>> read_folder_entries(int fd);

}  // namespace tovalin::utils

#pragma once
// Writing files the application owns: a file-descriptor owner and the one owner-only atomic write that
// every file holding settings, credentials or state goes through.

#include <filesystem>
#include <string>
#include <string_view>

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
// "<name>.tmp" beside it, created readable by the owner only (0600, whatever the umask or an older file
// said; a planted link there is refused, not followed), is written whole and forced to disk, renamed over
// `path`, and the folder is forced to disk so the rename survives a power loss. On failure the
// temporary file is removed, `path` is left as it was, `error` gets a message naming the step and the
// file, errno holds the failing call's error, and the answer is false. (Only a failed flush of the
// folder comes after the rename: the new text is then in place but may not survive a power loss.)
bool write_private_atomic(const std::filesystem::path& path, std::string_view data, std::string* error = nullptr);

// The same, but `path` must not exist yet: a name already taken is never replaced (errno EEXIST then).
bool write_private_new(const std::filesystem::path& path, std::string_view data, std::string* error = nullptr);

}  // namespace tovalin::utils

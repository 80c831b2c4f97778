#include "utils/file_io.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tovalin::utils {

namespace fs = std::filesystem;

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

FileDescriptor::~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

int FileDescriptor::release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

bool FileDescriptor::close() noexcept {
    if (fd_ < 0) return true;
    // After close() fails the descriptor is released anyway (Linux), so it must not be closed again.
    const int rc = ::close(release());
    return rc == 0;
}

namespace {

// Records a failed step; errno is kept for the caller through whatever clean-up follows.
class Failure {
public:
    explicit Failure(std::string* error) : error_(error) {}

    bool operator()(std::string_view step, const fs::path& file) {
        errno_ = errno;
        if (error_) *error_ = std::string(step) + " " + file.string() + ": " + std::strerror(errno_);
        return false;
    }
    int saved_errno() const { return errno_; }

private:
    std::string* error_;
    int errno_ = 0;
};

// fsync that accepts a file system which cannot sync this kind of file (EINVAL): the rename still
// gives atomicity there, only durability is out of our hands.
bool sync(int fd) {
    while (::fsync(fd) != 0) {
        if (errno == EINTR) continue;
        return errno == EINVAL;
    }
    return true;
}

bool sync_folder(const fs::path& folder, Failure& fail) {
    FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return fail("cannot open folder", folder);
    if (!sync(dir.get())) return fail("cannot flush folder", folder);
    if (!dir.close()) return fail("cannot close folder", folder);
    return true;
}

enum class Replace { allowed, never };

// Writers of one path in this process take the same lock (a fixed set of stripes keeps this bounded
// whatever the number of files); writers in other processes never share a staging name with us.
std::mutex& path_lock(const fs::path& path) {
    static std::array<std::mutex, 64> stripes;
    std::error_code ec;
    fs::path key = fs::absolute(path, ec);
    if (ec) key = path;
    return stripes[std::hash<std::string>{}(key.lexically_normal().string()) % stripes.size()];
}

// "<name>.<pid>.tmp": no other process stages under it, and the writers of this process take the
// path's lock. The name tells which process may still be writing it.
fs::path staging_name(const fs::path& path) {
    fs::path tmp = path;
    tmp += "." + std::to_string(::getpid()) + ".tmp";
    return tmp;
}

// The process id in a staging file's name, or 0 for a name of another form.
pid_t staging_writer(const std::string& name) {
    if (name.size() < 7 || name.compare(name.size() - 4, 4, ".tmp") != 0) return 0;
    const std::string stem = name.substr(0, name.size() - 4);
    const auto dot = stem.rfind('.');
    if (dot == std::string::npos || dot == 0) return 0;
    const std::string pid = stem.substr(dot + 1);
    if (pid.empty() || pid.size() > 9 || pid.find_first_not_of("0123456789") != std::string::npos) return 0;
    return static_cast<pid_t>(std::stol(pid));
}

// Creates the staging file. One already there is stale: a crashed process of the same id left it,
// or someone planted it (a link there is removed, never followed).
int create_staging(const fs::path& tmp) {
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno == EEXIST) {
        if (::unlink(tmp.c_str()) != 0) return -1;
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    }
    return fd;
}

bool write_atomic(const fs::path& path, std::string_view data, std::string* error, Replace replace,
                  Flush flush = Flush::file_and_folder) {
    std::lock_guard serialised(path_lock(path));
    Failure fail(error);
    const fs::path tmp = staging_name(path);
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    remove_stale_staging(folder);
    // The one staging name older versions shared: only a killed save of theirs left it.
    fs::path legacy = path;
    legacy += ".tmp";
    struct stat legacy_st {};
    if (::lstat(legacy.c_str(), &legacy_st) == 0 && !S_ISDIR(legacy_st.st_mode)) ::unlink(legacy.c_str());

    const bool written = [&] {
        FileDescriptor fd(create_staging(tmp));
        if (!fd) return fail("cannot create", tmp);
        // The umask may have narrowed 0600 further, never widened it; make it exactly owner-only.
        if (::fchmod(fd.get(), 0600) != 0) return fail("cannot restrict access to", tmp);
        if (!write_all(fd.get(), data)) return fail("cannot write", tmp);
        if (flush != Flush::none && !sync(fd.get())) return fail("cannot flush", tmp);
        if (!fd.close()) return fail("cannot write", tmp);
        return true;
    }();
    const auto give_up = [&] {
        ::unlink(tmp.c_str());
        errno = fail.saved_errno();
        return false;
    };
    if (!written) return give_up();

    if (replace == Replace::allowed) {
        if (::rename(tmp.c_str(), path.c_str()) != 0) {
            fail("cannot replace", path);
            return give_up();
        }
    } else {
        // Both refuse an existing name atomically, where a check before rename() would race; link()
        // serves file systems that do not know the flag.
        if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
            if (errno != EINVAL && errno != ENOSYS) {
                fail("cannot create", path);
                return give_up();
            }
            if (::link(tmp.c_str(), path.c_str()) != 0) {
                fail("cannot create", path);
                return give_up();
            }
            ::unlink(tmp.c_str());
        }
    }
    if (flush == Flush::file_and_folder && !sync_folder(folder, fail)) {
        errno = fail.saved_errno();
        return false;  // the new file is in place; only its durability is in doubt
    }
    return true;
}

}  // namespace

void remove_stale_staging(const fs::path& folder) {
    std::error_code ec;
    for (fs::directory_iterator it(folder.empty() ? fs::path(".") : folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const pid_t writer = staging_writer(name);
        if (writer <= 0 || writer == ::getpid()) continue;
        // A writer that is gone left its staging file behind; one that lives may still rename it.
        if (::kill(writer, 0) == 0 || errno == EPERM) continue;
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid())
            ::unlink(it->path().c_str());
    }
}

bool write_private_atomic(const fs::path& path, std::string_view data, std::string* error) {
    return write_atomic(path, data, error, Replace::allowed);
}

bool write_private_new(const fs::path& path, std::string_view data, std::string* error) {
    return write_atomic(path, data, error, Replace::never);
}

bool write_private_atomic(const fs::path& path, std::string_view data, std::string* error, Flush flush) {
    return write_atomic(path, data, error, Replace::allowed, flush);
}

bool write_private_new(const fs::path& path, std::string_view data, std::string* error, Flush flush) {
    return write_atomic(path, data, error, Replace::never, flush);
}

bool flush_folder(const fs::path& folder, std::string* error) {
    Failure fail(error);
    if (sync_folder(folder, fail)) return true;
    errno = fail.saved_errno();
    return false;
}

void write_private_atomic_or_throw(const fs::path& path, std::string_view data) {
    std::string error;
    if (!write_private_atomic(path, data, &error)) throw FileWriteError(errno, std::move(error));
}

void write_private_new_or_throw(const fs::path& path, std::string_view data) {
    std::string error;
    if (!write_private_new(path, data, &error)) throw FileWriteError(errno, std::move(error));
}

namespace {

std::optional<std::string> read_regular(const fs::path& path, std::string* error, int extra_flags, std::size_t max_bytes) {
    Failure fail(error);
    const auto refuse = [&](std::string_view step) -> std::optional<std::string> {
        fail(step, path);
        errno = fail.saved_errno();
        return std::nullopt;
    };
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer that may never come.
    // O_NOCTTY: a terminal put in the file's place does not become the program's.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | extra_flags));
    if (!fd) return refuse(errno == ELOOP ? "cannot open (a link)" : "cannot open");
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return refuse("cannot read");
    if (!S_ISREG(st.st_mode)) {
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        if (error) *error = path.string() + (S_ISDIR(st.st_mode) ? " is a folder, not a file" : " is not a regular file");
        return std::nullopt;
    }
    const auto too_large = [&]() -> std::optional<std::string> {
        errno = EFBIG;
        if (error) *error = path.string() + " is larger than " + std::to_string(max_bytes) + " bytes";
        return std::nullopt;
    };
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return too_large();
    std::string out;
    out.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return refuse("cannot read");
        }
        if (n == 0) break;
        // The size fstat gave may have grown since: the cap holds for what is read too.
        if (out.size() + static_cast<std::size_t>(n) > max_bytes) return too_large();
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

}  // namespace

std::optional<std::string> read_regular_file(const fs::path& path, std::string* error) {
    return read_regular(path, error, 0, std::numeric_limits<std::size_t>::max());
}

std::optional<std::string> read_regular_file(const fs::path& path, std::size_t max_bytes, std::string* error) {
    return read_regular(path, error, 0, max_bytes);
}

std::optional<std::string> read_untrusted_file(const fs::path& path, std::size_t max_bytes, std::string* error) {
    return read_regular(path, error, O_NOFOLLOW, max_bytes);
}

fs::path write_destination(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_symlink(path, ec)) return path;
    if (!fs::exists(path, ec)) return path;  // a dangling link: nothing to keep beside
    const fs::path target = fs::canonical(path, ec);
    return ec ? path : target;
}

std::optional<std::vector<FolderEntry>> read_folder_entries(int fd) {
    DIR* stream = ::fdopendir(fd);
    if (!stream) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return std::nullopt;
    }
    std::vector<FolderEntry> entries;
    errno = 0;
    while (const dirent* entry = ::readdir(stream)) {
        const char* name = entry->d_name;
        if (name[0] != '.' || (name[1] != '\0' && (name[1] != '.' || name[2] != '\0'))) entries.push_back({name, entry->d_type});
        errno = 0;
    }
    const int read_error = errno;
    ::closedir(stream);
    if (read_error != 0) {
        errno = read_error;
        return std::nullopt;
    }
    return entries;
}

}  // namespace tovalin::utils

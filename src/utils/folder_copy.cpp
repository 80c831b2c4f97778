#include "utils/folder_copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/file_io.h"

namespace tovalin::utils {

namespace fs = std::filesystem;

namespace folder_copy_detail {
namespace {

// A file up to this size is copied with one read and one write through the copier's buffer; a larger
// one by the kernel (copy_file_range), so that its bytes need not pass through this process.
constexpr std::size_t kCopyBufferBytes = 64 * 1024;
// Deeper than this, a tree being removed is left as it is: each level holds a descriptor open. A copy
// makes no folder deeper, so what a failed copy made can always be removed again.
constexpr int kMaxRemoveDepth = 256;

[[noreturn]] void fail(const char* step, const std::string& path, int error) {
    throw fs::filesystem_error(step, fs::path(path), std::error_code(error, std::generic_category()));
}

// The process's umask, read without setting it (umask() would change it for every thread for a
// moment). Unknown when the kernel does not show it.
struct Umask {
    mode_t mask = 022;
    bool known = false;
};

const Umask& process_umask() {
    static const Umask umask = [] {
        Umask out;
        if (FILE* status = std::fopen("/proc/self/status", "re")) {
            char line[256];
            while (std::fgets(line, sizeof line, status)) {
                unsigned value = 0;
                if (std::sscanf(line, "Umask: %o", &value) == 1) {
                    out.mask = static_cast<mode_t>(value & 0777);
                    out.known = true;
                    break;
                }
            }
            std::fclose(status);
        }
        return out;
    }();
    return umask;
}

// The entries of the open folder `fd` ("." and ".." left out), through a second descriptor of it: `fd`
// stays open for the names to be opened from it. nullopt with errno set.
std::optional<std::vector<FolderEntry>> list_entries(int fd) {
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return std::nullopt;
    return read_folder_entries(copy);
}

class Copier {
public:
    explicit Copier(std::string_view last) : buffer_(new char[kCopyBufferBytes]), last_(last) {}

    // Whether the copy's top folder was made (and so is this copy's to remove).
    bool made_top() const { return root_made_; }

    // Copies the open source folder `in` (`st` its status) to the new folder `name` of `parent_fd`.
    void folder(int in, const struct stat& st, int parent_fd, const std::string& name, const std::string& path) {
        if (open_folders_.size() >= static_cast<std::size_t>(kMaxRemoveDepth))
            fail("cannot copy folders nested this deep", path, ELOOP);
        for (const auto& [dev, ino] : open_folders_)
            if (dev == st.st_dev && ino == st.st_ino) fail("cannot copy a folder into itself", path, ELOOP);
        if (root_made_ && st.st_dev == root_dev_ && st.st_ino == root_ino_) fail("cannot copy a folder into itself", path, ELOOP);

        // The owner fills the folder first, whatever its source allows; its own bits come at the end.
        const mode_t mode = st.st_mode & 0777;
        const mode_t made = mode | S_IRWXU;
        if (::mkdirat(parent_fd, name.c_str(), made) != 0) fail("cannot create the copy of", path, errno);
        FileDescriptor out(::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!out) fail("cannot open the copy of", path, errno);
        if (!root_made_) {
            struct stat made_st {};
            if (::fstat(out.get(), &made_st) != 0) fail("cannot open the copy of", path, errno);
            root_dev_ = made_st.st_dev;
            root_ino_ = made_st.st_ino;
            root_made_ = true;
        }

        auto entries = list_entries(in);
        if (!entries) fail("cannot read folder", path, errno);
        if (open_folders_.empty() && !last_.empty())
            std::stable_partition(entries->begin(), entries->end(), [&](const FolderEntry& e) { return e.name != last_; });
        open_folders_.emplace_back(st.st_dev, st.st_ino);
        for (const auto& entry : *entries) copy_entry(in, entry, out.get(), path);
        open_folders_.pop_back();

        // As a folder made by mkdir(): its source's bits less the umask.
        if (made != mode && ::fchmod(out.get(), mode & ~process_umask().mask) != 0)
            fail("cannot set the permissions of the copy of", path, errno);
    }

private:
    void copy_entry(int in_dir, const FolderEntry& entry, int out_dir, const std::string& dir_path) {
        const std::string path = dir_path + "/" + entry.name;
        const char* name = entry.name.c_str();
        unsigned char type = entry.type;
        struct stat st {};
        if (type == DT_UNKNOWN) {
            if (::fstatat(in_dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) fail("cannot copy", path, errno);
            type = static_cast<unsigned char>(IFTODT(st.st_mode));
        }
        // A link is copied as what it leads to, as long as that is a file or a folder.
        const bool link = type == DT_LNK;
        if (link) {
            if (::fstatat(in_dir, name, &st, 0) != 0) fail("cannot copy what the link leads to", path, errno);
            type = static_cast<unsigned char>(IFTODT(st.st_mode));
        }
        const int nofollow = link ? 0 : O_NOFOLLOW;
        if (type == DT_DIR) {
            FileDescriptor sub(::openat(in_dir, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | nofollow));
            if (!sub) fail("cannot open folder", path, errno);
            if (::fstat(sub.get(), &st) != 0) fail("cannot read folder", path, errno);
            folder(sub.get(), st, out_dir, entry.name, path);
        } else if (type == DT_REG) {
            // Without blocking, should a FIFO have taken the file's place since it was listed.
            FileDescriptor file(::openat(in_dir, name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | nofollow));
            if (!file) fail("cannot open", path, errno);
            if (::fstat(file.get(), &st) != 0) fail("cannot read", path, errno);
            if (!S_ISREG(st.st_mode)) fail("cannot copy a special file", path, ENOTSUP);
            copy_file(file.get(), st, out_dir, name, path);
        } else {
            fail("cannot copy a special file", path, ENOTSUP);
        }
    }

    void copy_file(int in, const struct stat& st, int out_dir, const char* name, const std::string& path) {
        const mode_t mode = st.st_mode & 0777;
        FileDescriptor out(::openat(out_dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (!out) fail("cannot create the copy of", path, errno);
        // A file keeps its source's bits whatever the umask; the umask rarely takes any of them.
        const Umask& umask = process_umask();
        if ((!umask.known || (mode & umask.mask) != 0) && ::fchmod(out.get(), mode) != 0)
            fail("cannot set the permissions of the copy of", path, errno);

        // The size the file had when it was opened is copied.
        std::size_t left = static_cast<std::size_t>(st.st_size);
        bool kernel = left > kCopyBufferBytes;
        while (left > 0) {
            if (kernel) {
                const ssize_t moved = ::copy_file_range(in, nullptr, out.get(), nullptr, left, 0);
                if (moved > 0) {
                    left -= static_cast<std::size_t>(moved);
                    continue;
                }
                if (moved == 0) break;
                if (errno == EINTR) continue;
                // A file system (or a kernel) that cannot: the offsets stay where they are, the buffer takes over.
                if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EBADF) {
                    kernel = false;
                    continue;
                }
                fail("cannot copy", path, errno);
            }
            const ssize_t got = ::read(in, buffer_.get(), std::min(left, kCopyBufferBytes));
            if (got < 0) {
                if (errno == EINTR) continue;
                fail("cannot read", path, errno);
            }
            if (got == 0) break;  // the file shrank since
            if (!write_all(out.get(), std::string_view(buffer_.get(), static_cast<std::size_t>(got))))
                fail("cannot write the copy of", path, errno);
            left -= static_cast<std::size_t>(got);
        }
        if (!out.close()) fail("cannot write the copy of", path, errno);
    }

    std::unique_ptr<char[]> buffer_;
    std::string_view last_;
    std::vector<std::pair<dev_t, ino_t>> open_folders_;
    // The copy's own top folder: a source that leads into it would copy forever.
    bool root_made_ = false;
    dev_t root_dev_ = 0;
    ino_t root_ino_ = 0;
};

bool remove_at(int parent_fd, const char* name, int depth, std::error_code& ec) {
    if (::unlinkat(parent_fd, name, 0) == 0 || errno == ENOENT) return true;
    // Linux answers EISDIR for a folder, POSIX EPERM.
    if (errno != EISDIR && errno != EPERM) {
        ec.assign(errno, std::generic_category());
        return false;
    }
    FileDescriptor fd(::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) return true;
        ec.assign(errno, std::generic_category());
        return false;
    }
    if (depth >= kMaxRemoveDepth) {
        ec.assign(ELOOP, std::generic_category());
        return false;
    }
    const auto entries = list_entries(fd.get());
    if (!entries) {
        ec.assign(errno, std::generic_category());
        return false;
    }
    bool opened_up = false;
    for (const auto& entry : *entries) {
        if (remove_at(fd.get(), entry.name.c_str(), depth + 1, ec)) continue;
        // A folder that its owner may not write into (copied from a read-only one) is opened up once.
        if (ec.value() != EACCES || opened_up) return false;
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0 || ::fchmod(fd.get(), (st.st_mode & 07777) | S_IRWXU) != 0) return false;
        opened_up = true;
        ec.clear();
        if (!remove_at(fd.get(), entry.name.c_str(), depth + 1, ec)) return false;
    }
    if (::unlinkat(parent_fd, name, AT_REMOVEDIR) != 0 && errno != ENOENT) {
        ec.assign(errno, std::generic_category());
        return false;
    }
    return true;
}

}  // namespace
}  // namespace folder_copy_detail

void copy_folder_into(const fs::path& source, int parent_fd, const std::string& name, std::string_view last) {
    using namespace folder_copy_detail;
    // One name inside the parent, never a path through it.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        fail("cannot copy to the name", name, EINVAL);
    FileDescriptor in(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!in) fail("cannot open folder", source.string(), errno);
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) fail("cannot read folder", source.string(), errno);
    Copier copier(last);
    try {
        copier.folder(in.get(), st, parent_fd, name, source.string());
    } catch (...) {
        std::error_code ec;
        if (copier.made_top()) remove_at(parent_fd, name.c_str(), 0, ec);
        throw;
    }
}

void copy_folder(const fs::path& source, const fs::path& destination) {
    fs::path target = destination;
    if (!target.has_filename()) target = target.parent_path();  // "skills/pdf/"
    const fs::path parent = target.has_parent_path() ? target.parent_path() : fs::path(".");
    FileDescriptor parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent_fd) folder_copy_detail::fail("cannot open folder", parent.string(), errno);
    copy_folder_into(source, parent_fd.get(), target.filename().string());
}

bool remove_folder_entry(int parent_fd, const std::string& name, std::error_code& ec) {
    ec.clear();
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        ec.assign(EINVAL, std::generic_category());
        return false;
    }
    return folder_copy_detail::remove_at(parent_fd, name.c_str(), 0, ec);
}

}  // namespace tovalin::utils

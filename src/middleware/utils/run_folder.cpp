/*
 * Keeps folders open by descriptor, so that files are written into the folder that was opened even
 * if its path is later renamed or replaced. RunFolder::pin() refuses links, creates and opens the
 * folder and records its device and inode; the constructor enters the object in a process-wide
 * table guarded by one mutex. The two lookup functions climb from a path to the nearest held
 * folder in that table and hand out descriptors of their own. ProgramScratch is a private
 * temporary folder that shares the write helper but is not in the table.
 */
#include "middleware/utils/run_folder.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <random>
#include <system_error>

#include "middleware/config/config_manager.h"

namespace tovalin::skill {

namespace fs = std::filesystem;

namespace {

std::mutex held_folders_mutex;
// Call with held_folders_mutex locked. A multimap, because the same path may be pinned more than
// once at a time; the pointers are not owned, and each object removes its own entry.
std::multimap<std::string, const RunFolder*>& held_folders() {
    static std::multimap<std::string, const RunFolder*> held;
    return held;
}

std::system_error sys_error(int err, const std::string& what) { return std::system_error(err, std::generic_category(), what); }

std::optional<fs::path> configured_workspace() {
    try {
        if (config::g_config.is_loaded()) {
            if (auto w = config::g_config.paths().workspace_dir) return fs::absolute(*w).lexically_normal();
        }
    } catch (const std::exception&) {
        // No workspace configured: only the folder itself is checked.
    }
    return std::nullopt;
}

// The folder, or a folder between it and the workspace (which a child of an earlier call could have
// swapped), that is a link; empty when there is none.
std::optional<fs::path> link_on_the_way(const fs::path& path) {
    // With workspace /w and path /w/a/b, this tests /w/a/b and then /w/a, and stops before /w
    // itself. A part that does not exist yet fails lstat and is passed over, so the walk also
    // works before the folder is created.
    const auto workspace = configured_workspace();
    fs::path p = path;
    while (true) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return p;
        const fs::path parent = p.parent_path();
        if (!workspace || parent == p || !path_within(parent, *workspace) || parent == *workspace) break;
        p = parent;
    }
    return std::nullopt;
}

// Works relative to `dirfd`; `folder` only serves the error messages. The name must be a single
// component, since a "/" or ".." would lead out of the folder.
void write_beneath(int dirfd, const fs::path& folder, std::string_view name, std::string_view data, mode_t mode) {
    const std::string file(name);
    if (file.empty() || file.find('/') != std::string::npos || file == "." || file == "..")
        throw sys_error(EINVAL, "invalid file name '" + file + "'");
    const fs::path target = folder / file;
    // Whatever stands there (a link planted by a child above all) goes; the new file is ours alone.
    if (::unlinkat(dirfd, file.c_str(), 0) != 0 && errno != ENOENT && errno != EISDIR)
        throw sys_error(errno, "cannot replace '" + target.string() + "'");
    // A folder of that name survives the unlink above (EISDIR) and makes O_EXCL fail here, as does
    // anything created in between, so an existing entry is never opened. The umask still applies
    // to `mode`.
    const int fd = ::openat(dirfd, file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) throw sys_error(errno, "cannot create '" + target.string() + "'");
    std::size_t done = 0;
    // write() may take fewer bytes than asked, so the loop continues from `done`. On failure the
    // partial file is removed, so no truncated content stays under the name.
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int err = n < 0 ? errno : EIO;
            ::close(fd);
            ::unlinkat(dirfd, file.c_str(), 0);
            throw sys_error(err, "cannot write '" + target.string() + "'");
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) throw sys_error(errno, "cannot write '" + target.string() + "'");
}

// A folder below `dirfd`, reached without leaving it and without following any link.
int open_beneath(int dirfd, const fs::path& rel) {
#ifdef SYS_openat2
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const int fd = static_cast<int>(::syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how));
    // Only a kernel without the call goes on to the fallback; other failures, such as a link on
    // the way, are the answer.
    if (fd >= 0 || errno != ENOSYS) return fd;
#endif
    // Older kernels: one component at a time, none of them a link or "..".
    int at = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 3);
    for (const auto& part : rel) {
        if (part == "..") {
            ::close(at);
            // The same errno that openat2 gives for a path that leaves the starting folder.
            errno = EXDEV;
            return -1;
        }
        if (part.empty() || part == ".") continue;
        const int next = ::openat(at, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(at);
        if (next < 0) return -1;
        at = next;
    }
    return at;
}

int open_folder(const fs::path& path) {
    return ::open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

// Compares whole components, not text: /w/run10 is not within /w/run1, while a folder is within
// itself. Purely lexical, so both paths should be normalized first.
bool path_within(const fs::path& child, const fs::path& root) {
    auto c = child.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++c) {
        if (r->empty()) continue;  // a trailing "/" of the root
        if (c == child.end() || *c != *r) return false;
    }
    return true;
}

RunFolder::RunFolder(fs::path path, int fd, dev_t dev, ino_t ino) : path_(std::move(path)), fd_(fd), dev_(dev), ino_(ino) {
    std::lock_guard lock(held_folders_mutex);
    held_folders().emplace(path_.string(), this);
}

RunFolder::~RunFolder() {
    {
        // The entry goes before the descriptor is closed: lookups duplicate descriptors under this
        // lock and so cannot meet one that is already closed.
        std::lock_guard lock(held_folders_mutex);
        auto [from, to] = held_folders().equal_range(path_.string());
        for (auto it = from; it != to; ++it)
            if (it->second == this) {
                held_folders().erase(it);
                break;
            }
    }
    ::close(fd_);
}

std::shared_ptr<RunFolder> RunFolder::pin(const fs::path& path) {
    std::error_code ec;
    fs::path abs = fs::absolute(path, ec).lexically_normal();
    if (ec) throw sys_error(ec.value(), "cannot place the run folder '" + path.string() + "'");
    while (abs.has_relative_path() && abs.filename().empty()) abs = abs.parent_path();
    // Must come before create_directories, which follows links and could otherwise create folders
    // at a link's target.
    if (auto link = link_on_the_way(abs))
        throw RunFolderChanged("The run folder " + abs.string() + " is not a plain folder (" + link->string() +
                               " is a link): the run ends.");
    fs::create_directories(abs, ec);
    if (ec) throw sys_error(ec.value(), "cannot create the run folder '" + abs.string() + "'");
    const int fd = open_folder(abs);
    if (fd < 0) {
        // The last component was swapped for a link or a file after the check above; O_NOFOLLOW
        // with O_DIRECTORY refuses both.
        if (errno == ELOOP || errno == ENOTDIR)
            throw RunFolderChanged("The run folder " + abs.string() + " is not a plain folder: the run ends.");
        throw sys_error(errno, "cannot open the run folder '" + abs.string() + "'");
    }
    struct stat st {};
    ::fstat(fd, &st);
    return std::shared_ptr<RunFolder>(new RunFolder(abs, fd, st.st_dev, st.st_ino));
}

// The open descriptor keeps the inode from being reused, so equal device and inode numbers mean
// the very same folder. Runs under held_folders_mutex in the lookups, so it must not lock it
// itself.
bool RunFolder::intact() const {
    struct stat st {};
    if (::lstat(path_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    return st.st_dev == dev_ && st.st_ino == ino_ && !link_on_the_way(path_);
}

void RunFolder::check() const {
    if (!intact())
        throw RunFolderChanged("The run folder " + path_.string() +
                               " was replaced or moved during the run (a tool call changed it): the run ends.");
}

void RunFolder::write_file(std::string_view name, std::string_view data, mode_t mode) const {
    write_beneath(fd_, path_, name, data, mode);
}

// nullopt means that no intact held folder contains `path`; a value of -1 means that one does but
// the open failed. Any other value is a descriptor the caller must close. The path is not made
// absolute here, so a relative one finds nothing.
std::optional<int> open_in_held_run_folder(const fs::path& path) {
    fs::path key = path.lexically_normal();
    while (key.has_relative_path() && key.filename().empty()) key = key.parent_path();
    std::lock_guard lock(held_folders_mutex);
    // With /w/run1 held, /w/run1/out/a is tried as is, then /w/run1/out, then /w/run1, which
    // matches; "out/a" is then opened beneath its descriptor. The lock stays held so that the
    // RunFolder cannot close its descriptor meanwhile.
    for (fs::path folder = key;; folder = folder.parent_path()) {
        auto [from, to] = held_folders().equal_range(folder.string());
        for (auto it = from; it != to; ++it) {
            const RunFolder& held = *it->second;
            if (!held.intact()) continue;
            // The 3 is the lowest number the copy may get, which keeps it off the standard
            // streams.
            if (folder == key) return ::fcntl(held.fd(), F_DUPFD_CLOEXEC, 3);
            return open_beneath(held.fd(), key.lexically_relative(folder));
        }
        if (!folder.has_relative_path()) return std::nullopt;
    }
}

// Climbs the same way but answers the held folder itself, with a duplicate of its descriptor,
// instead of opening the path below it.
std::optional<HeldFolder> held_run_folder_of(const fs::path& path) {
    fs::path key = path.lexically_normal();
    while (key.has_relative_path() && key.filename().empty()) key = key.parent_path();
    std::lock_guard lock(held_folders_mutex);
    for (fs::path folder = key;; folder = folder.parent_path()) {
        auto [from, to] = held_folders().equal_range(folder.string());
        for (auto it = from; it != to; ++it)
            if (it->second->intact()) return HeldFolder{folder, ::fcntl(it->second->fd(), F_DUPFD_CLOEXEC, 3)};
        if (!folder.has_relative_path()) return std::nullopt;
    }
}

ProgramScratch::ProgramScratch() {
    fs::path base;
    try {
        if (config::g_config.is_loaded()) base = config::g_config.get_data_dir() / ".runners";
    } catch (const std::exception&) {
        // No data folder configured: the system's temporary folder.
    }
    std::error_code ec;
    if (base.empty()) base = fs::temp_directory_path(ec);
    // A failure here is not tested, as mkdtemp then fails in the missing folder and reports it.
    // mkdtemp picks an unused name and gives access to the owner only.
    fs::create_directories(base, ec);
    std::string templ = (base / "run-XXXXXX").string();
    if (!::mkdtemp(templ.data())) throw sys_error(errno, "cannot make a private folder in '" + base.string() + "'");
    path_ = templ;
    fd_ = open_folder(path_);
    if (fd_ < 0) {
        // The destructor does not run when the constructor throws, so the new folder is removed
        // here; errno is saved first because the removal may change it.
        const int err = errno;
        fs::remove(path_, ec);
        throw sys_error(err, "cannot open '" + path_.string() + "'");
    }
}

ProgramScratch::~ProgramScratch() {
    ::close(fd_);
    std::error_code ec;
    // The error code overload keeps a failed removal from throwing out of the destructor. Links
    // inside are deleted, not followed.
    fs::remove_all(path_, ec);
}

void ProgramScratch::write_file(std::string_view name, std::string_view data, mode_t mode) const {
    write_beneath(fd_, path_, name, data, mode);
}

}  // namespace tovalin::skill

/*
 * Turns a path text from a tool call into an open folder plus a relative name, and does the file
 * work through that pair, so that confinement does not rest on comparing texts alone. locate_path
 * picks the folder and yields a ScopedPath, through which reading, folder creation and writing
 * then open. Reads insist on a regular file and stop at a limit. Writes go to a temporary file
 * beside the target that takes the target's name at commit, so a write that fails earlier leaves
 * the old content in place. A process-wide flag remembers a kernel without openat2 and selects the
 * fallback.
 */
#include "builtin/tools/file_scope.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <random>
#include <stdexcept>
#include <system_error>

#include "builtin/tools/tool_worker_pool.h"
#include "middleware/config/config_manager.h"
#include "middleware/utils/run_folder.h"

namespace tovalin::skill {

namespace fs = std::filesystem;

namespace {

// Set at the first ENOSYS in ScopedFolder::open and not cleared, so later opens skip a system call
// that cannot work. Atomic because threads may open files at the same time.
std::atomic<bool> openat2_missing{false};

int call_openat2(int dirfd, const char* rel, int flags, mode_t mode) {
#ifdef SYS_openat2
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags) | O_CLOEXEC;
    // openat2 fails with EINVAL when a mode comes without a creating flag, where plain openat
    // ignores it.
    how.mode = (flags & O_CREAT) ? mode : 0;
    // The kernel refuses any step that leaves the folder, whether by `..`, an absolute path or a
    // symbolic link, and any jump through a magic link as found under /proc.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    int fd;
    do {
        fd = static_cast<int>(::syscall(SYS_openat2, dirfd, rel, &how, sizeof how));
    } while (fd < 0 && errno == EAGAIN);  // a concurrent rename asks for a retry
    return fd;
#else
    (void)dirfd, (void)rel, (void)flags, (void)mode;
    // The same answer as from a kernel without the call, so callers need one fallback for both
    // cases.
    errno = ENOSYS;
    return -1;
#endif
}

// A trailing slash shows as an empty filename: "/a/b/" becomes "/a/b". "/" has no relative part,
// which ends the loop there.
fs::path without_trailing_slash(fs::path p) {
    while (!p.empty() && p.filename().empty() && p.has_relative_path()) p = p.parent_path();
    return p;
}

std::string temp_suffix() {
    // Process id, counter and random number together keep names apart between processes, threads
    // and leftovers of earlier runs.
    static std::atomic<unsigned> counter{0};
    thread_local std::mt19937 random(std::random_device{}());
    return std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" + std::to_string(random() % 1000000);
}

}  // namespace

std::runtime_error io_error(const std::string& what, const fs::path& path, int err) {
    return std::runtime_error(what + " '" + path.string() + "': " + std::strerror(err));
}

bool kernel_has_openat2() {
    static const bool has = [] {
        // The absolute "/" is itself refused under RESOLVE_BENEATH, so an error is expected here.
        // Any errno but ENOSYS still proves that the call exists.
        const int fd = call_openat2(AT_FDCWD, "/", O_PATH | O_DIRECTORY, 0);
        if (fd >= 0) ::close(fd);
        return fd >= 0 || errno != ENOSYS;
    }();
    return has && !openat2_missing.load();
}

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
        // Closes the descriptor held so far before taking the other's; the self-check above keeps
        // a self-move from closing its own.
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.release();
    }
    return *this;
}

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
}

ScopedFolder::ScopedFolder(fs::path root, bool confined) : root_(std::move(root)), confined_(confined) {
    // O_PATH gives a handle for later relative opens without read access to the folder. Those
    // opens stay tied to this folder even if its path is renamed or replaced meanwhile.
    fd_ = ::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "cannot open '" + root_.string() + "'");
}

// Takes ownership of the descriptor, which the destructor closes.
ScopedFolder::ScopedFolder(int held_fd, fs::path root) : root_(std::move(root)), fd_(held_fd), confined_(true) {}

std::shared_ptr<const ScopedFolder> ScopedFolder::open_confined(const fs::path& root) {
    // No value means the folder must be opened by its path below; a negative one is a failed open
    // whose reason is still in errno.
    if (const auto held = open_in_held_run_folder(root)) {
        if (*held < 0) throw std::system_error(errno, std::generic_category(), "cannot open '" + root.string() + "'");
        return std::make_shared<const ScopedFolder>(*held, root);
    }
    return std::make_shared<const ScopedFolder>(root, true);
}

ScopedFolder::~ScopedFolder() {
    if (fd_ >= 0) ::close(fd_);
}

int ScopedFolder::open(const fs::path& rel, int flags, mode_t mode) const {
    // An empty relative path means the folder itself, which the system calls must be given as ".".
    const char* name = rel.empty() ? "." : rel.c_str();
    if (!confined_) return ::openat(fd_, name, flags | O_CLOEXEC, mode);
    if (!openat2_missing.load()) {
        const int fd = call_openat2(fd_, name, flags, mode);
        // Any error but ENOSYS is the real answer, refusals included, and must not lead into the
        // fallback.
        if (fd >= 0 || errno != ENOSYS) return fd;
        openat2_missing = true;
    }
    // Older kernels: refuse what resolves outside, then open. A swap between the two can still win
    // here; openat2 closes that gap where it exists.
    std::error_code ec;
    const fs::path full = root_ / rel;
    // Resolves links in the part that exists and keeps the rest as text, so a file about to be
    // created can be checked too. EXDEV matches what openat2 reports for an escape.
    const fs::path existing = fs::weakly_canonical(full, ec);
    if (!ec && !path_within(existing, fs::weakly_canonical(root_, ec))) {
        errno = EXDEV;
        return -1;
    }
    // When creating, a symbolic link as the last name is refused, since it could lead the new file
    // elsewhere.
    return ::openat(fd_, name, flags | O_CLOEXEC | ((flags & O_CREAT) ? O_NOFOLLOW : 0), mode);
}

bool ScopedPath::stat(struct ::stat& out) const {
    // Goes through the scoped open instead of a stat by path, so the confinement holds here too.
    // O_PATH neither reads the file nor waits on a pipe.
    UniqueFd fd(open(O_PATH));
    return fd && ::fstat(fd.get(), &out) == 0;
}

bool ScopedPath::lstat(struct ::stat& out) const {
    // O_PATH with O_NOFOLLOW yields a descriptor for the link itself, so fstat describes the link
    // and not its target.
    UniqueFd fd(open(O_PATH | O_NOFOLLOW));
    return fd && ::fstat(fd.get(), &out) == 0;
}

std::optional<ScopedPath> locate_path(const std::string& path, const std::vector<fs::path>& roots, bool for_write,
                                      std::string& error) {
    // System calls stop at the first null byte, so the path opened would differ from the path
    // checked.
    if (path.find('\0') != std::string::npos) {
        error = "embedded null byte";
        return std::nullopt;
    }
    if (auto refusal = home_path_refusal(path)) {
        error = *refusal;
        return std::nullopt;
    }
    fs::path p(path);
    std::vector<fs::path> scope = roots;
    if (p.is_relative()) {
        // Without allowed folders, a relative path lies inside the configured workspace folder.
        if (scope.empty()) {
            try {
                if (config::g_config.is_loaded()) scope.push_back(config::g_config.get_workspace_dir());
            } catch (const std::exception&) {
                // No workspace folder configured: nothing to place the path in.
            }
        }
        if (scope.empty() || scope.front().is_relative()) {
            error = "Relative path '" + path + "' cannot be resolved: no folder to resolve it in";
            return std::nullopt;
        }
        p = scope.front() / p;
    }
    // Folds `..` as text before the containment test: with "/run" as first folder, "a/../b.txt"
    // becomes "/run/b.txt", while "../x" becomes "/x" and lies outside it.
    p = without_trailing_slash(p.lexically_normal());
    try {
        // Reached by an absolute path without allowed folders: it is opened relative to "/"
        // without confinement.
        if (scope.empty()) return ScopedPath{std::make_shared<const ScopedFolder>("/", false), p.relative_path()};
        // Writes may use the first folder alone; reads take the first folder in the list that
        // contains the path.
        const std::size_t count = for_write ? 1 : scope.size();
        for (std::size_t i = 0; i < count; ++i) {
            const fs::path root = without_trailing_slash(scope[i].lexically_normal());
            if (!path_within(p, root)) continue;
            fs::path rel = p.lexically_relative(root);
            // The path is the folder itself, which ScopedPath expresses as an empty relative part.
            if (rel == ".") rel.clear();
            return ScopedPath{ScopedFolder::open_confined(root), rel};
        }
    } catch (const std::system_error& e) {
        error = e.what();
        return std::nullopt;
    }
    error = for_write ? "Write path '" + path + "' must stay under " + scope.front().string()
                      : "Path '" + path + "' is outside the allowed folders";
    return std::nullopt;
}

void make_folders(const ScopedPath& folder) {
    fs::path done;
    // Walks down one name at a time, so "a/b/c" opens or creates "a", then "a/b", then "a/b/c".
    // Folders made before a failure stay.
    for (const auto& part : folder.rel) {
        const fs::path next = done / part;
        UniqueFd existing(folder.folder->open(next, O_PATH | O_DIRECTORY));
        if (!existing) {
            if (errno != ENOENT) throw io_error("cannot create folder", folder.folder->root() / next, errno);
            UniqueFd parent(folder.folder->open(done, O_PATH | O_DIRECTORY));
            if (!parent) throw io_error("cannot create folder", folder.folder->root() / next, errno);
            // mkdirat has no confinement of its own, so it gets a single name under a parent
            // opened through the scope. EEXIST means that someone else created it since the check.
            if (::mkdirat(parent.get(), part.c_str(), 0777) != 0 && errno != EEXIST)
                throw io_error("cannot create folder", folder.folder->root() / next, errno);
        }
        done = next;
    }
}

std::string describe_file_type(mode_t mode) {
    switch (mode & S_IFMT) {
        case S_IFREG: return "a regular file";
        case S_IFDIR: return "a folder";
        case S_IFIFO: return "a named pipe (FIFO)";
        case S_IFCHR: return "a character device";
        case S_IFBLK: return "a block device";
        case S_IFSOCK: return "a socket";
        case S_IFLNK: return "a symbolic link";
        default: return "not a regular file";
    }
}

std::optional<std::string> home_path_refusal(const std::string& path) {
    if (path.empty() || path.front() != '~') return std::nullopt;
    // "~", "~/x" and "~user/x" are home-folder forms; a name that merely starts with "~" and holds
    // other characters ("~$report.docx", a lock file) is an ordinary relative name.
    const std::string_view head = std::string_view(path).substr(1, path.find('/') == std::string::npos
                                                                     ? std::string::npos
                                                                     : path.find('/') - 1);
    // An empty head, from "~" or "~/x", skips the loop and is refused. "~bob/x" is refused as
    // well, while the `$` in "~$report.docx" lets that name through.
    for (const char c : head)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.')) return std::nullopt;
    return "Path '" + path +
           "' starts with '~': tool paths never reach the home folder and '~' is not expanded; give a path "
           "relative to the run folder (for example 'notes.txt') or an absolute path inside it";
}

UniqueFd open_regular_file(const ScopedPath& file) {
    struct ::stat first {};
    {
        // Looks at the type through O_PATH first, because a real open can block on a pipe or set
        // off a device.
        UniqueFd probe(file.open(O_PATH));
        if (!probe) throw io_error("cannot open", file.absolute(), errno);
        if (::fstat(probe.get(), &first) != 0) throw io_error("cannot open", file.absolute(), errno);
    }
    if (!S_ISREG(first.st_mode))
        throw std::runtime_error("'" + file.absolute().string() + "' is " + describe_file_type(first.st_mode) +
                                 ", not a regular file");
    // The name may point elsewhere since the probe: O_NONBLOCK keeps a pipe from hanging the open,
    // and O_NOCTTY keeps a terminal from becoming the controlling one. The type is therefore
    // checked again on this descriptor.
    UniqueFd fd(file.open(O_RDONLY | O_NONBLOCK | O_NOCTTY));
    if (!fd) throw io_error("cannot open", file.absolute(), errno);
    struct ::stat st {};
    if (::fstat(fd.get(), &st) != 0) throw io_error("cannot open", file.absolute(), errno);
    if (!S_ISREG(st.st_mode))
        throw std::runtime_error("'" + file.absolute().string() + "' is " + describe_file_type(st.st_mode) +
                                 ", not a regular file");
    return fd;
}

std::string read_bytes(const ScopedPath& file, std::size_t limit, bool* over_limit) {
    UniqueFd fd = open_regular_file(file);
    struct ::stat st {};
    if (::fstat(fd.get(), &st) != 0) throw io_error("cannot read", file.absolute(), errno);
    if (over_limit) *over_limit = false;
    std::string out;
    // The reported size is a hint for the reservation; the loop reads to the real end, as the file
    // may grow or shrink meanwhile.
    out.reserve(std::min<std::size_t>(static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)), limit) + 1);
    constexpr std::size_t kBlock = 1 << 20;
    while (true) {
        check_tool_work_stopped();
        // Asks for one byte beyond the limit to tell a full file from a longer one. With limit 10,
        // a 25-byte file yields 11 bytes, is cut to 10 and flagged; a 10-byte file ends on an
        // empty read without the flag.
        const std::size_t want = std::min(kBlock, limit + 1 - out.size());
        const std::size_t at = out.size();
        out.resize(at + want);
        const ssize_t n = ::read(fd.get(), out.data() + at, want);
        if (n < 0) {
            out.resize(at);
            if (errno == EINTR) continue;
            throw io_error("cannot read", file.absolute(), errno);
        }
        out.resize(at + static_cast<std::size_t>(n));
        if (n == 0) break;
        if (out.size() > limit) {
            out.resize(limit);
            if (over_limit) *over_limit = true;
            break;
        }
    }
    return out;
}

StagedFile::StagedFile(const ScopedPath& target) : target_(target.absolute()) {
    name_ = target.rel.filename().string();
    // An empty name means that the target is the scope folder itself, which cannot be replaced by
    // a file.
    if (name_.empty() || name_ == "." || name_ == "..") throw io_error("cannot write", target_, EISDIR);
    dir_ = UniqueFd(target.parent().open(O_PATH | O_DIRECTORY));
    if (!dir_) throw io_error("cannot write", target_, errno);
    // Created with 0666 under the umask, as a plain new file would be; a replaced file keeps its mode.
    int raw = -1;
    for (int attempt = 0; attempt < 16 && raw < 0; ++attempt) {
        // Placed in the target's own folder because a rename is atomic only within one filesystem.
        // O_EXCL refuses a name already taken, and only that case is tried again.
        temp_ = "." + name_ + ".tmp-" + temp_suffix();
        raw = ::openat(dir_.get(), temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (raw < 0 && errno != EEXIST) break;
    }
    if (raw < 0) throw io_error("cannot write", target_, errno);
    fd_ = UniqueFd(raw);
}

StagedFile::~StagedFile() {
    // Without a successful commit, the temporary file is closed and removed, also when an
    // exception unwinds the caller.
    if (done_) return;
    fd_ = UniqueFd();
    ::unlinkat(dir_.get(), temp_.c_str(), 0);
}

// Takes the error as a value because closing and unlinking may overwrite errno. Setting `done_`
// keeps the destructor from unlinking again and makes later writes fail with EBADF.
void StagedFile::fail(int err) {
    fd_ = UniqueFd();
    ::unlinkat(dir_.get(), temp_.c_str(), 0);
    done_ = true;
    throw io_error("cannot write", target_, err);
}

void StagedFile::write_out(std::string_view data) {
    for (std::size_t done = 0; done < data.size();) {
        // A write may take fewer bytes than offered, so the loop goes on from where it stopped.
        const ssize_t n = ::write(fd_.get(), data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(errno);
        }
        done += static_cast<std::size_t>(n);
    }
}

void StagedFile::flush() {
    write_out(buffer_);
    buffer_.clear();
}

void StagedFile::write(std::string_view data) {
    constexpr std::size_t kBuffer = 1 << 20;
    if (done_) throw io_error("cannot write", target_, EBADF);
    if (buffer_.capacity() < kBuffer) buffer_.reserve(kBuffer);
    // Flushing first keeps the pieces in order: with 700 KiB waiting, a 400 KiB piece would pass 1
    // MiB, so the older bytes go out before it is buffered.
    if (buffer_.size() + data.size() > kBuffer) flush();
    if (data.size() >= kBuffer) {
        write_out(data);  // one large piece goes out as it is
        return;
    }
    buffer_.append(data);
}

void StagedFile::commit() {
    if (done_) throw io_error("cannot write", target_, EBADF);
    flush();
    struct ::stat old {};
    // A replaced regular file passes its permission bits on. A link at that name is not followed,
    // and the rename below replaces the link, not its target.
    if (::fstatat(dir_.get(), name_.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode)) {
        if (::fchmod(fd_.get(), old.st_mode & 07777) != 0) fail(errno);
    }
    // The data must reach the disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    if (::fsync(fd_.get()) != 0) fail(errno);
    // release() gives up ownership first, so the descriptor is not closed twice; close itself can
    // report a late write error.
    if (::close(fd_.release()) != 0) fail(errno);
    // Readers see either the old file or the complete new one. If this fails, the temporary file
    // is removed and the old one stays.
    if (::renameat(dir_.get(), temp_.c_str(), dir_.get(), name_.c_str()) != 0) fail(errno);
    done_ = true;
}

void write_bytes(const ScopedPath& file, std::string_view data) {
    StagedFile staged(file);
    staged.write(data);
    staged.commit();
}

}  // namespace tovalin::skill

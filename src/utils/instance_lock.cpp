/*
 * Holds an exclusive flock on a file for as long as an InstanceLock owns its descriptor. acquire
 * makes the folder, opens the file and tries the lock without waiting; closing the descriptor
 * releases it. The file's content is never used, and the file stays behind.
 */
#include "utils/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace tovalin::utils {

std::optional<InstanceLock> InstanceLock::acquire(const std::filesystem::path& file) {
    if (file.has_parent_path()) {
        // The folder is the per-user data folder: made for its owner only when the lock creates it.
        const auto folder = file.parent_path();
        if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path());
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
            throw std::system_error(errno, std::generic_category(), "cannot create " + folder.string());
    }
    // O_CLOEXEC matters for the lock: a program started by exec would otherwise inherit the
    // descriptor and could keep the lock held after this process ends.
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + file.string());
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        // Saved first because close may overwrite errno.
        const int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK) return std::nullopt;
        throw std::system_error(err, std::generic_category(), "cannot lock " + file.string());
    }
    return InstanceLock(fd);
}

// -1 marks an object that owns nothing, so the descriptor is closed once.
InstanceLock::InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

InstanceLock::~InstanceLock() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace tovalin::utils

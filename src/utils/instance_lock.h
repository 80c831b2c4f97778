#pragma once
// One running desktop program per home: a lock file held with flock for the life of the process.
// The kernel drops the lock when the process ends, however it ends, so a crash never leaves a stale
// lock behind.

#include <filesystem>
#include <optional>

namespace tovalin::utils {

class InstanceLock {
public:
    // Takes the lock on `file` (created 0600 with its folder when missing) without waiting. nullopt
    // when another process holds it. Throws std::system_error when the file cannot be opened.
    static std::optional<InstanceLock> acquire(const std::filesystem::path& file);

    InstanceLock(InstanceLock&& other) noexcept;
    InstanceLock& operator=(InstanceLock&& other) noexcept;
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;
    ~InstanceLock();

private:
    explicit InstanceLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace tovalin::utils

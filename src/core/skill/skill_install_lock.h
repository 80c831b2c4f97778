#pragma once
// One lock per skill folder for the whole process: whatever writes a skill folder (an agent's
// on-demand install, a market install or import, an uninstall) holds the folder's lock, on whichever
// loop it runs, so two writers never fill or replace one folder at once. Names are taken as the
// loader compares them (skill_name_key): "Skill Creator" and "skill-creator" share one lock.

#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace tovalin::skill {

class SkillInstallLock {
public:
    // Waits for the lock of `folder_name` (the kebab-case folder name), first come first served.
    // A waiter cancelled before its turn throws operation_aborted and holds nothing.
    static boost::asio::awaitable<SkillInstallLock> acquire(std::string folder_name);

    SkillInstallLock(SkillInstallLock&& other) noexcept;
    SkillInstallLock& operator=(SkillInstallLock&&) = delete;
    SkillInstallLock(const SkillInstallLock&) = delete;
    SkillInstallLock& operator=(const SkillInstallLock&) = delete;
    ~SkillInstallLock();

    // Whether some holder has the lock of `folder_name` now (for tests).
    static bool is_held(const std::string& folder_name);
    // How many wait for the lock of `folder_name` now (for tests).
    static std::size_t waiting(const std::string& folder_name);

    struct Entry;

private:
    explicit SkillInstallLock(std::string folder_name) : folder_name_(std::move(folder_name)) {}
    std::string folder_name_;  // empty once moved from
};

}  // namespace tovalin::skill

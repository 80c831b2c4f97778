#pragma once
// One lock per skill folder for the whole process: whatever writes a skill folder (an agent's
// on-demand install, a market install or import, an uninstall) holds the folder's lock, on whichever
// loop it runs, so two writers never fill or replace one folder at once. Names are taken as the
// loader compares them (skill_name_key): "Skill Creator" and "skill-creator" share one lock.

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace tovalin::skill {

class SkillInstallLock {
public:
    // Which names a lock belongs to: a skill folder's, or one of the program's own. The two never
    // meet, whatever a skill is called.
    enum class Space { skill_folder, program };

    // Waits for the lock of `folder_name` (the kebab-case folder name), first come first served.
    // A waiter cancelled before its turn throws operation_aborted and holds nothing. A holder that
    // asks again for a lock it holds (the same non-null `owner`) would wait for itself for good: it
    // gets std::logic_error instead.
    static boost::asio::awaitable<SkillInstallLock> acquire(std::string folder_name, const void* owner = nullptr);
    // The same for one of the program's own locks, named by the program (never by a skill).
    static boost::asio::awaitable<SkillInstallLock> acquire_own(std::string name, const void* owner = nullptr);

    SkillInstallLock(SkillInstallLock&& other) noexcept;
    SkillInstallLock& operator=(SkillInstallLock&&) = delete;
    SkillInstallLock(const SkillInstallLock&) = delete;
    SkillInstallLock& operator=(const SkillInstallLock&) = delete;
    ~SkillInstallLock();

    // Whether some holder has the lock of `folder_name` now (for tests).
    static bool is_held(const std::string& folder_name, Space space = Space::skill_folder);
    // How many wait for the lock of `folder_name` now (for tests).
    static std::size_t waiting(const std::string& folder_name, Space space = Space::skill_folder);

    struct Entry;
    using Key = std::pair<Space, std::string>;

private:
    static boost::asio::awaitable<SkillInstallLock> take(Key key, const void* owner);
    explicit SkillInstallLock(Key key) : key_(std::move(key)), held_(true) {}
    Key key_;
    bool held_ = false;  // false once moved from
};

}  // namespace tovalin::skill

#include "core/skill/skill_install_lock.h"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/utils/name_case.h"

namespace tovalin::skill {

namespace asio = boost::asio;

namespace {

// A waiter parks on a timer of its own loop. The releasing thread never touches that timer directly:
// it marks the waiter granted under the registry's mutex and posts the wake-up to the waiter's loop.
struct InstallWaiter {
    explicit InstallWaiter(asio::any_io_executor executor) : timer(executor, asio::steady_timer::time_point::max()) {}
    asio::steady_timer timer;
    bool granted = false;
    const void* owner = nullptr;
};

}  // namespace

struct SkillInstallLock::Entry {
    bool held = false;
    const void* owner = nullptr;  // who holds it, when the holder said
    std::deque<std::shared_ptr<InstallWaiter>> waiters;
};

namespace {

std::mutex& registry_mutex() {
    static std::mutex m;
    return m;
}

// Only names that are held or waited for have an entry.
std::map<SkillInstallLock::Key, SkillInstallLock::Entry>& registry() {
    static std::map<SkillInstallLock::Key, SkillInstallLock::Entry> r;
    return r;
}

}  // namespace

namespace {

// Hands the lock of `name` to its first waiter, or frees it. Called with the registry's mutex held.
void hand_over(const SkillInstallLock::Key& name) {
    auto it = registry().find(name);
    if (it == registry().end()) return;
    auto& entry = it->second;
    if (entry.waiters.empty()) {
        registry().erase(it);
        return;
    }
    auto next = entry.waiters.front();
    entry.waiters.pop_front();
    entry.owner = next->owner;
    next->granted = true;
    asio::post(next->timer.get_executor(), [next] { next->timer.cancel(); });
}

// A place in the queue. A waiter whose coroutine is destroyed before it resumes (its loop stopped)
// leaves the queue, or passes the lock on when it had already been granted, so nobody waits forever.
struct Ticket {
    SkillInstallLock::Key name;
    std::shared_ptr<InstallWaiter> waiter;
    bool taken = false;
    ~Ticket() {
        if (taken) return;
        std::lock_guard guard(registry_mutex());
        if (waiter->granted) {
            hand_over(name);
            return;
        }
        auto it = registry().find(name);
        if (it == registry().end()) return;
        auto& waiters = it->second.waiters;
        waiters.erase(std::remove(waiters.begin(), waiters.end(), waiter), waiters.end());
    }
};

// A name that is all blanks keeps a key of its own rather than sharing the empty one.
std::string lock_key(const std::string& name) {
    std::string key = skill_name_key(name);
    return key.empty() ? "\x01" + name : key;
}

}  // namespace

asio::awaitable<SkillInstallLock> SkillInstallLock::acquire(std::string folder_name, const void* owner) {
    // Names that are one skill to the loader ("skill creator", "skill-creator") share one lock.
    co_return co_await take(Key{Space::skill_folder, lock_key(folder_name)}, owner);
}

asio::awaitable<SkillInstallLock> SkillInstallLock::acquire_own(std::string name, const void* owner) {
    co_return co_await take(Key{Space::program, std::move(name)}, owner);
}

asio::awaitable<SkillInstallLock> SkillInstallLock::take(Key key, const void* owner) {
    const auto executor = co_await asio::this_coro::executor;
    std::shared_ptr<InstallWaiter> waiter;
    {
        std::lock_guard guard(registry_mutex());
        auto& entry = registry()[key];
        if (!entry.held) {
            entry.held = true;
            entry.owner = owner;
            co_return SkillInstallLock(std::move(key));
        }
        if (owner && entry.owner == owner)
            throw std::logic_error("the lock of '" + key.second + "' is already held by this import");
        waiter = std::make_shared<InstallWaiter>(executor);
        waiter->owner = owner;
        entry.waiters.push_back(waiter);
    }
    Ticket ticket{key, waiter};
    co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    {
        std::lock_guard guard(registry_mutex());
        if (waiter->granted) {
            ticket.taken = true;
            co_return SkillInstallLock(std::move(key));
        }
    }
    // Cancelled before its turn: the ticket leaves the queue.
    throw boost::system::system_error(asio::error::operation_aborted);
}

SkillInstallLock::SkillInstallLock(SkillInstallLock&& other) noexcept : key_(std::move(other.key_)), held_(other.held_) {
    other.held_ = false;
}

SkillInstallLock::~SkillInstallLock() {
    if (!held_) return;
    std::lock_guard guard(registry_mutex());
    hand_over(key_);
}

namespace {

SkillInstallLock::Key key_of(const std::string& name, SkillInstallLock::Space space) {
    return {space, space == SkillInstallLock::Space::skill_folder ? lock_key(name) : name};
}

}  // namespace

bool SkillInstallLock::is_held(const std::string& folder_name, Space space) {
    std::lock_guard guard(registry_mutex());
    auto it = registry().find(key_of(folder_name, space));
    return it != registry().end() && it->second.held;
}

std::size_t SkillInstallLock::waiting(const std::string& folder_name, Space space) {
    std::lock_guard guard(registry_mutex());
    auto it = registry().find(key_of(folder_name, space));
    return it == registry().end() ? 0 : it->second.waiters.size();
}

}  // namespace tovalin::skill

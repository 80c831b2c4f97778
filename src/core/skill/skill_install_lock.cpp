#include "core/skill/skill_install_lock.h"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tovalin::skill {

namespace asio = boost::asio;

namespace {

// A waiter parks on a timer of its own loop. The releasing thread never touches that timer directly:
// it marks the waiter granted under the registry's mutex and posts the wake-up to the waiter's loop.
struct Waiter {
    explicit Waiter(asio::any_io_executor executor) : timer(executor, asio::steady_timer::time_point::max()) {}
    asio::steady_timer timer;
    bool granted = false;
};

}  // namespace

struct SkillInstallLock::Entry {
    bool held = false;
    std::deque<std::shared_ptr<Waiter>> waiters;
};

namespace {

std::mutex& registry_mutex() {
    static std::mutex m;
    return m;
}

// Only names that are held or waited for have an entry.
std::map<std::string, SkillInstallLock::Entry>& registry() {
    static std::map<std::string, SkillInstallLock::Entry> r;
    return r;
}

}  // namespace

asio::awaitable<SkillInstallLock> SkillInstallLock::acquire(std::string folder_name) {
    const auto executor = co_await asio::this_coro::executor;
    std::shared_ptr<Waiter> waiter;
    {
        std::lock_guard guard(registry_mutex());
        auto& entry = registry()[folder_name];
        if (!entry.held) {
            entry.held = true;
            co_return SkillInstallLock(std::move(folder_name));
        }
        waiter = std::make_shared<Waiter>(executor);
        entry.waiters.push_back(waiter);
    }
    co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    {
        std::lock_guard guard(registry_mutex());
        if (waiter->granted) co_return SkillInstallLock(std::move(folder_name));
        auto& waiters = registry()[folder_name].waiters;
        waiters.erase(std::remove(waiters.begin(), waiters.end(), waiter), waiters.end());
    }
    throw boost::system::system_error(asio::error::operation_aborted);
}

SkillInstallLock::SkillInstallLock(SkillInstallLock&& other) noexcept : folder_name_(std::move(other.folder_name_)) {
    other.folder_name_.clear();
}

SkillInstallLock::~SkillInstallLock() {
    if (folder_name_.empty()) return;
    std::lock_guard guard(registry_mutex());
    auto it = registry().find(folder_name_);
    if (it == registry().end()) return;
    auto& entry = it->second;
    if (entry.waiters.empty()) {
        registry().erase(it);
        return;
    }
    auto next = entry.waiters.front();
    entry.waiters.pop_front();
    next->granted = true;
    asio::post(next->timer.get_executor(), [next] { next->timer.cancel(); });
}

bool SkillInstallLock::is_held(const std::string& folder_name) {
    std::lock_guard guard(registry_mutex());
    auto it = registry().find(folder_name);
    return it != registry().end() && it->second.held;
}

}  // namespace tovalin::skill

#pragma once
// The small thread pool on which the file and search tools do their disk work, so that the caller's
// event loop never waits on a slow disk or a large tree.

#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace tovalin::skill {

// Runs `work` on the tool worker pool and resumes the awaiting coroutine on its own executor with the
// answer (or the exception `work` threw).
boost::asio::awaitable<std::string> run_in_worker(std::function<std::string()> work);

// Waits for the running work and joins the workers (the application's shut-down calls it, so no worker
// outlives main). A later call of run_in_worker starts a new pool.
void stop_tool_workers();

}  // namespace tovalin::skill

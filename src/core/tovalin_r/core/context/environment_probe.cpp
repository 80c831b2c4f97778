// EnvironmentSnapshot::capture: the two git probes run as child processes through the skill
// system's process layer, so a slow repository holds neither the loop nor the session past the
// time-out.
#include <exception>
#include <string>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "core/tovalin_r/core/context/session_context.h"
#include "middleware/utils/process_runner.h"
#include "utils/logger.h"
#include "utils/paths.h"
#include "utils/text.h"

namespace tovalin::agent {

namespace {

std::shared_ptr<spdlog::logger> probe_log() {
    static const auto logger = get_logger("core.tovalin_r.core.context.session_context");
    return logger;
}

// Non-empty lines, each trimmed.
std::vector<std::string> trimmed_lines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const auto line = utils::trim(text.substr(start, end - start));
        if (!line.empty()) lines.emplace_back(line);
        start = end + 1;
    }
    return lines;
}

// One git command in `cwd`, ended after the time-out. The ProcessSpec is a named variable: g++ 12 mishandles
// braced temporaries inside co_await expressions.
boost::asio::awaitable<skill::ProcessResult> run_git(std::vector<std::string> args, std::filesystem::path cwd,
                                                     std::optional<std::map<std::string, std::string>> env,
                                                     std::chrono::milliseconds timeout) {
    skill::ProcessSpec spec;
    spec.argv.push_back("git");
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.env = std::move(env);
    spec.cwd = std::move(cwd);
    spec.timeout = timeout;
    co_return co_await skill::run_process(std::move(spec));
}

}  // namespace

boost::asio::awaitable<EnvironmentSnapshot> EnvironmentSnapshot::capture(ProbeOptions options) {
    EnvironmentSnapshot snapshot;
    const std::filesystem::path cwd = options.cwd.empty() ? utils::PathManager::get_workspace_dir() : options.cwd;
    snapshot.cwd = cwd.string();
    snapshot.os_info = agent::os_info();

    std::optional<std::map<std::string, std::string>> env;
    if (options.search_path) {
        env = skill::current_environment();
        (*env)["PATH"] = *options.search_path;
    }
    std::vector<std::string> rev_parse{"rev-parse", "--abbrev-ref", "HEAD"};
    std::vector<std::string> porcelain{"status", "--porcelain"};

    // A non-zero exit only leaves a field unset; a command that cannot start or runs out of time ends
    // the probing with what was found so far.
    std::exception_ptr failure;
    try {
        const auto branch = co_await run_git(std::move(rev_parse), cwd, env, options.timeout);
        if (branch.timed_out) throw std::runtime_error("git rev-parse timed out");
        if (branch.exit_code == 0) snapshot.git_branch = std::string(utils::trim(branch.out));

        const auto status = co_await run_git(std::move(porcelain), cwd, env, options.timeout);
        if (status.timed_out) throw std::runtime_error("git status timed out");
        if (status.exit_code == 0 && !utils::trim(status.out).empty()) {
            auto lines = trimmed_lines(status.out);
            if (lines.size() > 10) lines.resize(10);
            snapshot.git_dirty_files = std::move(lines);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const boost::system::system_error& e) {
            if (e.code() == boost::asio::error::operation_aborted) throw;
            SPDLOG_LOGGER_DEBUG(probe_log(), "Environment probe stopped: {}", e.what());
        } catch (const std::exception& e) {
            SPDLOG_LOGGER_DEBUG(probe_log(), "Environment probe stopped: {}", e.what());
        } catch (...) {
        }
    }

    snapshot.project_type = detect_project_type(cwd);
    co_return snapshot;
}

}  // namespace tovalin::agent

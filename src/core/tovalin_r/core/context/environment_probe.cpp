// EnvironmentSnapshot::capture: the two git probes run as child processes through the skill
// system's process layer, so a slow repository holds neither the loop nor the session past the
// time-out.
//
// A repository names commands that git runs on its own (core.fsmonitor, filter drivers, hooks), and
// whoever can write the workspace can plant one: git runs confined as a tool call does, reading the
// folder only, writing nothing but a scratch folder of the program's own, with the whitelisted
// environment (no key of the program's).
#include <algorithm>
#include <exception>
#include <string>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "core/tovalin_r/core/context/session_context.h"
#include "middleware/utils/env_utils.h"
#include "middleware/utils/process_runner.h"
#include "middleware/utils/run_folder.h"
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

// One git command on the repository at `cwd`, ended after the time-out. The ProcessSpec is a named
// variable: g++ 12 mishandles braced temporaries inside co_await expressions.
boost::asio::awaitable<skill::ProcessResult> run_git(std::vector<std::string> args, std::filesystem::path cwd,
                                                     std::optional<std::string> search_path,
                                                     std::chrono::milliseconds timeout) {
    const skill::ProgramScratch scratch;
    skill::ProcessSpec spec;
    // No optional lock: git would otherwise refresh the index, which writes it (read-only here) and
    // runs the hook that follows an index change.
    spec.argv = {"git", "--no-optional-locks", "-C", cwd.string()};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.env = skill::filter_env_by_whitelist();
    spec.readable.push_back(cwd);
    if (search_path) {
        (*spec.env)["PATH"] = *search_path;
        // The folders git is looked up in are the caller's choice, not the repository's.
        std::size_t start = 0;
        while (start <= search_path->size()) {
            const auto end = std::min(search_path->find(':', start), search_path->size());
            const std::filesystem::path dir(search_path->substr(start, end - start));
            if (dir.is_absolute()) spec.readable.push_back(dir);
            start = end + 1;
        }
    }
    spec.cwd = scratch.path();
    spec.tool_call = true;
    spec.timeout = timeout;
    co_return co_await skill::run_process(std::move(spec));
}

// Whether git could find a repository from `cwd`: a ".git" entry (a folder, or the file of a linked
// worktree) in it or a folder above it, or `cwd` itself laid out as a bare repository. git is given no
// GIT_DIR, so where none of these is, it would only answer "not a git repository", and a new session
// starts no child (two confined launches) to learn that.
bool may_hold_repository(const std::filesystem::path& cwd) {
    std::error_code ec;
    const auto is_there = [&ec](const std::filesystem::path& p) {
        return std::filesystem::symlink_status(p, ec).type() != std::filesystem::file_type::not_found;
    };
    if (is_there(cwd / "HEAD") && is_there(cwd / "objects") && is_there(cwd / "refs")) return true;
    for (std::filesystem::path dir = std::filesystem::absolute(cwd, ec);; dir = dir.parent_path()) {
        if (is_there(dir / ".git")) return true;
        if (dir == dir.parent_path() || dir.empty()) return false;
    }
}

}  // namespace

boost::asio::awaitable<EnvironmentSnapshot> EnvironmentSnapshot::capture(ProbeOptions options) {
    EnvironmentSnapshot snapshot;
    const std::filesystem::path cwd = options.cwd.empty() ? utils::PathManager::get_workspace_dir() : options.cwd;
    snapshot.cwd = cwd.string();
    snapshot.os_info = agent::os_info();

    std::vector<std::string> rev_parse{"rev-parse", "--abbrev-ref", "HEAD"};
    std::vector<std::string> porcelain{"status", "--porcelain"};

    // A non-zero exit only leaves a field unset; a command that cannot start or runs out of time ends
    // the probing with what was found so far.
    std::exception_ptr failure;
    try {
        std::error_code ec;
        if (!std::filesystem::is_directory(cwd, ec)) throw std::runtime_error("no folder " + cwd.string());
        if (may_hold_repository(cwd)) {
            const auto branch = co_await run_git(std::move(rev_parse), cwd, options.search_path, options.timeout);
            if (branch.timed_out) throw std::runtime_error("git rev-parse timed out");
            if (branch.exit_code == 0) snapshot.git_branch = std::string(utils::trim(branch.out));

            const auto status = co_await run_git(std::move(porcelain), cwd, options.search_path, options.timeout);
            if (status.timed_out) throw std::runtime_error("git status timed out");
            if (status.exit_code == 0 && !utils::trim(status.out).empty()) {
                auto lines = trimmed_lines(status.out);
                if (lines.size() > 10) lines.resize(10);
                snapshot.git_dirty_files = std::move(lines);
            }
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

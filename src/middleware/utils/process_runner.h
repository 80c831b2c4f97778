#pragma once
// The one way the application starts child processes (sandbox, uv, git, installers).
//
// A child runs in a process group of its own with its standard input on /dev/null (or a given text) and no other
// inherited descriptor beyond the three standard streams; its standard
// output and standard error are read together while it runs, so a child that fills one pipe never
// stalls. The wait is asynchronous on the caller's executor and never blocks the loop.
//
// Ending a child always ends its whole group (SIGKILL to the group), so grandchildren of `sh -c`
// cannot keep a pipe open:
// - the time-out: the result says `timed_out`, with whatever output arrived before;
// - the caller's cancellation slot (any cancellation type, e.g. the loser of `op || timer`): the
//   operation ends with boost::system::system_error(operation_aborted) after the group is gone.
// A child that exits while something it started in the background still holds the pipes open is
// waited for until the pipes close or the time-out passes.
//
// Built on posix_spawn and a pidfd: vfork-speed start, a process group set at spawn time, and an exit
// notification per child that needs no process-wide SIGCHLD handler (which would steal the exit status
// of children that other libraries start). Kernels without pidfd_open fall back to polling waitpid.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "utils/paths.h"

namespace tovalin::skill {

struct ProcessSpec {
    // Program and arguments. A program name without "/" is looked up on the child's PATH (from `env`
    // when given, else the process's own PATH).
    std::vector<std::string> argv{};
    // The child's whole environment; nullopt inherits the process environment as it stands.
    std::optional<std::map<std::string, std::string>> env = std::nullopt;
    // Working folder; empty keeps the current one.
    std::filesystem::path cwd{};
    // What the child reads on its standard input; nullopt: /dev/null.
    std::optional<std::string> stdin_text = std::nullopt;
    // Zero or negative: no time-out.
    std::chrono::milliseconds timeout{0};
    // Each output stream keeps its first `capture_head` bytes and its last `capture_tail` bytes; what
    // lies between is counted, not kept, so a child that writes without end costs bounded memory.
    std::size_t capture_head = 8u << 20;
    std::size_t capture_tail = 256u << 10;
    // A child of a tool call: it starts in namespaces of its own through the launcher, which confines
    // its file access (see tool_confinement.h) and, when the command ends or the run stops it, ends
    // every process the command started, those that left the process group (setsid, nohup) included.
    // Its working folder is bound by descriptor: the one a run holds (run_folder.h), else the folder
    // opened here without following a link.
    bool tool_call = false;
    // For a tool call: it installs into the Python environment (read-only to every other call), and
    // folders of the program's own its child may read (a Python run's runner). Run as root, the call
    // runs as an ordinary account, which is given its run folder, these folders and those it writes. An install runs in an
    // empty folder of its own whatever `cwd` says: pip and uv take a requirement that names an entry
    // of their working folder as that file, and `python -m pip` imports from it first.
    bool installs = false;
    std::vector<std::filesystem::path> readable{};
    // The Python environment the call uses (default: the configured one).
    std::filesystem::path venv{};
};

// argv for `/bin/sh -c command`.
std::vector<std::string> shell_argv(std::string command);

struct ProcessResult {
    int exit_code = -1;     // the exit status; -1 when the child was ended by a signal
    int term_signal = 0;    // the signal that ended it, or 0
    bool timed_out = false;
    std::string out;        // raw bytes as the child wrote them (decode as the caller needs): the
    std::string err;        // head and the tail of the stream, joined
    std::size_t out_dropped = 0;  // bytes left out between the head and the tail
    std::size_t err_dropped = 0;
};

// The child could not be started (program not found, not executable, missing working folder ...).
// what() names the program and the reason; code() holds the errno.
class ProcessSpawnError : public std::system_error {
public:
    ProcessSpawnError(int errno_value, const std::string& what);
};

// Runs one child to its end. With g++ 12, build the spec as a named variable (not a braced temporary
// inside a `co_await (a || b)` expression): that compiler destroys such temporaries twice. Throws ProcessSpawnError when it cannot start, and
// boost::system::system_error(operation_aborted) when the caller cancels.
boost::asio::awaitable<ProcessResult> run_process(ProcessSpec spec);

// The same on a private event loop of the calling thread: for the few synchronous callers (the
// Python syntax check of the skill writer). Blocks the calling thread until the child ends.
ProcessResult run_process_sync(ProcessSpec spec);

// Starts a child that outlives the application (an installer): in a session of its own, with all
// three standard streams on /dev/null and no other inherited descriptor; `timeout` is ignored and the
// child is never waited for. Answers its process id; throws ProcessSpawnError when it cannot start.
long spawn_detached(const ProcessSpec& spec);

// The full path of `program` found on `path_value` (a PATH text), or nullopt. Only absolute folders
// are searched: an empty or relative entry would name the current folder of whoever resolves it (a
// child's is a run folder a tool call writes). A name holding "/" is answered as it stands when it
// names an executable file.
std::optional<std::filesystem::path> find_program(std::string_view program, std::string_view path_value);
// The same on the process's PATH.
std::optional<std::filesystem::path> find_program(std::string_view program);

using utils::absolute_search_path;

// The process environment as a map (the start of every child environment that is built per call).
std::map<std::string, std::string> current_environment();

}  // namespace tovalin::skill

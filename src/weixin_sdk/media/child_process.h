#pragma once
// Runs an external decoder (ffmpeg, node) and waits for it: argv only, never a shell; standard input
// from /dev/null; standard output and error drained together while it runs; a bounded time after which
// the child's whole process group is killed. The child gets a small fixed environment (search path,
// home, temporary folder, locale), never the caller's secrets; it is killed when the thread that
// started it ends (that thread waits in run_child, so: when this process dies), and may be given a
// memory cap.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalin::weixin::media {

struct ChildResult {
    int exit_code = -1;       // the exit status, or -1 when the child was killed by a signal
    bool timed_out = false;   // killed because it ran past its time
    std::string out;          // standard output, at most `max_output` bytes kept
    std::string err;          // standard error, at most `max_output` bytes kept
};

struct ChildLimits {
    // Largest writable memory the child may map (RLIMIT_DATA, which counts what is committed rather
    // than reserved, so it suits runtimes that reserve large address ranges); 0: no limit.
    std::uint64_t max_memory_bytes = 0;
};

// Starts `program` with `args` (argv[0] is the program's path) and waits until it has exited and both
// pipes are closed, or until `timeout` has passed, when the process group is killed. Throws
// std::system_error when the child cannot be started.
ChildResult run_child(const std::filesystem::path& program, const std::vector<std::string>& args,
                      std::chrono::milliseconds timeout, std::size_t max_output = 1u << 20,
                      ChildLimits limits = {});

// The first executable file called `name` in the PATH of this process, like the shell would find it.
std::optional<std::filesystem::path> find_on_path(std::string_view name);

}  // namespace tovalin::weixin::media

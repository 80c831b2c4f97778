/*
 * Runs one shell command through the sandbox and answers with text the model can read. The working
 * folder is settled first, then the command text is screened by check_shell_command, and only a
 * command that passes reaches sandbox_execute_shell, whose SandboxRun is turned into the answer.
 * The run's folders serve twice: as places the command may read, and as exceptions to the
 * protected system paths. Refusals and failures come back as "ERR:" text, while a cancellation is
 * thrown on to the caller.
 */
#include "builtin/tools/shell_tool.h"

#include <array>

#include "builtin/tools/file_scope.h"
#include "builtin/tools/tool_errors.h"
#include "middleware/config/config_manager.h"
#include "middleware/utils/run_folder.h"
#include "utils/regex.h"
#include "utils/text.h"

namespace tovalin::skill {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Searched anywhere in the command, ignoring case. The array size must match the number of
// entries: a larger size would leave empty patterns, which match every command.
constexpr std::array<std::string_view, 8> kDangerousPatterns = {
    R"(rm\s+-rf\s+/[^\s]*)", R"(rm\s+-rf\s+\$HOME)", R"(rm\s+-rf\s+~)", R"(>\s*/etc/\w+)",
    R"(>\s*/usr/\w+)",       R"(>\s*/bin/\w+)",      R"(>\s*/sbin/\w+)", R"(>\s*/lib.*/\w+)",
};

// Entries are compared with a lower-cased copy of the command, so they must be lower case. When a
// command names several, the one standing first here is reported: `ls /usr /etc` is refused for
// `/etc`.
constexpr std::array<std::string_view, 16> kProtectedPaths = {
    "/bin", "/dev", "/etc", "/lib", "/opt", "/run", "/sys", "/tmp",
    "/usr", "/var", "/boot", "/home", "/proc", "/root", "/sbin", "/lib64",
};

// Compiled on the first call and kept in the order of kDangerousPatterns, because
// check_shell_command uses the same index to quote the pattern that matched.
const std::vector<utils::Regex>& dangerous_regexes() {
    static const std::vector<utils::Regex> compiled = [] {
        std::vector<utils::Regex> out;
        for (auto p : kDangerousPatterns) out.emplace_back(p, utils::kIgnoreCase);
        return out;
    }();
    return compiled;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_quote_char(char c) { return c == '"' || c == '\''; }

bool inside_exempt_root(std::string_view word, const std::vector<fs::path>& roots) {
    // Normalising resolves `..` by text, so `/home/u/run/../x` counts as `/home/u/x` and is not
    // inside `/home/u/run`.
    const fs::path path = fs::path(std::string(word)).lexically_normal();
    for (const auto& root : roots) {
        if (root.empty()) continue;
        if (path_within(path, root.lexically_normal())) return true;
        std::error_code ec;
        // The root may be reached through a symbolic link while the command spells the real
        // folder, so its resolved form is tried as well.
        const fs::path canonical = fs::weakly_canonical(root, ec);
        if (!ec && path_within(path, canonical)) return true;
    }
    return false;
}

std::optional<std::string> protected_path_in(std::string_view command, const std::vector<fs::path>& exempt_roots) {
    // Both replacements keep the length, so an offset found in this copy is also valid in the
    // original command.
    std::string normalized(command);
    for (auto& c : normalized) {
        if (c == '\\') c = '/';
        else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (auto protected_path : kProtectedPaths) {
        for (std::size_t at = normalized.find(protected_path); at != std::string::npos;
             at = normalized.find(protected_path, at + 1)) {
            const std::size_t end = at + protected_path.size();
            // The name must begin a word and end at a path boundary. In `/library` the `/lib` is
            // followed by `r`, and in `/data/bin` the `/bin` follows an `a`, so neither counts.
            const bool starts_word = at == 0 || is_blank(normalized[at - 1]) || is_quote_char(normalized[at - 1]) ||
                                     normalized[at - 1] == '=';
            const bool ends_name = end == normalized.size() || normalized[end] == '/' || is_blank(normalized[end]) ||
                                   is_quote_char(normalized[end]);
            if (!starts_word || !ends_name) continue;
            std::size_t word_end = end;
            while (word_end < normalized.size() && !is_blank(normalized[word_end]) && !is_quote_char(normalized[word_end]))
                ++word_end;
            // Taken from the original command, since the exempt roots keep their letter case and a
            // lower-cased word might no longer match them.
            std::string word = std::string(command.substr(at, word_end - at));
            for (auto& c : word)
                if (c == '\\') c = '/';
            // An exempt mention only skips itself; the search goes on, so a later mention outside
            // the roots is still refused.
            if (inside_exempt_root(word, exempt_roots)) continue;
            return std::string(protected_path);
        }
    }
    return std::nullopt;
}

std::string cut_stream(const std::string& text, std::string_view marker) {
    // Counted in code points, so a multi-byte character is not split. A text of exactly
    // kShellOutputMaxChars passes unchanged; the marker comes on top of the limit.
    if (utils::cp_length(text) <= kShellOutputMaxChars) return text;
    return utils::cp_cut(text, kShellOutputMaxChars) + "\n... [" + std::string(marker) + " TRUNCATED]";
}

std::vector<fs::path> with_venv(std::vector<fs::path> roots) {
    try {
        if (config::g_config.is_loaded()) roots.push_back(config::g_config.get_venv_dir());
    } catch (const std::exception&) {
        // No configured environment folder: nothing more to exempt.
    }
    return roots;
}

}  // namespace

std::optional<std::string> check_shell_command(std::string_view command, const std::vector<fs::path>& exempt_roots) {
    const auto& regexes = dangerous_regexes();
    for (std::size_t i = 0; i < regexes.size(); ++i)
        if (regexes[i].search(command))
            return "Command rejected: matched dangerous pattern `" + std::string(kDangerousPatterns[i]) + "`.";
    static const utils::Regex traversal(R"(\.\./\.\./\.\.)");
    if (traversal.search(command)) return "Command rejected: path traversal (`../../../`) is not allowed.";
    if (auto path = protected_path_in(command, exempt_roots))
        return "Command rejected: references protected system path `" + *path + "`.";
    return std::nullopt;
}

std::string format_shell_answer(const SandboxRun& run) {
    const std::string out = cut_stream(run.result.value_or(""), "STDOUT");
    const std::string err = cut_stream(run.error.value_or(""), "STDERR");
    // The "EXIT CODE" field carries the sandbox's error type, such as `timeout`, and `1` when
    // there is none. Stderr appears only in this failure form.
    if (!run.success)
        return "EXIT CODE: " + run.error_type.value_or("1") + "\nSTDOUT:\n" + out + "\nSTDERR:\n" + err;
    if (!out.empty()) return "STDOUT:\n" + out;
    return "SUCCESS: (No output)";
}

asio::awaitable<std::string> bash_tool(std::string command, std::optional<std::map<std::string, std::string>> env,
                                       std::optional<std::string> stdin_text, std::optional<std::string> work_dir,
                                       std::vector<fs::path> exempt_roots, bool installs) {
    try {
        fs::path folder;
        // An empty work_dir counts as not given and selects the configured workspace.
        if (work_dir && !work_dir->empty()) {
            // The working folder is placed like a path a file tool writes: never against the process's
            // own working folder, and inside the run folder (the first of the run's folders) when the
            // call has them, whatever folder the arguments name.
            std::string error;
            const auto located = locate_path(*work_dir, exempt_roots, /*for_write=*/true, error);
            if (!located) co_return "ERR: bash execution failed: " + error;
            folder = located->absolute();
        } else {
            const auto configured = config::g_config.paths().workspace_dir;
            if (!configured) throw std::runtime_error("no workspace folder is configured");
            folder = *configured;
        }
        // The run's folders (the skill's own among them) are what the command may read besides the
        // fixed places.
        std::vector<fs::path> readable = exempt_roots;
        // The roots are moved away here, so `readable` has to be copied before. The environment
        // folder is added for this check only and does not enter `readable`.
        if (auto reason = check_shell_command(command, with_venv(std::move(exempt_roots))))
            co_return "ERR: bash command blocked by policy\nReason: " + *reason +
                "\nHint: Use paths under @ROOT (workspace), and avoid system paths or traversal patterns.";
        // Named arguments: g++ 12 destroys temporaries of a co_await expression twice.
        std::map<std::string, std::string> extra_env = env.value_or(std::map<std::string, std::string>{});
        const SandboxRun run =
            co_await sandbox_execute_shell(command, extra_env, folder, kShellTimeout, std::move(stdin_text), installs,
                                           std::move(readable));
        co_return format_shell_answer(run);
    } catch (const std::exception& e) {
        // Must come before the text answer, or a stopped run would look like an ordinary tool
        // failure and the caller would carry on.
        if (is_cancellation(e)) throw;
        co_return std::string("ERR: bash execution failed: ") + e.what();
    }
}

}  // namespace tovalin::skill

/*
 * Runs a piece of Python for a tool call and answers with JSON text. python_repl_tool() strips a
 * Markdown fence, lets inspect_python_code() check the syntax and list the imports in a separate
 * process, and returns a hint if the code does not parse. Otherwise it settles the working folder,
 * merges declared dependencies with the imports into an install list, and hands everything to the
 * sandbox. The folder has to be settled before the list is built, because modules found there are
 * not installed. Failures outside the run come back as text starting with "ERR:", except
 * cancellation, which is passed on.
 */
#include "builtin/tools/python_repl_tool.h"

#include "builtin/tools/file_scope.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <map>
#include <chrono>
#include <filesystem>
#include <set>

#include "builtin/tools/file_text.h"
#include "builtin/tools/tool_sandbox.h"
#include "builtin/tools/tool_errors.h"
#include "middleware/sandbox/dependency_aliases.h"
#include "middleware/config/config_manager.h"
#include "middleware/utils/platform_utils.h"
#include "middleware/utils/process_runner.h"
#include "middleware/utils/python_syntax.h"
#include "utils/regex.h"
#include "utils/resources.h"
#include "utils/text.h"

namespace tovalin::skill {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// Each entry is several bytes long in UTF-8, so they are searched for as strings, not as single
// characters.
constexpr std::array<std::string_view, 6> kTypographicQuotes = {"“", "”", "‘", "’", "＂", "＇"};

// A private copy of the code for the helper to read, removed when the check ends.
class TempSource {
public:
    // Either the complete code is on disk when this returns or it throws and leaves no file
    // behind.
    explicit TempSource(const std::string& code) {
        std::string pattern = (fs::temp_directory_path() / "tovalin-code-XXXXXX").string();
        // mkstemp makes it readable by the owner only: the code may hold secrets.
        const int fd = ::mkstemp(pattern.data());
        if (fd < 0) throw std::runtime_error("cannot create a temporary file for the syntax check");
        // mkstemp has replaced the X's in place, so `pattern` is now the real file name.
        path_ = pattern;
        std::size_t done = 0;
        // write() may take only part of the data or be interrupted by a signal; the loop goes on
        // from `done`. Any other failure leaves `done` short, which is tested after closing.
        while (done < code.size()) {
            const ssize_t n = ::write(fd, code.data() + done, code.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::close(fd);
        // The destructor does not run for an object whose constructor throws, so the partial file
        // is removed here.
        if (done < code.size()) {
            std::error_code ec;
            fs::remove(path_, ec);
            throw std::runtime_error("cannot write a temporary file for the syntax check");
        }
    }
    // The error_code form keeps a failed removal from throwing out of a destructor.
    ~TempSource() {
        std::error_code ec;
        fs::remove(path_, ec);
    }
    // A copy would name the same file, and whichever object died first would delete it under the
    // other.
    TempSource(const TempSource&) = delete;
    TempSource& operator=(const TempSource&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Has the same keys in the same order as the answer of a real run, so a reader of the JSON needs
// no special case for code that was never started.
std::string syntax_error_json(const std::string& hint) {
    ordered_json answer = {{"success", false},
                           {"result", nullptr},
                           {"error", hint},
                           {"error_type", "syntax_error"},
                           {"error_detail", {{"hint", hint}}},
                           {"artifacts", ordered_json::array()},
                           {"skill_name", "python_repl"}};
    return utils::json_dumps(answer);
}

}  // namespace

// Takes the first fenced block and drops the prose around it; without a complete fence the whole
// text is the code. The language word may be absent or in any case.
std::string extract_python_code(const std::string& text) {
    static const utils::Regex fenced(R"(```(?:python)?(.*?)```)", utils::kDotAll | utils::kIgnoreCase);
    if (auto m = fenced.search(text)) return std::string(utils::trim(m->str(1)));
    return std::string(utils::trim(text));
}

// Returns normally for code that does not parse, with `parses` false; it throws only when the
// check itself could not be carried out. `source` lives in the coroutine's frame, so the file is
// there for as long as the helper runs.
asio::awaitable<CodeInspection> inspect_python_code(std::string code) {
    const fs::path helper = utils::resources_dir() / "python" / "code_inspect.py";
    if (!fs::exists(helper)) throw std::runtime_error("the code inspection helper is missing: " + helper.string());
    TempSource source(code);
    // The machine's own interpreter in isolated mode, never the sandbox's: tool calls write that
    // environment, and whatever they left there (a .pth file) would run with the program's rights.
    ProcessSpec spec{.argv = {system_python3(), "-I", "-S", helper.string(), source.path().string()},
                     .timeout = std::chrono::seconds(30)};
    const ProcessResult r = co_await run_process(spec);
    auto reply = utils::json_parse(r.out);
    // A syntax error in the checked code must arrive as exit code 0 with "ok" false; anything else
    // counts as a failure of the helper.
    if (r.exit_code != 0 || !reply || !reply->is_object())
        throw std::runtime_error("the syntax check failed: " + std::string(utils::trim(r.err)));
    CodeInspection inspection;
    inspection.parses = reply->value("ok", false);
    if (!inspection.parses) {
        inspection.message = reply->value("message", std::string());
        // Indexing a missing key adds a null, which is not an integer, so `lineno` then simply
        // stays unset.
        const auto& line = (*reply)["lineno"];
        if (line.is_number_integer()) inspection.lineno = line.get<long>();
    } else if (reply->contains("imports") && (*reply)["imports"].is_array()) {
        for (const auto& name : (*reply)["imports"])
            if (name.is_string()) inspection.imports.push_back(name.get<std::string>());
    }
    co_return inspection;
}

namespace {

// Whether `module` names an entry of `folder` that Python would import ahead of any installed package.
// Looked at, never followed: the folder is written by tool calls.
bool local_module(const fs::path& folder, const std::string& module) {
    // Only a plain name can be a local module: a separator or a leading dot would make the lookup
    // reach beyond a direct, visible entry of the folder.
    if (folder.empty() || module.empty() || module.find_first_of("/\\") != std::string::npos || module.front() == '.') return false;
    struct stat st {};
    // For "helpers" either helpers.py or an entry called helpers is enough, whatever its kind; a
    // symbolic link counts by itself, even if its target is gone.
    for (const std::string& entry : {module + ".py", module})
        if (::fstatat(AT_FDCWD, (folder / entry).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
    return false;
}

}  // namespace

// The set removes duplicates after normalising and makes the order independent of the input. A
// package both declared and imported is listed once if both names normalise to the same spec.
std::vector<std::string> python_install_list(const std::vector<std::string>& deps, const std::vector<std::string>& imports,
                                             const fs::path& local_folder) {
    std::set<std::string> wanted;
    for (const auto* names : {&deps, &imports})
        for (const auto& name : *names) {
            // Only imports are checked against the folder; a name the caller declared in `deps` is
            // kept even if a local file shares it.
            if (names == &imports && local_module(local_folder, name)) continue;
            std::string spec = normalize_dependency_spec(name);
            if (!spec.empty()) wanted.insert(std::move(spec));
        }
    return {wanted.begin(), wanted.end()};
}

std::string syntax_error_hint(const std::string& code, const std::string& message, std::optional<long> lineno) {
    const long n = lineno.value_or(1);
    const std::string head = "SYNTAX ERROR at line " + std::to_string(n) + ": " + message;
    if (message.find("invalid character") != std::string::npos) {
        const auto lines = split_lines(code);
        if (n >= 1 && static_cast<std::size_t>(n) <= lines.size()) {
            const std::string_view line = lines[static_cast<std::size_t>(n - 1)];
            for (auto q : kTypographicQuotes)
                if (line.find(q) != std::string_view::npos)
                    return head +
                           "\nSystem Hint: You used Chinese typographic quotes (e.g., \" \" or ' ') as string delimiters. "
                           "Please rewrite the code using strictly standard ASCII quotes (\" or ') for Python syntax.";
        }
    }
    // Python reports this for a string such as "C:\Users", where \U begins a Unicode escape.
    if (utils::ascii_lower(message).find("unicode error") != std::string::npos)
        return head +
               "\nSystem Hint: Watch out for unescaped backslashes in strings or paths. Use raw strings (e.g., "
               "r\"C:\\\\path\") or forward slashes.";
    return head + ". Please fix the syntax and try again.";
}

asio::awaitable<std::string> python_repl_tool(std::string code, std::optional<std::vector<std::string>> deps,
                                              std::string session_id, std::optional<std::string> work_dir,
                                              std::optional<std::string> primary_artifact_path,
                                              std::map<std::string, std::string> call_env, std::vector<fs::path> readable) {
    try {
        const std::string source = extract_python_code(code);
        const CodeInspection inspection = co_await inspect_python_code(source);
        if (!inspection.parses) co_return syntax_error_json(syntax_error_hint(source, inspection.message, inspection.lineno));

        std::map<std::string, std::string> env;
        // An explicit, non-empty argument wins over the call's environment. No other variable of
        // `call_env` is passed on.
        if (primary_artifact_path && !primary_artifact_path->empty())
            env["PRIMARY_ARTIFACT_PATH"] = *primary_artifact_path;
        else if (auto it = call_env.find("PRIMARY_ARTIFACT_PATH"); it != call_env.end())
            env["PRIMARY_ARTIFACT_PATH"] = it->second;

        // Named arguments: g++ 12 destroys temporaries of a co_await expression twice.
        fs::path folder = work_dir ? fs::path(*work_dir) : fs::path();
        // An empty path also counts as relative, so it is excluded separately and stays empty. An
        // absolute folder is used unchanged when `readable` is empty.
        if ((folder.is_relative() || !readable.empty()) && !folder.empty()) {
            // Never against the process's own working folder (inside the workspace, or refused), and
            // inside the run folder (the first of the run's folders) when the call has them.
            std::string error;
            const auto located = locate_path(*work_dir, readable, /*for_write=*/true, error);
            if (!located) co_return "ERR: python_repl failed: " + error;
            folder = located->absolute();
        }
        const auto install = python_install_list(deps.value_or(std::vector<std::string>{}), inspection.imports, folder);
        // A module of the standard library named in `deps` needs no install: it is left out, and the
        // answer says so (the run goes on).
        std::vector<std::string> notes;
        for (const auto& d : deps.value_or(std::vector<std::string>{}))
            if (is_standard_library_module(d))
                notes.push_back("'" + utils::trimmed(d) + "' is part of Python's standard library: nothing to install");
        std::string run_name = "python_repl";
        // `readable` is moved away here, so every use of it, such as locate_path() above, has to
        // come earlier.
        const SandboxRun run = co_await sandbox_run_code(source, run_name, install, session_id, folder, env, std::move(readable));
        // Absent optional values are written as null, so these keys are present in both success
        // and failure.
        ordered_json answer = {{"success", run.success},
                               {"result", run.result ? ordered_json(*run.result) : ordered_json()},
                               {"error", run.error ? ordered_json(*run.error) : ordered_json()},
                               {"error_type", run.error_type ? ordered_json(*run.error_type) : ordered_json()},
                               {"error_detail", run.error_detail},
                               {"artifacts", run.artifacts},
                               {"skill_name", run.skill_name}};
        if (!notes.empty()) answer["notes"] = notes;
        co_return utils::json_dumps(answer);
    } catch (const std::exception& e) {
        // Turning a cancellation into an answer would let the cancelled call carry on as if it had
        // finished.
        if (is_cancellation(e)) throw;
        co_return std::string("ERR: python_repl failed: ") + e.what();
    }
}

}  // namespace tovalin::skill

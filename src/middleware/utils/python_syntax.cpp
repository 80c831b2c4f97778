/*
 * Turns Python source into a JSON syntax tree by handing it to a child interpreter. parse_code()
 * writes the text to a temporary file, runs the embedded script on it through run_process_sync()
 * and parses what the script prints. The interpreter path comes from system_python3(), which asks
 * once and keeps the answer for the life of the process.
 */
#include "middleware/utils/python_syntax.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "middleware/utils/process_runner.h"
#include "utils/text.h"

namespace tovalin::skill {

namespace fs = std::filesystem;

namespace {

// With -c, sys.argv[1] is the first argument after the script, here the source file. NaN and
// infinity are written as their repr ("nan", "inf") because JSON has no such numbers; bytes,
// complex numbers and Ellipsis also become repr text, so b"x" arrives as the string "b'x'". Source
// that does not parse ends with status 3.
constexpr const char* kDumpScript = R"PY(
import ast, json, sys
def conv(node):
    if isinstance(node, ast.AST):
        out = {"_type": type(node).__name__}
        for name, value in ast.iter_fields(node):
            out[name] = conv(value)
        return out
    if isinstance(node, list):
        return [conv(x) for x in node]
    if isinstance(node, (str, int, float, bool)) or node is None:
        return node if not isinstance(node, float) or node == node and abs(node) != float("inf") else repr(node)
    return repr(node)
with open(sys.argv[1], encoding="utf-8") as f:
    source = f.read()
try:
    tree = ast.parse(source)
except (SyntaxError, ValueError):
    sys.exit(3)
sys.stdout.write(json.dumps(conv(tree)))
)PY";

}  // namespace

std::string system_python3() {
    static const std::string exe = [] {
        try {
            auto r = run_process_sync({.argv = {"python3", "-I", "-S", "-c", "import sys; print(sys.executable)"},
                                       .timeout = std::chrono::seconds(30)});
            std::string out = r.out;
            while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
            if (r.exit_code == 0 && !out.empty() && fs::exists(out)) return out;
        } catch (const std::exception&) {
        }
        // This fallback is kept too: a failed first query is not retried later.
        return std::string("python3");
    }();
    return exe;
}

std::optional<nlohmann::ordered_json> parse_code(std::string_view code) {
    std::error_code ec;
    fs::path dir = fs::temp_directory_path(ec);
    if (ec) return std::nullopt;
    std::string templ = (dir / "tovalin-parse-XXXXXX").string();
    int fd = ::mkstemp(templ.data());
    if (fd < 0) return std::nullopt;
    ::close(fd);
    const fs::path file(templ);
    // Declared once the file exists, so each return below, early or not, deletes it.
    struct Remove {
        fs::path p;
        ~Remove() {
            std::error_code e;
            fs::remove(p, e);
        }
    } remove{file};
    {
        // The inner block closes the stream, which flushes it, before the child opens the file by
        // name.
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(code.data(), static_cast<std::streamsize>(code.size()));
        if (!out) return std::nullopt;
    }
    try {
        auto r = run_process_sync({.argv = {system_python3(), "-I", "-S", "-c", kDumpScript, file.string()},
                                   .timeout = std::chrono::seconds(30)});
        if (r.exit_code != 0) return std::nullopt;
        return utils::json_parse(r.out);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace tovalin::skill

#include "middleware/sandbox/dependency_aliases.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "utils/regex.h"
#include "utils/text.h"

namespace tovalin::skill {

namespace {

const std::map<std::string, std::string>& aliases() {
    static const std::map<std::string, std::string> table = {
        {"pptx", "python-pptx"},   {"docx", "python-docx"}, {"xlsx", "openpyxl"},         {"sklearn", "scikit-learn"},
        {"yaml", "PyYAML"},        {"dotenv", "python-dotenv"}, {"cv2", "opencv-python"}, {"pil", "Pillow"},
        {"bs4", "beautifulsoup4"}, {"dateutil", "python-dateutil"}, {"crypto", "pycryptodome"}, {"jwt", "PyJWT"},
        {"sqlite3", ""},
    };
    return table;
}

// The standard library's top-level modules (Python 3.11's sys.stdlib_module_names, the private ones
// left out): nothing to install, and a package of such a name on the index is never what a call means.
const std::set<std::string>& standard_library() {
    static const std::set<std::string> names = {
    "abc", "aifc", "antigravity", "argparse", "array", "ast", "asynchat", "asyncio", "asyncore", "atexit", "audioop",
    "base64", "bdb", "binascii", "bisect", "builtins", "bz2", "cProfile", "calendar", "cgi", "cgitb", "chunk",
    "cmath", "cmd", "code", "codecs", "codeop", "collections", "colorsys", "compileall", "concurrent",
    "configparser", "contextlib", "contextvars", "copy", "copyreg", "crypt", "csv", "ctypes", "curses",
    "dataclasses", "datetime", "dbm", "decimal", "difflib", "dis", "distutils", "doctest", "email", "encodings",
    "ensurepip", "enum", "errno", "faulthandler", "fcntl", "filecmp", "fileinput", "fnmatch", "fractions", "ftplib",
    "functools", "gc", "genericpath", "getopt", "getpass", "gettext", "glob", "graphlib", "grp", "gzip", "hashlib",
    "heapq", "hmac", "html", "http", "idlelib", "imaplib", "imghdr", "imp", "importlib", "inspect", "io",
    "ipaddress", "itertools", "json", "keyword", "lib2to3", "linecache", "locale", "logging", "lzma", "mailbox",
    "mailcap", "marshal", "math", "mimetypes", "mmap", "modulefinder", "msilib", "msvcrt", "multiprocessing",
    "netrc", "nis", "nntplib", "nt", "ntpath", "nturl2path", "numbers", "opcode", "operator", "optparse", "os",
    "ossaudiodev", "pathlib", "pdb", "pickle", "pickletools", "pipes", "pkgutil", "platform", "plistlib", "poplib",
    "posix", "posixpath", "pprint", "profile", "pstats", "pty", "pwd", "py_compile", "pyclbr", "pydoc", "pydoc_data",
    "pyexpat", "queue", "quopri", "random", "re", "readline", "reprlib", "resource", "rlcompleter", "runpy", "sched",
    "secrets", "select", "selectors", "shelve", "shlex", "shutil", "signal", "site", "smtpd", "smtplib", "sndhdr",
    "socket", "socketserver", "spwd", "sqlite3", "sre_compile", "sre_constants", "sre_parse", "ssl", "stat",
    "statistics", "string", "stringprep", "struct", "subprocess", "sunau", "symtable", "sys", "sysconfig", "syslog",
    "tabnanny", "tarfile", "telnetlib", "tempfile", "termios", "textwrap", "this", "threading", "time", "timeit",
    "tkinter", "token", "tokenize", "tomllib", "trace", "traceback", "tracemalloc", "tty", "turtle", "turtledemo",
    "types", "typing", "unicodedata", "unittest", "urllib", "uu", "uuid", "venv", "warnings", "wave", "weakref",
    "webbrowser", "winreg", "winsound", "wsgiref", "xdrlib", "xml", "xmlrpc", "zipapp", "zipfile", "zipimport",
    "zlib", "zoneinfo"
    };
    return names;
}

// A requirement as a package index serves it, and nothing more (PEP 508 without URLs or markers):
//   name [extras] [version bounds], the bounds possibly in parentheses,
// a name of ASCII letters and digits with ".", "_" and "-" inside, each bound a PEP 440 version
// ("===" takes any version-like word). What does not match is refused whole, so nothing outside this
// shape ever reaches pip or uv, whatever they would make of it.
const utils::Regex& requirement_grammar() {
    static const std::string name = "[A-Za-z0-9](?:[A-Za-z0-9._-]*[A-Za-z0-9])?";
    static const std::string ws = "[ \t]*";
    static const std::string version =
        "v?(?:[0-9]+!)?[0-9]+(?:\\.[0-9]+)*"
        "(?:\\.\\*"
        "|(?:[-_.]?(?:a|b|c|rc|alpha|beta|pre|preview)[-_.]?[0-9]*)?"
        "(?:-[0-9]+|[-_.]?(?:post|rev|r)[-_.]?[0-9]*)?"
        "(?:[-_.]?dev[-_.]?[0-9]*)?"
        "(?:\\+[A-Za-z0-9]+(?:[-_.][A-Za-z0-9]+)*)?)";
    static const std::string bound = "(?:===" + ws + "[A-Za-z0-9._+!-]+|(?:~=|==|!=|<=|>=|<|>)" + ws + version + ")";
    static const std::string bounds = bound + "(?:" + ws + "," + ws + bound + ")*";
    static const std::string extras = "\\[" + ws + "(?:" + name + "(?:" + ws + "," + ws + name + ")*" + ws + ")?\\]";
    static const utils::Regex grammar(name + ws + "(?:" + extras + ")?" + ws + "(?:\\(" + ws + bounds + ws + "\\)|" + bounds + ")?",
                                      utils::kIgnoreCase);
    return grammar;
}

// The name a requirement starts with.
std::string_view requirement_name(std::string_view spec) {
    std::size_t end = 0;
    while (end < spec.size() && (std::isalnum(static_cast<unsigned char>(spec[end])) || spec[end] == '.' || spec[end] == '_' ||
                                 spec[end] == '-'))
        ++end;
    return spec.substr(0, end);
}

// pip and uv take a name ending like a wheel or a source archive as that file (and a missing one as a
// file not found), never as a name to look up.
bool names_package_file(std::string_view name) {
    const std::string lower = utils::ascii_lower(name);
    for (std::string_view suffix : {".whl", ".egg", ".zip", ".tar", ".tar.gz", ".tgz", ".tar.bz2", ".tbz", ".tbz2", ".tar.xz",
                                    ".txz", ".tar.lz", ".tlz", ".tar.lzma", ".tar.zst", ".tzst"})
        if (lower.size() > suffix.size() && lower.ends_with(suffix)) return true;
    return false;
}

}  // namespace

std::optional<std::string> requirement_error(std::string_view raw) {
    const std::string spec = utils::trimmed(raw);
    const auto refused = [&](const std::string& part, std::string_view what) {
        return "Refused dependency '" + spec + "': '" + part + "' is " + std::string(what) +
               "; only a package name with optional extras and version bounds (e.g. 'requests>=2.31') can be installed";
    };
    if (spec.empty()) return "Refused dependency '': an empty requirement";
    if (spec.front() == '-') return refused(spec, "an installer option");
    if (const auto at = spec.find('@'); at != std::string::npos) return refused(spec.substr(at), "a direct source (name @ URL)");
    if (spec.find("://") != std::string::npos || spec.rfind("git+", 0) == 0 || spec.rfind("file:", 0) == 0)
        return refused(spec, "a URL");
    if (spec.find_first_of("/\\") != std::string::npos || spec.front() == '.' || spec.front() == '~')
        return refused(spec, "a path");
    if (const auto semi = spec.find(';'); semi != std::string::npos) return refused(spec.substr(semi), "an environment marker");
    // ASCII only: matched without regard to case, the grammar's letters would also take characters
    // that fold to them (the long s, the Kelvin sign).
    const bool ascii = std::all_of(spec.begin(), spec.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (!ascii || !requirement_grammar().fullmatch(spec)) return refused(spec, "not a package requirement");
    if (const std::string name(requirement_name(spec)); names_package_file(name))
        return refused(name, "a file name (a wheel or a source archive), not a package name");
    return std::nullopt;
}

std::optional<std::string> requirement_error(std::string_view raw, const std::filesystem::path& working_folder) {
    if (auto error = requirement_error(raw)) return error;
    // What the installer could open in its working folder: the whole text, or the name alone. The
    // entry is looked at, never followed.
    const std::string spec = utils::trimmed(raw);
    for (const std::string& word : {spec, std::string(requirement_name(spec))}) {
        struct stat st {};
        if (::fstatat(AT_FDCWD, (working_folder / word).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
            return "Refused dependency '" + spec + "': '" + word +
                   "' names an entry of the working folder, which an installer would read as a local package; "
                   "only a package name with optional extras and version bounds (e.g. 'requests>=2.31') can be installed";
    }
    return std::nullopt;
}

std::string strip_version_extras(std::string_view spec) {
    auto cut = spec.find_first_of("[=<>!~");
    return utils::trimmed(spec.substr(0, cut));
}

std::string normalize_dependency_spec(std::string_view spec) {
    const std::string trimmed = utils::trimmed(spec);
    if (trimmed.empty()) return {};
    const std::string base = strip_version_extras(trimmed);
    // A text with no name before its bounds or extras ("~/zz", "[x]", "~=1") names no package: it is
    // kept as written, so that the install refuses it with the reason instead of dropping it.
    if (base.empty()) return trimmed;
    const std::string key = utils::ascii_lower(base);
    if (is_standard_library_module(base)) return {};
    std::string result = base;
    if (auto it = aliases().find(key); it != aliases().end()) {
        if (it->second.empty()) return {};
        result = it->second;
    }
    if (result == base) return trimmed;
    const std::string suffix = trimmed.rfind(base, 0) == 0 ? trimmed.substr(base.size()) : std::string();
    return result + suffix;
}

std::string normalize_dependency_name(std::string_view name) { return normalize_dependency_spec(name); }

bool is_standard_library_module(std::string_view spec) {
    const std::string base = strip_version_extras(utils::trimmed(spec));
    return standard_library().count(base) > 0 || standard_library().count(utils::ascii_lower(base)) > 0;
}

std::map<std::string, std::string> get_dependency_aliases() { return aliases(); }

}  // namespace tovalin::skill

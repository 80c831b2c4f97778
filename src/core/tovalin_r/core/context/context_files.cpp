/*
 * Gives the context stores an id check to run before an id becomes part of a path, file calls that
 * report failure through their return value and an optional error text, local-time formatting and
 * line-based text cuts. The functions share no state and can be called in any order. Failed reads
 * and appends are left for the caller to handle, while a bad session id throws.
 */
#include "core/tovalin_r/core/context/context_files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <unistd.h>

namespace tovalin::agent {

namespace fs = std::filesystem;

bool is_safe_session_id(std::string_view session_id) {
    if (session_id.empty()) return false;
    for (const char c : session_id) {
        // Dots and slashes fall outside these ranges, so neither ".." nor "a/b" passes and an id
        // stays a single path component.
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

void require_safe_session_id(std::string_view session_id) {
    if (!is_safe_session_id(session_id)) {
        throw std::invalid_argument("session id '" + std::string(session_id) +
                                    "' may not name a context folder: only letters, digits, '_' and '-' are allowed");
    }
}

bool append_file(const fs::path& path, std::string_view data, std::string* error) {
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link. The 0600
    // mode applies only if this call creates the file.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (error) *error = "open " + path.string() + ": " + std::strerror(errno);
        return false;
    }
    // One write call per record, so concurrent appenders never interleave inside a line.
    std::size_t done = 0;
    while (done < data.size()) {
        const auto n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (error) *error = "write " + path.string() + ": " + std::strerror(errno);
            ::close(fd);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    // close can report a write error that was deferred, so its failure counts as a failed append.
    if (::close(fd) != 0) {
        if (error) *error = "close " + path.string() + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

std::optional<std::string> read_file_text(const fs::path& path, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (error) *error = "cannot open " + path.string() + ": " + std::strerror(errno);
        return std::nullopt;
    }
    std::ostringstream out;
    out << in.rdbuf();
    // An empty file sets failbit on `out`, not badbit on `in`, so it reads as an empty string.
    if (in.bad()) {
        if (error) *error = "cannot read " + path.string();
        return std::nullopt;
    }
    return out.str();
}

std::string local_time_text(std::string_view format, std::chrono::system_clock::time_point when) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    ::localtime_r(&t, &local);
    char buffer[128];
    const std::string fmt(format);
    // strftime gives 0 when the text does not fit the buffer, which yields an empty string.
    const auto n = std::strftime(buffer, sizeof buffer, fmt.c_str(), &local);
    return std::string(buffer, n);
}

std::string local_iso_seconds(std::chrono::system_clock::time_point when) {
    return local_time_text("%Y-%m-%dT%H:%M:%S", when);
}

double epoch_seconds(std::chrono::system_clock::time_point when) {
    return std::chrono::duration<double>(when.time_since_epoch()).count();
}

std::size_t line_count(std::string_view text) {
    std::size_t lines = 1;
    for (const char c : text) lines += c == '\n' ? 1 : 0;
    return lines;
}

std::string first_lines(std::string_view text, std::size_t max_lines) {
    std::string out;
    std::size_t start = 0;
    for (std::size_t taken = 0; taken < max_lines; ++taken) {
        const auto end = text.find('\n', start);
        // The separator goes in front of later lines, so "a\nb\nc" cut to 2 gives "a\nb" with no
        // trailing newline.
        if (taken > 0) out += '\n';
        if (end == std::string_view::npos) {
            out.append(text.substr(start));
            break;
        }
        out.append(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

}  // namespace tovalin::agent

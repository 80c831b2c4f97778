#include "builtin/tools/file_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <random>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "utils/text.h"

namespace tovalin::skill {

namespace fs = std::filesystem;

namespace {

// A name part that differs between calls and processes; O_EXCL settles any collision.
std::string temp_suffix() {
    static std::atomic<unsigned> counter{0};
    thread_local std::mt19937 random(std::random_device{}());
    return std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" + std::to_string(random() % 100000);
}

}  // namespace

std::string read_text_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open '" + path.string() + "': " + std::strerror(errno));
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) throw std::runtime_error("cannot read '" + path.string() + "'");
    std::string bytes = std::move(buffer).str();
    if (utils::is_valid_utf8(bytes)) return bytes;
    return utils::to_valid_utf8(bytes);
}

std::string normalize_newlines(std::string_view text) {
    if (text.find('\r') == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::vector<std::string_view> split_lines(std::string_view text, bool keep_ends) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c != '\n' && c != '\r') continue;
        std::size_t end = i;
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        lines.push_back(text.substr(start, (keep_ends ? i + 1 : end) - start));
        start = i + 1;
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

std::string numbered_line(long long number, std::string_view text) {
    std::string n = std::to_string(number);
    std::string out;
    if (n.size() < 5) out.assign(5 - n.size(), ' ');
    out += n;
    out += " | ";
    out += text;
    return out;
}

void write_text_file(const fs::path& path, std::string_view data) {
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    // Created with 0666 under the umask, as a plain new file would be; a replaced file keeps its mode.
    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temp = (folder / ("." + path.filename().string() + ".tmp-" + temp_suffix())).string();
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) throw std::runtime_error("cannot write '" + path.string() + "': " + std::strerror(errno));
    auto fail = [&](const std::string& what) {
        const int err = errno;
        ::close(fd);
        ::unlink(temp.c_str());
        throw std::runtime_error(what + " '" + path.string() + "': " + std::strerror(err));
    };
    struct stat old_stat {};
    if (::lstat(path.c_str(), &old_stat) == 0 && S_ISREG(old_stat.st_mode)) {
        if (::fchmod(fd, old_stat.st_mode & 07777) != 0) fail("cannot write");
    }
    for (std::size_t done = 0; done < data.size();) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("cannot write");
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) fail("cannot write");
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        throw std::runtime_error("cannot write '" + path.string() + "': " + std::strerror(err));
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        throw std::runtime_error("cannot write '" + path.string() + "': " + std::strerror(err));
    }
}

}  // namespace tovalin::skill

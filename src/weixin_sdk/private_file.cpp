/*
 * Replaces and reads state files, and turns ids into file names and back. A write goes to a
 * uniquely named stage beside the target and is then renamed over it, so a reader meets either the
 * old or the new content; the cleanup finds abandoned stages by the same name pattern. The two id
 * functions are a pair: what one escapes the other decodes, except for long ids, whose names end
 * in a hash and cannot be turned back.
 */
#include "weixin_sdk/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "utils/digest.h"
#include "utils/file_io.h"
#include "utils/text.h"

namespace fs = std::filesystem;

namespace tovalin::weixin {

namespace {

constexpr std::string_view kStageMark = ".stage-";
// Both limits count bytes of the escaped form. A shortened name has at most 80 + 1 + 16 = 97
// bytes.
constexpr std::size_t kLongestStem = 120;
constexpr std::size_t kKeptOfALongStem = 80;

bool is_hex(std::string_view text) {
    for (char c : text) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

// Bytes of one UTF-8 character starting at `text[at]`, or 0 when no valid character starts there.
std::size_t utf8_char_length(std::string_view text, std::size_t at) {
    // The lead byte tells the length: 0xE4 >> 4 is 0xE, so 3 bytes. A continuation byte fits no
    // pattern and gives 0, as does a character cut off by the end of the text.
    const auto c = static_cast<unsigned char>(text[at]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || at + n > text.size()) return 0;
    if (n > 1 && !utils::is_valid_utf8(text.substr(at, n))) return 0;
    return n;
}

bool is_escaped_ascii(unsigned char c, bool first) {
    if (c < 32 || c == 127) return true;
    if (first && c == '.') return true;
    return std::strchr("/\\:*?\"<>|%~", c) != nullptr;
}

}  // namespace

void write_private_file(const fs::path& path, std::string_view data) {
    // The shared helper stages through "<name>.tmp"; a name of our own keeps two writers of one file
    // from sharing that stage.
    fs::path staged = path;
    staged += std::string(kStageMark) + utils::uuid4().substr(0, 8);
    std::string error;
    if (!utils::write_private_atomic(staged, data, &error)) {
        // An errno of 0 would make an error code that means success, so EIO takes its place.
        throw fs::filesystem_error(error, path, std::error_code(errno ? errno : EIO, std::generic_category()));
    }
    if (::rename(staged.c_str(), path.c_str()) != 0) {
        // Saved first, because unlink may overwrite errno.
        const int err = errno;
        ::unlink(staged.c_str());
        throw fs::filesystem_error("cannot replace", path, std::error_code(err, std::generic_category()));
    }
    // Syncing the folder makes the rename itself durable. A failure here is not reported, as the
    // new file is already in place.
    if (int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

bool is_staging_file_name(std::string_view name) {
    const auto at = name.rfind(kStageMark);
    if (at == std::string_view::npos) return false;
    std::string_view rest = name.substr(at + kStageMark.size());
    // The shared helper adds ".tmp" to the staged name while it writes, so
    // "a.json.stage-0f3c9a1b.tmp" is a leftover too.
    if (rest.ends_with(".tmp")) rest.remove_suffix(4);
    return rest.size() == 8 && is_hex(rest);
}

int remove_stale_staging_files(const fs::path& dir) {
    int removed = 0;
    std::error_code ec;
    const auto cutoff = fs::file_time_type::clock::now() - std::chrono::minutes(1);
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (!is_staging_file_name(it->path().filename().string())) continue;
        std::error_code entry_error;
        // On failure last_write_time answers the smallest time, which would pass as old, so
        // entry_error has to be tested after it.
        if (!it->is_regular_file(entry_error) || it->last_write_time(entry_error) > cutoff || entry_error) continue;
        if (fs::remove(it->path(), entry_error)) ++removed;
    }
    return removed;
}

std::string read_private_file(const fs::path& path) {
    std::string error;
    auto text = utils::read_regular_file(path, &error);
    if (!text) throw std::runtime_error(error.empty() ? "cannot read " + path.string() : error);
    return std::move(*text);
}

void make_private_folder(const fs::path& dir, bool with_parents) {
    std::error_code ec;
    // A folder that already exists keeps the mode it has.
    if (fs::is_directory(dir, ec)) return;
    if (with_parents && dir.has_parent_path()) fs::create_directories(dir.parent_path());
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        throw fs::filesystem_error("cannot create folder", dir, std::error_code(errno, std::generic_category()));
    }
    // The umask may have taken bits away from the 0700 given to mkdir.
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
}

std::string id_file_stem(std::string_view id) {
    static const char* digits = "0123456789ABCDEF";
    std::string stem;
    std::size_t cut = std::string::npos;  // where a long form is cut (a character boundary)
    for (std::size_t i = 0; i < id.size();) {
        // Ends as the last boundary at or below 80 bytes, so neither a character nor a "%XX" is
        // split. Fifty 3-byte characters make 150 bytes: the boundaries run 75, 78, 81, and the
        // cut is 78.
        if (stem.size() <= kKeptOfALongStem) cut = stem.size();
        const auto c = static_cast<unsigned char>(id[i]);
        const std::size_t n = c < 0x80 ? 1 : utf8_char_length(id, i);
        if (n == 0 || (n == 1 && is_escaped_ascii(c, i == 0))) {
            stem += '%';
            stem += digits[c >> 4];
            stem += digits[c & 15];
            ++i;
        } else {
            stem.append(id.substr(i, n));
            i += n;
        }
    }
    if (stem.size() > kLongestStem) {
        // The hash covers the whole id, so long ids with the same beginning still get different
        // names.
        stem = stem.substr(0, cut) + "~" + utils::sha256_hex(id).substr(0, 16);
    }
    return stem;
}

std::optional<std::string> id_from_file_stem(std::string_view stem) {
    // An id's own "~" is written as "%7E", so a bare one marks a hashed name.
    if (stem.find('~') != std::string_view::npos) return std::nullopt;
    std::string id;
    for (std::size_t i = 0; i < stem.size(); ++i) {
        // A "%" without two hex digits after it stays as it is: "a%2Fb" gives "a/b", but "50%"
        // remains "50%".
        if (stem[i] == '%' && i + 2 < stem.size() && is_hex(stem.substr(i + 1, 2))) {
            id += static_cast<char>(std::stoi(std::string(stem.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            id += stem[i];
        }
    }
    return id;
}

}  // namespace tovalin::weixin

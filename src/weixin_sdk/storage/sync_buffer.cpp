/*
 * Saves, reads, lists and deletes one small JSON record per account, and moves records from an
 * older file naming to the present one. Lookups by account go through existing_cursor_path, which
 * picks the file, and read_file, which opens and parses it; read_record then drops a record that
 * belongs to another id. Listing and clearing walk the folder instead and never consult the id
 * inside a record. The private helpers do not lock, so a new caller must hold mutex_ first.
 */
#include "weixin_sdk/storage/sync_buffer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <openssl/evp.h>

#include "utils/digest.h"
#include "utils/text.h"
#include "weixin_sdk/log.h"
#include "weixin_sdk/private_file.h"

namespace fs = std::filesystem;

namespace tovalin::weixin {

namespace {

auto sync_buffer_log() { return sdk_logger("storage.sync_buffer"); }

// Longest safe id in bytes: "<id>.json" and the write's temporary names must stay within 255 bytes.
constexpr std::size_t kMaxSafeIdBytes = 200;

// Log lines carry the first 20 characters of a cursor, enough to tell two apart without printing
// the whole.
std::string prefix20(const std::string& cursor) { return utils::cp_cut(cursor, 20); }

fs::path resolve_state_dir(const fs::path& given) {
    fs::path path = given;
    const std::string text = given.string();
    // Only "~" and "~/..." are expanded; a name such as "~other/x" stays an ordinary relative
    // path.
    if (!text.empty() && text[0] == '~' && (text.size() == 1 || text[1] == '/')) {
        const char* home = std::getenv("HOME");
        // "~/data" leaves "data" and "~" leaves an empty rest; min keeps substr from throwing on
        // the one-character form. The slash must go too, since joining an absolute path would
        // discard the home folder.
        path = fs::path(home ? home : "") / text.substr(std::min<std::size_t>(2, text.size()));
    }
    // The weak form accepts a path whose last parts do not exist yet, as on a first start.
    return fs::weakly_canonical(fs::absolute(path));
}

// The file-name form cursor files had before ids were escaped: forbidden characters became "_", so
// several ids could share a name. Such a file is still read for the id its record names.
std::string legacy_safe_id(const std::string& account_id) {
    std::string safe;
    safe.reserve(account_id.size());
    for (char c : account_id) {
        // Without the cast, bytes of 128 and above could be negative where char is signed and
        // would pass for control characters, breaking up UTF-8 text.
        const auto u = static_cast<unsigned char>(c);
        const bool bad = u < 32 || c == '/' || c == '\\' || c == '<' || c == '>' || c == ':' || c == '"' ||
                         c == '|' || c == '?' || c == '*';
        safe += bad ? '_' : c;
    }
    if (safe.size() > kMaxSafeIdBytes) {
        // Cut at a character boundary, leaving room for "_" and the hash.
        std::string cut;
        // Adds one character at a time while the text stays within 191 bytes, which leaves 9 for
        // "_" and 8 hex digits. With 3-byte characters it stops at 63 (189 bytes), as 64 would
        // need 192; the name then has 198 bytes.
        std::size_t chars = 0;
        while (true) {
            std::string next = utils::cp_cut(safe, chars + 1);
            if (next.size() > kMaxSafeIdBytes - 9 || next.size() == cut.size()) break;
            cut = std::move(next);
            ++chars;
        }
        // The hash covers the id as given, before replacement, so long ids with the same beginning
        // still differ. Changing any step here would make existing old-style files unfindable.
        safe = cut + "_" + utils::sha256_hex(account_id).substr(0, 8);
    }
    if (safe.empty()) safe = "_";
    return safe;
}

}  // namespace

std::string SyncBufferManager::safe_id(const std::string& account_id) {
    // An empty id still gets a usable file name here, though saving, loading and deleting turn it
    // away earlier.
    return account_id.empty() ? "_" : id_file_stem(account_id);
}

SyncBufferManager::SyncBufferManager(const fs::path& state_dir)
    : state_dir_(resolve_state_dir(state_dir)), cursors_dir_(state_dir_ / "cursors") {
    // Cursors say which messages an account has seen: the folders are the owner's alone.
    make_private_folder(state_dir_, true);
    // The parent folder comes first. cursors_dir_ is built from state_dir_, so the two members
    // must keep their declaration order in the class.
    make_private_folder(cursors_dir_, false);
    remove_stale_staging_files(cursors_dir_);
    SPDLOG_LOGGER_DEBUG(sync_buffer_log(), "SyncBufferManager initialized with state_dir: {}", state_dir_.string());
}

fs::path SyncBufferManager::cursor_path(const std::string& account_id) const {
    return cursors_dir_ / (safe_id(account_id) + ".json");
}

std::optional<nlohmann::ordered_json> SyncBufferManager::read_record(const std::string& account_id) {
    const fs::path path = existing_cursor_path(account_id);
    auto data = read_file(path);
    // The old form gave several ids one name ("a:b" and "a_b" both wrote a_b.json): a file written
    // under the old name of another id is that id's cursor, not this one's.
    if (data && data->is_object()) {
        auto recorded = data->find("account_id");
        // For "a_b", a file a_b.json that names "a:b" is dropped, because the old form of "a:b" is
        // that very file name. A record without a string account_id is returned as it stands.
        if (recorded != data->end() && recorded->is_string() && *recorded != account_id &&
            legacy_safe_id(recorded->get<std::string>()) + ".json" == path.filename().string()) {
            return std::nullopt;
        }
    }
    return data;
}

fs::path SyncBufferManager::existing_cursor_path(const std::string& account_id) {
    const fs::path path = cursor_path(account_id);
    std::error_code ec;
    // The present naming wins whenever its file exists, even beside an old one. The result may
    // name a file that does not exist, so callers must still check.
    if (fs::exists(path, ec)) return path;
    const fs::path legacy = cursors_dir_ / (legacy_safe_id(account_id) + ".json");
    if (legacy == path || !fs::exists(legacy, ec)) return path;
    try {
        auto data = read_file(legacy);
        // A missing account_id reads as null, which equals no string, so an unlabelled old file is
        // never claimed. An undecodable one is passed over too, which lets a save go ahead.
        if (data && data->is_object() && data->value("account_id", nlohmann::ordered_json()) == account_id) return legacy;
    } catch (const CursorDecodeError&) {
    }
    return path;
}

std::optional<nlohmann::ordered_json> SyncBufferManager::read_file(const fs::path& path) {
    std::error_code ec;
    // A missing file is normal for a new account, so it is answered before open could fail and log
    // a warning.
    if (!fs::exists(path, ec)) return std::nullopt;
    // O_NONBLOCK: a FIFO put in the file's place must not hold the caller waiting for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        SPDLOG_LOGGER_WARN(sync_buffer_log(), "Error reading cursor file {}: {}", path.string(), std::strerror(errno));
        return std::nullopt;
    }
    struct stat st {};
    // The check is made on the open descriptor, not the path, so it holds for the very file being
    // read even if the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        SPDLOG_LOGGER_WARN(sync_buffer_log(), "Error reading cursor file {}: {}", path.string(), "not a regular file");
        return std::nullopt;
    }
    // A shared lock keeps a cooperating writer from changing the file while it is read.
    ::flock(fd, LOCK_SH);
    std::string text;
    char buffer[4096];
    bool failed = false;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            // A signal can interrupt the read before any data arrives; that is not a failure, so
            // the read is repeated.
            if (errno == EINTR) continue;
            failed = true;
            break;
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    // Saved now because the unlock and the close may overwrite errno before it is logged.
    const int read_errno = errno;
    ::flock(fd, LOCK_UN);
    ::close(fd);
    if (failed) {
        SPDLOG_LOGGER_WARN(sync_buffer_log(), "Error reading cursor file {}: {}", path.string(), std::strerror(read_errno));
        return std::nullopt;
    }
    // Tested before parsing, so that bad bytes raise CursorDecodeError while bad JSON merely
    // yields nullopt.
    if (!utils::is_valid_utf8(text)) {
        throw CursorDecodeError("cursor file " + path.string() + " is not valid UTF-8");
    }
    auto parsed = utils::json_parse(text);
    if (!parsed) {
        SPDLOG_LOGGER_WARN(sync_buffer_log(), "Corrupted cursor file {}: {}", path.string(), "not valid JSON");
        return std::nullopt;
    }
    // The value may be any JSON, an array or a number for instance, so callers test is_object()
    // before looking up members.
    return parsed;
}

void SyncBufferManager::save_cursor(const std::string& account_id, const std::string& cursor) {
    if (account_id.empty()) throw std::invalid_argument("account_id cannot be empty");
    if (cursor.empty()) throw std::invalid_argument("cursor cannot be empty");
    if (!utils::is_valid_utf8(account_id)) throw std::invalid_argument("account_id must be UTF-8 text");
    std::lock_guard lock(mutex_);
    try {
        // Repeated at each save, in case the folders were removed after construction.
        make_private_folder(state_dir_, true);
        make_private_folder(cursors_dir_, false);
        // Must run before the write: afterwards the new file exists, this lookup would return it,
        // and the old-style file would never be found for removal.
        const fs::path earlier = existing_cursor_path(account_id);
        nlohmann::ordered_json record;
        record["cursor"] = cursor;
        record["account_id"] = account_id;
        record["timestamp"] = std::chrono::duration_cast<std::chrono::seconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
        write_private_file(cursor_path(account_id), utils::json_dumps(record, {.indent = 2, .ensure_ascii = true}));
        // The old file goes only after the new one is written, so a failed write loses nothing. A
        // failed removal is ignored, because lookups prefer the new name.
        if (earlier != cursor_path(account_id)) {
            std::error_code ec;
            fs::remove(earlier, ec);
        }
        SPDLOG_LOGGER_DEBUG(sync_buffer_log(), "Saved cursor for account {}: {}...", account_id, prefix20(cursor));
    } catch (const std::exception& e) {
        SPDLOG_LOGGER_ERROR(sync_buffer_log(), "Failed to save cursor for account {}: {}", account_id, e.what());
        throw;
    }
}

std::optional<std::string> SyncBufferManager::load_cursor(const std::string& account_id) {
    if (account_id.empty()) return std::nullopt;
    std::lock_guard lock(mutex_);
    auto data = read_record(account_id);
    if (!data) {
        SPDLOG_LOGGER_DEBUG(sync_buffer_log(), "No cursor found for account {}", account_id);
        return std::nullopt;
    }
    // A record of the wrong shape counts as no cursor, whereas undecodable bytes throw through to
    // the caller.
    if (!data->is_object()) return std::nullopt;
    auto it = data->find("cursor");
    if (it == data->end() || !it->is_string()) return std::nullopt;
    std::string cursor = it->get<std::string>();
    if (!cursor.empty()) {
        SPDLOG_LOGGER_DEBUG(sync_buffer_log(), "Loaded cursor for account {}: {}...", account_id, prefix20(cursor));
    }
    return cursor;
}

bool SyncBufferManager::delete_cursor(const std::string& account_id) {
    if (account_id.empty()) return false;
    std::lock_guard lock(mutex_);
    const auto path = existing_cursor_path(account_id);
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        SPDLOG_LOGGER_DEBUG(sync_buffer_log(), "No cursor to delete for account {}", account_id);
        return false;
    }
    // remove answers false without an error when the file is already gone, hence the separate
    // "file vanished" text.
    if (!fs::remove(path, ec) || ec) {
        SPDLOG_LOGGER_ERROR(sync_buffer_log(), "Failed to delete cursor for account {}: {}", account_id,
                            ec ? ec.message() : "file vanished");
        return false;
    }
    SPDLOG_LOGGER_DEBUG(sync_buffer_log(), "Deleted cursor for account {}", account_id);
    return true;
}

std::vector<std::pair<std::string, std::string>> SyncBufferManager::list_cursors() {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<std::string, std::string>> result;
    std::error_code ec;
    if (!fs::is_directory(cursors_dir_, ec)) return result;
    for (const auto& entry : fs::directory_iterator(cursors_dir_, ec)) {
        const auto name = entry.path().filename().string();
        // The length test guards the subtraction: "ab.json" has 7 characters and is compared from
        // position 2, while a shorter name than ".json" would wrap around.
        if (name.size() < 5 || name.compare(name.size() - 5, 5, ".json") != 0) continue;
        std::optional<nlohmann::ordered_json> data;
        try {
            data = read_file(entry.path());
        } catch (const CursorDecodeError&) {
            // One undecodable file is skipped like a corrupted one, so it cannot hide the rest of
            // the list.
            data.reset();
        }
        // contains() must come before the [] lookup, which on a non-const object would insert the
        // missing key.
        if (!data || !data->is_object() || data->empty() || !data->contains("cursor") ||
            !(*data)["cursor"].is_string()) {
            SPDLOG_LOGGER_WARN(sync_buffer_log(), "Skipping corrupted cursor file: {}", entry.path().string());
            continue;
        }
        // An old-style file is listed under its old name, since the key comes from the file and
        // not from the record.
        result.emplace_back(name.substr(0, name.size() - 5), (*data)["cursor"].get<std::string>());
    }
    SPDLOG_LOGGER_DEBUG(sync_buffer_log(), "Listed {} cursors", result.size());
    return result;
}

bool SyncBufferManager::cursor_exists(const std::string& account_id) {
    if (account_id.empty()) return false;
    std::lock_guard lock(mutex_);
    // True for any readable record, whether or not it holds a usable cursor string.
    return read_record(account_id).has_value();
}

int SyncBufferManager::clear_all_cursors() {
    std::lock_guard lock(mutex_);
    int count = 0;
    std::error_code ec;
    if (!fs::is_directory(cursors_dir_, ec)) return 0;
    // Paths are collected first, because deleting entries during a directory walk leaves it
    // unspecified what the walk still visits.
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(cursors_dir_, ec)) {
        const auto name = entry.path().filename().string();
        if (name.size() >= 5 && name.compare(name.size() - 5, 5, ".json") == 0) files.push_back(entry.path());
    }
    for (const auto& path : files) {
        std::error_code rec;
        // Each file has its own error code, so one failure is logged and the rest are still
        // removed. Contents are not read, so corrupted files go as well.
        if (fs::remove(path, rec) && !rec) {
            ++count;
        } else {
            SPDLOG_LOGGER_WARN(sync_buffer_log(), "Failed to delete cursor file {}: {}", path.string(),
                               rec ? rec.message() : "file vanished");
        }
    }
    SPDLOG_LOGGER_INFO(sync_buffer_log(), "Cleared {} cursors", count);
    return count;
}

std::optional<nlohmann::ordered_json> SyncBufferManager::get_cursor_metadata(const std::string& account_id) {
    if (account_id.empty()) return std::nullopt;
    std::lock_guard lock(mutex_);
    return read_record(account_id);
}

}  // namespace tovalin::weixin

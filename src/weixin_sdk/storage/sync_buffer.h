#pragma once
// Keeps each bot account's long-poll cursor in a small JSON file (<state>/cursors/<safe id>.json), so a
// client can resume polling where it stopped after a restart. Every operation is synchronous and holds
// the manager's re-entrant lock for its whole file access.

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovalin::weixin {

// A cursor file whose bytes are not valid UTF-8.
class CursorDecodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class SyncBufferManager {
public:
    // A leading "~" means the home folder; the folder is made absolute with links resolved, and its
    // `cursors` subfolder is created.
    explicit SyncBufferManager(const std::filesystem::path& state_dir);

    // Throws std::invalid_argument for an empty id or cursor or an id that is not UTF-8; a write failure is logged and rethrown
    // (std::filesystem::filesystem_error), leaving any earlier file whole.
    void save_cursor(const std::string& account_id, const std::string& cursor);
    std::optional<std::string> load_cursor(const std::string& account_id);
    bool delete_cursor(const std::string& account_id);
    // Keyed by the safe id (the file name less ".json"), in folder-listing order.
    std::vector<std::pair<std::string, std::string>> list_cursors();
    bool cursor_exists(const std::string& account_id);
    int clear_all_cursors();
    std::optional<nlohmann::ordered_json> get_cursor_metadata(const std::string& account_id);

    const std::filesystem::path& state_dir() const { return state_dir_; }
    const std::filesystem::path& cursors_dir() const { return cursors_dir_; }
    std::filesystem::path cursor_path(const std::string& account_id) const;

    // The file-name form of an account id, the same as the account registry's (id_file_stem): unsafe
    // characters are escaped, never replaced, and a long id is shortened with a hash of the whole id, so
    // two ids never share a file. A file written under the older "_"-replacing form is still read (and
    // replaced at the next save) when the id inside it is the one asked for.
    static std::string safe_id(const std::string& account_id);

private:
    // nullopt when missing, not JSON or unreadable (each logged); throws CursorDecodeError for bytes
    // that are not UTF-8.
    std::optional<nlohmann::ordered_json> read_file(const std::filesystem::path& path);
    // The account's record (none when its file names another id), and its file, or the older-named
    // one when only that exists and holds this id.
    std::optional<nlohmann::ordered_json> read_record(const std::string& account_id);
    std::filesystem::path existing_cursor_path(const std::string& account_id);

    std::filesystem::path state_dir_;
    std::filesystem::path cursors_dir_;
    std::recursive_mutex mutex_;
};

}  // namespace tovalin::weixin

#pragma once
// Gathers the bot client's log files for troubleshooting: picks them from the state folder's "logs"
// folder by account and day, packs them into a ZIP archive and posts it as multipart/form-data to an
// upload address the operator supplies (plain http is accepted: the address is the operator's choice).
// Every operation is synchronous and blocks its caller (an upload for up to 300 seconds).
//
// Log files are named "weixin_sdk_<account id>_<YYYYMMDD_HHMMSS>.log", rotated copies ending in ".<n>"
// (account_log_file_name). Other names that begin with "weixin_sdk_" and end in ".log" are collected
// too, but carry no account unless an underscore follows the account id.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovalin::weixin {

inline constexpr std::string_view DEFAULT_LOG_DIR = "logs";
inline constexpr std::string_view UPLOAD_URL_ENV = "WEIXIN_LOG_UPLOAD_URL";
inline constexpr std::string_view CONFIG_FILE = "quillmark.json";
// Matched from the start of a file name.
inline constexpr std::string_view LOG_FILE_PATTERN = R"(weixin_sdk_.*\.log(?:\.\d+)?$)";
inline constexpr std::string_view ACCOUNT_LOG_PATTERN = R"(weixin_sdk_(\w+)_.*\.log(?:\.\d+)?$)";

// Every failure of collecting, packing or sending; the underlying failure, when there is one, is
// nested (std::rethrow_if_nested).
class LogUploadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// (bytes sent, total bytes, "starting" or "complete").
using UploadProgress = std::function<void(std::uint64_t, std::uint64_t, const std::string&)>;

// The name of an account's log file started at `when` (local time).
std::string account_log_file_name(std::string_view account_id, std::chrono::system_clock::time_point when);

// The account id a log file's name carries, or nullopt.
std::optional<std::string> account_of_log_file(std::string_view file_name);

class LogUploader {
public:
    static constexpr std::chrono::seconds kUploadTimeout{300};

    // Defaults: state_dir is ".weixin_sdk" in the home folder, log_dir is state_dir / "logs".
    explicit LogUploader(std::optional<std::filesystem::path> state_dir = std::nullopt,
                         std::optional<std::filesystem::path> log_dir = std::nullopt);

    const std::filesystem::path& state_dir() const { return state_dir_; }
    const std::filesystem::path& log_dir() const { return log_dir_; }

    // The matching log files, newest modification first. With `all_logs` the account and the day are
    // ignored. `date` is "YYYY-MM-DD": the first YYYYMMDD_HHMMSS group of a name, else the file's local
    // modification day. Throws LogUploadError "Log directory does not exist: {log_dir}".
    std::vector<std::filesystem::path> collect_logs(std::optional<std::string> account_id = std::nullopt,
                                                    std::optional<std::string> date = std::nullopt,
                                                    bool all_logs = false) const;

    // Writes a DEFLATE ZIP archive in the state folder, each file under its bare name, and answers its
    // path ("weixin_sdk_logs_<YYYYMMDD_HHMMSS>.zip" unless named). Throws LogUploadError "No log files to
    // compress" or "Failed to compress logs: {e}" (a partial archive is removed).
    std::filesystem::path compress_logs(const std::vector<std::filesystem::path>& log_files,
                                        std::optional<std::string> archive_name = std::nullopt) const;

    // Posts the archive with the parts "timestamp", "filename", "size" and "file", and answers the
    // server's JSON, or {"status": "success", "response": <text>} when the answer is not JSON. Throws
    // LogUploadError "Archive not found: {path}", "Upload failed: HTTP {code} - {reason}",
    // "Upload failed: {reason}" or "Unexpected error during upload: {e}".
    nlohmann::ordered_json send_logs(const std::string& upload_url, const std::filesystem::path& archive_path,
                                     const UploadProgress& progress_callback = {}) const;

    // compress_logs, then send_logs; adds "archive_path", "files_count" and "files" to the result. The
    // archive is removed afterwards, whether the upload worked or not, unless `remove_archive` is false.
    // An answer that is JSON but not an object is kept under "response" beside "status": "success".
    nlohmann::ordered_json upload_logs(const std::string& upload_url,
                                       const std::vector<std::filesystem::path>& log_files,
                                       const UploadProgress& progress_callback = {}, bool remove_archive = true) const;

private:
    std::filesystem::path state_dir_;
    std::filesystem::path log_dir_;
};

// The upload address, first hit wins: `cli_url`; $WEIXIN_LOG_UPLOAD_URL; "logUploadUrl" of the JSON
// file `config_path`; the same key of "quillmark.json" in `state_dir`. Unreadable files are passed over.
std::optional<std::string> get_upload_url(std::optional<std::string> cli_url = std::nullopt,
                                          std::optional<std::filesystem::path> config_path = std::nullopt,
                                          std::optional<std::filesystem::path> state_dir = std::nullopt);

// "1.5 KB", "1023.0 B", "1.0 TB".
std::string format_size(double size_bytes);

// A progress callback for terminals (standard output, flushed at each write).
void print_progress(std::uint64_t current, std::uint64_t total, const std::string& status);
void print_progress(std::ostream& out, std::uint64_t current, std::uint64_t total, const std::string& status);

}  // namespace tovalin::weixin

/*
 * Gathers the library's log files, packs them into a zip archive and posts it to a server as a
 * multipart form. upload_logs runs compress_logs and then send_logs on a list of files, which the
 * caller usually gets from collect_logs first. Failures of listing, packing and sending are raised
 * as LogUploadError, with the cause nested where another exception led to it. The free functions
 * name account logs and read the account back, choose the upload address and print progress.
 */
#include "weixin_sdk/log_upload.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <random>
#include <sstream>

#include <archive.h>
#include <archive_entry.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/http/status.hpp>

#include "utils/file_io.h"
#include "utils/net/http_client.h"
#include "utils/net/multipart.h"
#include "utils/paths.h"
#include "utils/regex.h"
#include "utils/text.h"
#include "weixin_sdk/log.h"

namespace tovalin::weixin {

namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;

namespace {

std::shared_ptr<spdlog::logger> log_upload_log() {
    return sdk_logger("log_upload");
}

// The regex getters compile their pattern once, on first use; the language makes that first use
// thread-safe.
const utils::Regex& log_file_regex() {
    static const utils::Regex re(LOG_FILE_PATTERN);
    return re;
}
const utils::Regex& account_log_regex() {
    static const utils::Regex re(ACCOUNT_LOG_PATTERN);
    return re;
}
// The naming account_log_file_name writes; the greedy id stops before the last time stamp.
const utils::Regex& named_account_log_regex() {
    // From "weixin_sdk_bob_20240102_030405.log.1" group 1 takes "bob"; the optional tail lets
    // rotated files match too.
    static const utils::Regex re(R"(weixin_sdk_(\w+)_\d{8}_\d{6}\.log(?:\.\d+)?$)");
    return re;
}
const utils::Regex& stamp_regex() {
    static const utils::Regex re(R"((\d{8})_\d{6})");
    return re;
}

std::tm local_tm(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm;
}

std::string strftime_text(const std::tm& tm, const char* format) {
    char buf[64];
    // strftime answers 0 when the text does not fit the buffer, which gives an empty string here.
    const std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
    return std::string(buf, n);
}

// Python's datetime.now().isoformat(): microseconds only when not zero, no zone.
std::string local_isoformat_now() {
    const auto now = std::chrono::system_clock::now();
    const auto secs = std::chrono::time_point_cast<std::chrono::seconds>(now);
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - secs).count();
    std::string text = strftime_text(local_tm(std::chrono::system_clock::to_time_t(secs)), "%Y-%m-%dT%H:%M:%S");
    if (micros != 0) {
        char frac[32];
        // Padded to six digits: 42 microseconds become ".000042".
        std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(micros));
        text += frac;
    }
    return text;
}

std::string read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path.string() + ": " + std::strerror(errno));
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw std::runtime_error("cannot read " + path.string());
    return data;
}

// Owns the libarchive handle, so each way out of compress_logs frees it, exceptions included.
struct ArchiveWriter {
    archive* a = archive_write_new();
    ~ArchiveWriter() {
        if (a) archive_write_free(a);
    }
    std::string error(const char* fallback) const {
        // libarchive answers null when it has recorded no error text; the fallback keeps the
        // message from being built on null.
        const char* text = archive_error_string(a);
        return text ? text : fallback;
    }
};

// A missing, unreadable or malformed file, or one whose "logUploadUrl" is absent, empty or not a
// string, answers nothing instead of raising, so that get_upload_url can go on to its next source.
std::optional<std::string> url_from_config_file(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    try {
        auto parsed = utils::json_parse(read_whole(path));
        if (!parsed || !parsed->is_object()) return std::nullopt;
        auto it = parsed->find("logUploadUrl");
        if (it == parsed->end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
        return it->get<std::string>();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

// Account "bob" at 03:04:05 local time on 2 January 2024 gives
// "weixin_sdk_bob_20240102_030405.log". account_of_log_file and the date filter of collect_logs
// read this form back, so change them together.
std::string account_log_file_name(std::string_view account_id, std::chrono::system_clock::time_point when) {
    return "weixin_sdk_" + std::string(account_id) + "_" +
           strftime_text(local_tm(std::chrono::system_clock::to_time_t(when)), "%Y%m%d_%H%M%S") + ".log";
}

// The first pattern that matches decides, so the one tied to the full time stamp goes before the
// general one.
std::optional<std::string> account_of_log_file(std::string_view file_name) {
    if (auto m = named_account_log_regex().match(file_name)) return m->str(1);
    if (auto m = account_log_regex().match(file_name)) return m->str(1);
    return std::nullopt;
}

// Without a state directory the home directory is used, or the current directory when no home is
// known. Neither path is created here, and compress_logs needs the state directory to exist, since
// it creates just the file.
LogUploader::LogUploader(std::optional<fs::path> state_dir, std::optional<fs::path> log_dir) {
    if (state_dir) {
        state_dir_ = *state_dir;
    } else {
        const auto home = utils::home_from_env(utils::current_platform(), utils::process_env);
        state_dir_ = home.value_or(fs::current_path()) / ".weixin_sdk";
    }
    log_dir_ = log_dir ? *log_dir : state_dir_ / std::string(DEFAULT_LOG_DIR);
}

// Answers the matching regular files, newest first; the list may be empty, which compress_logs
// refuses. `all_logs` overrides both filters. `date` is compared as text and must look like
// "2024-01-02".
std::vector<fs::path> LogUploader::collect_logs(std::optional<std::string> account_id, std::optional<std::string> date,
                                                bool all_logs) const {
    std::error_code ec;
    if (!fs::is_directory(log_dir_, ec)) throw LogUploadError("Log directory does not exist: " + log_dir_.string());

    struct Found {
        fs::path path;
        std::string name;
        struct timespec mtime;
    };
    std::vector<Found> files;
    for (fs::directory_iterator it(log_dir_, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        struct stat st {};
        // A file that vanished since it was listed fails stat and is skipped.
        if (::stat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (!log_file_regex().match(name)) continue;
        files.push_back({it->path(), name, st.st_mtim});
    }
    // A failed increment also ends the loop, so the error is checked here to keep a partial list
    // from passing as a full one.
    if (ec) throw LogUploadError("Failed to list " + log_dir_.string() + ": " + ec.message());

    if (!all_logs && account_id) {
        // A name with no recognisable account yields nullopt, which differs from every id, so such
        // files are dropped.
        std::erase_if(files, [&](const Found& f) { return account_of_log_file(f.name) != *account_id; });
    }
    if (!all_logs && date) {
        std::erase_if(files, [&](const Found& f) {
            std::string day;
            // The day in the name wins over the modification time: "20240102_030405" gives
            // "2024-01-02" even if the file was written to later.
            if (auto m = stamp_regex().search(f.name)) {
                const std::string d = m->str(1);
                day = d.substr(0, 4) + "-" + d.substr(4, 2) + "-" + d.substr(6, 2);
            } else {
                day = strftime_text(local_tm(f.mtime.tv_sec), "%Y-%m-%d");
            }
            return day != *date;
        });
    }
    std::stable_sort(files.begin(), files.end(), [](const Found& a, const Found& b) {
        // Nanoseconds decide between files changed within the same second; full ties keep the
        // listing order.
        if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec > b.mtime.tv_sec;
        return a.mtime.tv_nsec > b.mtime.tv_nsec;
    });
    std::vector<fs::path> out;
    for (auto& f : files) out.push_back(std::move(f.path));
    return out;
}

// Writes the archive into the state directory and answers its path. The default name changes once
// a second, and an existing file of the same name is overwritten.
fs::path LogUploader::compress_logs(const std::vector<fs::path>& log_files, std::optional<std::string> archive_name) const {
    if (log_files.empty()) throw LogUploadError("No log files to compress");
    const std::string name = archive_name ? *archive_name
                                          : "weixin_sdk_logs_" +
                                                strftime_text(local_tm(std::time(nullptr)), "%Y%m%d_%H%M%S") + ".zip";
    const fs::path archive_path = state_dir_ / name;
    try {
        utils::FileDescriptor fd;  // outlives the writer, which may still flush into it
        ArchiveWriter w;
        if (!w.a) throw std::runtime_error("cannot create an archive writer");
        if (archive_write_set_format_zip(w.a) != ARCHIVE_OK ||
            archive_write_set_options(w.a, "zip:compression=deflate") != ARCHIVE_OK)
            throw std::runtime_error(w.error("zip format unavailable"));
        // The logs may name accounts and users: the archive is the owner's alone, whatever the umask.
        fd = utils::FileDescriptor(::open(archive_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
        // The mode given to open applies to a newly created file only; fchmod also narrows one
        // that was already there.
        if (!fd || ::fchmod(fd.get(), 0600) != 0) {
            throw std::runtime_error("cannot create the archive: " + std::string(std::strerror(errno)));
        }
        if (archive_write_open_fd(w.a, fd.get()) != ARCHIVE_OK)
            throw std::runtime_error(w.error("cannot create the archive"));
        for (const auto& file : log_files) {
            // Read whole first: the live log may grow while it is packed, and the entry's size is fixed.
            const std::string data = read_whole(file);
            struct stat st {};
            const std::time_t mtime = ::stat(file.c_str(), &st) == 0 ? st.st_mtime : std::time(nullptr);
            std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), &archive_entry_free);
            // Entries carry the bare file name, so the archive does not show the directories the
            // logs came from.
            archive_entry_set_pathname(entry.get(), file.filename().c_str());
            archive_entry_set_filetype(entry.get(), AE_IFREG);
            archive_entry_set_perm(entry.get(), 0644);
            archive_entry_set_size(entry.get(), static_cast<la_int64_t>(data.size()));
            archive_entry_set_mtime(entry.get(), mtime, 0);
            if (archive_write_header(w.a, entry.get()) != ARCHIVE_OK) throw std::runtime_error(w.error("cannot add entry"));
            if (!data.empty() && archive_write_data(w.a, data.data(), data.size()) != static_cast<la_ssize_t>(data.size()))
                throw std::runtime_error(w.error("cannot write entry"));
        }
        // Closing writes the zip's central directory, so a full disk may show up only here. The
        // destructor ignores such errors, hence the explicit call.
        if (archive_write_close(w.a) != ARCHIVE_OK) throw std::runtime_error(w.error("cannot finish the archive"));
        SPDLOG_LOGGER_INFO(log_upload_log(), "Compressed {} log files into {}", log_files.size(), archive_path.string());
        return archive_path;
    } catch (const std::exception& e) {
        // The writer and descriptor are already gone by now, and the half-written archive goes
        // too. The error_code form keeps a failed removal from replacing the real cause.
        std::error_code ignored;
        fs::remove(archive_path, ignored);
        std::throw_with_nested(LogUploadError(std::string("Failed to compress logs: ") + e.what()));
    }
}

// Blocks the calling thread until the exchange ends, so a call from an event loop's thread stalls
// that loop. The whole archive is held in memory.
ordered_json LogUploader::send_logs(const std::string& upload_url, const fs::path& archive_path,
                                    const UploadProgress& progress_callback) const {
    std::error_code ec;
    if (!fs::is_regular_file(archive_path, ec)) throw LogUploadError("Archive not found: " + archive_path.string());
    net::HttpResponse response;
    std::uint64_t size = 0;
    try {
        const std::string data = read_whole(archive_path);
        size = data.size();
        if (progress_callback) progress_callback(0, size, "starting");

        const std::string filename = archive_path.filename().string();
        net::MultipartBuilder form;
        form.add_field("timestamp", local_isoformat_now());
        form.add_field("filename", filename);
        form.add_field("size", std::to_string(size));
        form.add_file("file", filename, "application/zip", data);

        net::HttpRequest request{.method = "POST", .url = upload_url};
        // Taken before finish() consumes the builder; the header names the boundary that separates
        // the parts of the body.
        request.headers.push_back({"Content-Type", form.content_type()});
        request.body = std::move(form).finish();
        request.idle_timeout = kUploadTimeout;
        request.total_timeout = kUploadTimeout;
        boost::asio::io_context io;
        auto pending = boost::asio::co_spawn(io, net::request(std::move(request)), boost::asio::use_future);
        // The private loop runs until the request is done; only then can get() answer, and it
        // rethrows whatever the coroutine raised.
        io.run();
        response = pending.get();
    } catch (const net::HttpError& e) {
        std::throw_with_nested(LogUploadError(std::string("Upload failed: ") + e.what()));
    } catch (const std::exception& e) {
        std::throw_with_nested(LogUploadError(std::string("Unexpected error during upload: ") + e.what()));
    }
    // Reported once a reply has arrived, before its status is looked at: a 404 gives "complete"
    // and then the error "Upload failed: HTTP 404 - Not Found".
    if (progress_callback) progress_callback(size, size, "complete");
    if (response.status >= 400) {
        const auto reason = boost::beast::http::obsolete_reason(boost::beast::http::int_to_status(
            static_cast<unsigned>(response.status)));
        throw LogUploadError("Upload failed: HTTP " + std::to_string(response.status) + " - " +
                             std::string(reason.data(), reason.size()));
    }
    SPDLOG_LOGGER_INFO(log_upload_log(), "Uploaded {} ({} bytes)", archive_path.filename().string(), size);
    // A JSON reply is answered as it came, whatever its type; other text is wrapped in an object.
    if (auto parsed = utils::json_parse(response.body)) return std::move(*parsed);
    return ordered_json{{"status", "success"}, {"response", response.body}};
}

ordered_json LogUploader::upload_logs(const std::string& upload_url, const std::vector<fs::path>& log_files,
                                      const UploadProgress& progress_callback, bool remove_archive) const {
    const fs::path archive = compress_logs(log_files);
    // Removes the archive on return and on a throw from send_logs alike. It refers to `archive`,
    // which is declared earlier and so outlives it.
    struct RemoveAfter {
        const fs::path& path;
        bool enabled;
        ~RemoveAfter() {
            std::error_code ignored;
            if (enabled) fs::remove(path, ignored);
        }
    } cleanup{archive, remove_archive};

    ordered_json result = send_logs(upload_url, archive, progress_callback);
    // Setting keys on a JSON array or number would throw, so a reply such as [1] first becomes the
    // "response" of a new object. The keys set below replace the server's own of the same name.
    if (!result.is_object()) result = ordered_json{{"status", "success"}, {"response", std::move(result)}};
    result["archive_path"] = archive.string();
    result["files_count"] = log_files.size();
    ordered_json names = ordered_json::array();
    for (const auto& f : log_files) names.push_back(f.filename().string());
    result["files"] = std::move(names);
    return result;
}

// The first non-empty address wins: the command line, the environment, the given config file, then
// the one in the state directory. An empty string counts as not set.
std::optional<std::string> get_upload_url(std::optional<std::string> cli_url, std::optional<fs::path> config_path,
                                          std::optional<fs::path> state_dir) {
    if (cli_url && !cli_url->empty()) return cli_url;
    if (auto env = utils::process_env(UPLOAD_URL_ENV); env && !env->empty()) return env;
    if (config_path)
        if (auto url = url_from_config_file(*config_path)) return url;
    if (state_dir)
        if (auto url = url_from_config_file(*state_dir / std::string(CONFIG_FILE))) return url;
    return std::nullopt;
}

std::string format_size(double size_bytes) {
    double value = size_bytes;
    char buf[64];
    for (const char* unit : {"B", "KB", "MB", "GB"}) {
        // Compared before rounding: 1536 gives "1.5 KB", while 1048575 is still below the limit
        // and prints as "1024.0 KB".
        if (value < 1024.0) {
            std::snprintf(buf, sizeof buf, "%.1f %s", value, unit);
            return buf;
        }
        value /= 1024.0;
    }
    std::snprintf(buf, sizeof buf, "%.1f TB", value);
    return buf;
}

// "starting" leaves the line open for "complete" to end it; any other status redraws the line
// through the carriage return.
void print_progress(std::ostream& out, std::uint64_t current, std::uint64_t total, const std::string& status) {
    if (status == "starting") {
        out << "Uploading " << format_size(static_cast<double>(total)) << "..." << std::flush;
    } else if (status == "complete") {
        out << " done!" << std::endl;
    } else {
        // A zero total shows 0.0% instead of dividing by zero; 50 of 200 shows 25.0%.
        const double pct = total > 0 ? static_cast<double>(current) / static_cast<double>(total) * 100.0 : 0.0;
        char buf[64];
        std::snprintf(buf, sizeof buf, "\rUploading: %.1f%%", pct);
        out << buf << std::flush;
    }
}

void print_progress(std::uint64_t current, std::uint64_t total, const std::string& status) {
    print_progress(std::cout, current, total, status);
}

}  // namespace tovalin::weixin

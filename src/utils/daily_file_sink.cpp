#include "utils/daily_file_sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <vector>

#include "utils/file_io.h"

namespace fs = std::filesystem;
using std::chrono::system_clock;

namespace tovalin::utils {

namespace {

std::tm to_local_tm(system_clock::time_point t) {
    const std::time_t tt = system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    return tm;
}

// "YYYY-MM-DD" into a calendar date; nullopt for anything else.
std::optional<std::chrono::year_month_day> parse_date(std::string_view text) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
    }
    const int y = std::stoi(std::string(text.substr(0, 4)));
    const unsigned m = static_cast<unsigned>(std::stoi(std::string(text.substr(5, 2))));
    const unsigned d = static_cast<unsigned>(std::stoi(std::string(text.substr(8, 2))));
    std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}};
    if (!ymd.ok()) return std::nullopt;
    return ymd;
}

// Problems of the sink itself cannot go through the logger (this runs on its writer thread, inside
// its lock), so they go to standard error.
void report(const std::string& what) { std::fprintf(stderr, "[Logger] %s\n", what.c_str()); }

int open_private(const fs::path& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
    // A file left by an older run may be wider open; the log holds prompts and tool arguments.
    ::fchmod(fd, 0600);
    return fd;
}

void write_all_or_throw(int fd, std::string_view data) {
    if (!write_all(fd, data)) throw std::system_error(errno, std::generic_category(), "log write failed");
}

// What a file of our own in the log folder is: the date it belongs to and whether it is an archive.
struct OwnFile {
    std::chrono::year_month_day date;
    bool archive = false;
};

// <stem>_<date><ext>, <stem>_<date><ext>.zip or <stem>_<date><ext>.<n>.zip; anything else is not ours.
std::optional<OwnFile> classify(const DailyFileSinkOptions& options, const std::string& name) {
    const std::string prefix = options.stem + "_";
    if (name.size() < prefix.size() + 10 + options.extension.size() || name.compare(0, prefix.size(), prefix) != 0) {
        return std::nullopt;
    }
    const auto date = parse_date(std::string_view(name).substr(prefix.size(), 10));
    if (!date) return std::nullopt;
    std::string_view rest = std::string_view(name).substr(prefix.size() + 10);
    if (rest.substr(0, options.extension.size()) != options.extension) return std::nullopt;
    rest.remove_prefix(options.extension.size());
    if (rest.empty()) return OwnFile{*date, false};
    if (rest.size() < 4 || rest.substr(rest.size() - 4) != ".zip") return std::nullopt;
    rest.remove_suffix(4);
    if (!rest.empty()) {
        if (rest.size() < 2 || rest[0] != '.') return std::nullopt;
        for (char c : rest.substr(1)) {
            if (c < '0' || c > '9') return std::nullopt;
        }
    }
    return OwnFile{*date, true};
}

// The archive name for a file: <file>.zip, or <file>.<n>.zip when an archive of that day already
// exists (a day whose log was written again after it had been compressed).
fs::path free_archive_name(const fs::path& file) {
    fs::path candidate = file.string() + ".zip";
    for (int n = 1; fs::exists(candidate); ++n) candidate = file.string() + "." + std::to_string(n) + ".zip";
    return candidate;
}

struct ArchiveDeleter {
    void operator()(archive* a) const { archive_write_free(a); }
};

}  // namespace

std::string local_date(system_clock::time_point t) {
    const std::tm tm = to_local_tm(t);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    return buf;
}

system_clock::time_point next_local_time(system_clock::time_point t, std::chrono::minutes time_of_day) {
    std::tm tm = to_local_tm(t);
    const auto minutes = time_of_day.count();
    for (int add_days = 0; add_days < 3; ++add_days) {
        std::tm candidate = tm;
        candidate.tm_mday += add_days;
        candidate.tm_hour = static_cast<int>(minutes / 60);
        candidate.tm_min = static_cast<int>(minutes % 60);
        candidate.tm_sec = 0;
        candidate.tm_isdst = -1;  // let the C library settle daylight saving for that day
        const auto at = system_clock::from_time_t(std::mktime(&candidate));
        if (at > t) return at;
    }
    return t + std::chrono::hours(24);
}

void zip_file(const fs::path& file, const fs::path& archive_path) {
    const int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) throw std::runtime_error("cannot read " + file.string());
    struct stat st {};
    ::fstat(in, &st);
    int out = -1;
    try {
        out = open_private(archive_path, O_WRONLY | O_CREAT | O_EXCL);
    } catch (const std::exception& e) {
        ::close(in);
        throw std::runtime_error(e.what());
    }

    std::string error;
    {
        std::unique_ptr<archive, ArchiveDeleter> a(archive_write_new());
        archive_write_set_format_zip(a.get());
        archive_write_set_options(a.get(), "zip:compression=deflate");
        if (archive_write_open_fd(a.get(), out) != ARCHIVE_OK) {
            error = archive_error_string(a.get()) ? archive_error_string(a.get()) : "cannot open archive";
        } else {
            std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                                &archive_entry_free);
            archive_entry_set_pathname(entry.get(), file.filename().c_str());
            archive_entry_set_filetype(entry.get(), AE_IFREG);
            archive_entry_set_perm(entry.get(), 0600);
            archive_entry_set_size(entry.get(), st.st_size);
            archive_entry_set_mtime(entry.get(), st.st_mtime, 0);
            if (archive_write_header(a.get(), entry.get()) != ARCHIVE_OK) {
                error = archive_error_string(a.get()) ? archive_error_string(a.get()) : "cannot write entry";
            }
            std::vector<char> buf(64 * 1024);
            la_int64_t left = st.st_size;  // what the header promised; a file still growing is cut there
            while (error.empty() && left > 0) {
                const ssize_t n = ::read(in, buf.data(), static_cast<std::size_t>(std::min<la_int64_t>(left, buf.size())));
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    error = "short read of " + file.string();
                    break;
                }
                if (archive_write_data(a.get(), buf.data(), static_cast<std::size_t>(n)) != n) {
                    error = archive_error_string(a.get()) ? archive_error_string(a.get()) : "write failed";
                }
                left -= n;
            }
            if (error.empty() && archive_write_close(a.get()) != ARCHIVE_OK) {
                error = archive_error_string(a.get()) ? archive_error_string(a.get()) : "cannot close archive";
            }
        }
    }
    ::close(in);
    if (error.empty() && ::fsync(out) != 0 && errno != EINVAL) error = "cannot sync " + archive_path.string();
    ::close(out);
    if (!error.empty()) {
        std::error_code ignored;
        fs::remove(archive_path, ignored);
        throw std::runtime_error("cannot compress " + file.string() + ": " + error);
    }
}

DailyFileSink::DailyFileSink(DailyFileSinkOptions options) : options_(std::move(options)) {
    fs::create_directories(options_.folder);
    const auto t = now();
    open_for(t);
    next_rotation_ = next_local_time(t, options_.rotation_time);
    tidy(t);
}

DailyFileSink::~DailyFileSink() {
    if (fd_ >= 0) ::close(fd_);
}

std::string DailyFileSink::dated_name(const DailyFileSinkOptions& options, const std::string& date) {
    return options.stem + "_" + date + options.extension;
}

fs::path DailyFileSink::current_path() {
    std::lock_guard lock(mutex_);
    return path_;
}

system_clock::time_point DailyFileSink::now() const {
    return options_.clock ? options_.clock() : system_clock::now();
}

void DailyFileSink::open_for(system_clock::time_point t) {
    date_ = local_date(t);
    path_ = options_.folder / (options_.dated ? dated_name(options_, date_) : options_.stem + options_.extension);
    // The folder may have been removed while the process ran (old logs cleared by hand).
    std::error_code ignored;
    fs::create_directories(options_.folder, ignored);
    fd_ = open_private(path_, O_WRONLY | O_CREAT | O_APPEND);
}

void DailyFileSink::rotate(system_clock::time_point t) {
    ::close(fd_);
    fd_ = -1;
    if (!options_.dated) {
        // The single file's past day moves out under its dated name, where tidying finds it.
        fs::path dated = options_.folder / dated_name(options_, date_);
        std::error_code ec;
        if (!fs::exists(dated)) fs::rename(path_, dated, ec);
        if (ec) report("cannot move " + path_.string() + " aside: " + ec.message());
    }
    open_for(t);
    next_rotation_ = next_local_time(t, options_.rotation_time);
    tidy(t);
}

void DailyFileSink::tidy(system_clock::time_point t) {
    const auto today = parse_date(local_date(t));
    std::error_code ec;
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(options_.folder, ec), end; !ec && it != end; it.increment(ec)) {
        entries.push_back(it->path());
    }
    if (ec) {
        report("cannot list " + options_.folder.string() + ": " + ec.message());
        return;
    }
    for (const auto& entry : entries) {
        const auto own = classify(options_, entry.filename().string());
        if (!own || entry == path_ || !fs::is_regular_file(entry, ec)) continue;
        const auto age = std::chrono::sys_days(*today) - std::chrono::sys_days(own->date);
        if (options_.retention.count() > 0 && age > options_.retention) {
            if (!fs::remove(entry, ec) && ec) report("cannot remove " + entry.string() + ": " + ec.message());
            continue;
        }
        if (options_.compress && !own->archive && age.count() > 0) {
            try {
                zip_file(entry, free_archive_name(entry));
                fs::remove(entry, ec);
            } catch (const std::exception& e) {
                report(e.what());
            }
        }
    }
}

void DailyFileSink::sink_it_(const spdlog::details::log_msg& msg) {
    const auto t = now();
    if (t >= next_rotation_) {
        try {
            rotate(t);
        } catch (const std::exception& e) {
            report(std::string("rotation failed: ") + e.what());
            next_rotation_ = next_local_time(t, options_.rotation_time);
        }
    }
    // No file open (the day's file could not be opened): try again for every line, so that logging
    // resumes as soon as it can instead of at the next rotation. A failure here loses this line only.
    if (fd_ < 0) open_for(t);
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    write_all_or_throw(fd_, std::string_view(formatted.data(), formatted.size()));
}

void DailyFileSink::flush_() {
    // Lines are written with write(2) as they come; nothing is held back in user space.
}

}  // namespace tovalin::utils

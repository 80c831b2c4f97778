#pragma once
// The update manager's records and the small pure rules it applies: the status names, an offered
// update, the live download progress, the cache record and its file text, release-version ordering,
// and the checks on what the update service sends (version text, package ending, addresses).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovalin::gui {

enum class UpdateStatus { IDLE, CHECKING, AVAILABLE, DOWNLOADING, PAUSED, DOWNLOADED, INSTALLING, COMPLETED, ERROR, CANCELLED };

// "IDLE", "CHECKING", ...
std::string_view status_name(UpdateStatus status);

struct UpdateInfo {
    std::string version;
    std::string current_version;
    std::string download_url;  // empty when the record was rebuilt from the cache
    std::string release_notes{};
    bool force_update = false;
    std::string published_at{};
    std::int64_t size = 0;  // 0: unknown
    std::optional<std::string> checksum{};
    // Base64 Ed25519 signature over the package's SHA-256 digest, when the service sends one.
    std::optional<std::string> signature{};
};

struct DownloadProgress {
    std::int64_t total_size = 0;  // 0 or less: unknown
    std::int64_t downloaded = 0;
    double start_time = 0.0;       // seconds since the epoch
    double last_update_time = 0.0;
    double speed = 0.0;            // bytes per second over the last notification interval

    // A fraction in [0, 1]; 0 while the total is unknown.
    double percentage() const;
    // Infinity while the speed or the total is unknown.
    double eta_seconds() const;
};

struct UpdateCache {
    std::string version;
    std::filesystem::path download_path;
    std::optional<std::string> checksum{};
    std::int64_t downloaded_size = 0;
    std::int64_t total_size = 0;
    std::string timestamp{};  // local time, ISO 8601 without zone
    bool installed = false;
    bool force_update = false;
    std::optional<std::string> signature{};
};

// cache.json's text: nine keys in their fixed order, two-space indent, non-ASCII as \u escapes.
std::string cache_file_text(const UpdateCache& cache);

// Reads cache.json's text; keys that are missing take their defaults (`now_timestamp` for
// "timestamp"). Throws std::runtime_error for text that is no JSON object, a missing or non-text
// "version" or "download_path", or a value of the wrong type.
UpdateCache parse_cache_file(std::string_view text, const std::string& now_timestamp);

// Local date and time of `seconds` since the epoch as "YYYY-MM-DDTHH:MM:SS[.ffffff]" (the fraction
// only when it is not zero).
std::string local_isoformat(double seconds);
// Seconds since the epoch of a local date and time in that form (also with a space for the "T");
// nullopt when it cannot be read.
std::optional<double> parse_local_isoformat(std::string_view text);

// ---- release versions -----------------------------------------------------------------------------

class InvalidVersion : public std::invalid_argument {
public:
    explicit InvalidVersion(std::string_view text);
};

// Orders two release versions (epoch, numeric release segments with trailing zeros ignored, pre-,
// post- and development releases, local labels): negative, zero or positive. Throws InvalidVersion
// for a text that is not a version.
int compare_versions(std::string_view a, std::string_view b);

// ---- what the update service may send --------------------------------------------------------------

// 1 to 64 characters of [0-9A-Za-z._+-] without "..": the only version texts that become file names.
bool is_safe_version_text(std::string_view version);

// The package ending for a download address: ".tar.gz" when the last path segment ends so, otherwise
// its last dot-suffix, otherwise `platform_default`. Throws std::runtime_error when the ending is not
// "." and 1 to 10 letters or digits (or ".tar.gz").
std::string package_extension(std::string_view url, std::string_view platform_default);

// Whether the manager may fetch `url`: https, or plain http to 127.0.0.1 when `allow_loopback_http`.
// Answers the reason when it may not.
std::optional<std::string> refused_url_reason(std::string_view url, bool allow_loopback_http);

// `reference` (a redirect's Location) resolved against `base`; nullopt when either cannot be read.
std::optional<std::string> resolve_url(std::string_view base, std::string_view reference);

// `base` with the query parameters appended, each name and value percent-encoded.
std::string url_with_query(std::string_view base, const std::vector<std::pair<std::string, std::string>>& params);

}  // namespace tovalin::gui

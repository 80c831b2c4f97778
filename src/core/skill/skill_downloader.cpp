/*
 * Brings a skill folder from a GitHub tree address into a local folder. A manager offers the
 * address to its downloaders in registration order and returns the first folder it gets. The
 * GitHub downloader splits and checks the address, lists the folder through the contents endpoint
 * and writes the files, recursing into subfolders; the first prefix whose listing succeeds, a
 * mirror or the direct one, then serves everything below it. Files go to an interim folder that
 * takes the kebab-case skill name once at least one file was written. The string helpers in the
 * unnamed namespace do the splitting, decoding and checking that the downloader and the public
 * address tests share.
 */
#include "core/skill/skill_downloader.h"

#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/utils/name_case.h"
#include "middleware/config/config_manager.h"
#include "utils/logger.h"
#include "utils/net/http_client.h"
#include "utils/text.h"

namespace tovalin::skill {

namespace fs = std::filesystem;
using boost::asio::awaitable;

namespace {

std::shared_ptr<spdlog::logger> downloader_log() { return get_logger("core.skill.downloader"); }

// User info, query and fragment have no field: split_url drops them, so two addresses that differ
// only there give equal parts.
struct UrlParts {
    std::string scheme;  // lower case
    std::string host;    // lower case, without brackets or port
    std::string port;    // "" when none
    std::string path;    // raw, percent-encoded, starting with "/" or empty
};

// ASCII only and independent of the locale; other bytes, such as those of UTF-8 text, pass
// unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string s) {
    for (auto& c : s) c = lower(c);
    return s;
}

std::optional<UrlParts> split_url(std::string_view url) {
    const auto colon = url.find("://");
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    UrlParts parts;
    parts.scheme = lower(std::string(url.substr(0, colon)));
    auto rest = url.substr(colon + 3);
    const auto end_of_authority = rest.find_first_of("/?#");
    auto authority = rest.substr(0, end_of_authority);
    // Without a delimiter nothing follows the authority; substr(npos) would throw, so that case
    // gets an empty rest.
    rest = end_of_authority == std::string_view::npos ? std::string_view() : rest.substr(end_of_authority);
    // The last "@" ends the user info. Searching from the back makes the host the part a client
    // would connect to, whatever text stands before that sign.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    // An IPv6 host contains colons itself, so its port can only be looked for after the closing
    // bracket: "[::1]:8080" gives host "::1" and port "8080".
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        parts.host = lower(std::string(authority.substr(1, close - 1)));
        if (close + 1 < authority.size() && authority[close + 1] == ':') parts.port = authority.substr(close + 2);
    } else {
        // With no colon, npos serves as the length and the whole authority becomes the host.
        const auto port = authority.rfind(':');
        parts.host = lower(std::string(authority.substr(0, port)));
        if (port != std::string_view::npos) parts.port = authority.substr(port + 1);
    }
    if (parts.host.empty()) return std::nullopt;
    const auto path_end = rest.find_first_of("?#");
    parts.path = std::string(rest.substr(0, path_end));
    return parts;
}

// scheme://host[:port], the port left out when it is the scheme's default.
std::string origin_of(const UrlParts& p) {
    // Dropping the default port makes an address with ":443" and the same https address without it
    // compare equal, which the token check in Fetch::headers relies on.
    std::string port = p.port;
    if ((p.scheme == "https" && port == "443") || (p.scheme == "http" && port == "80")) port.clear();
    return p.scheme + "://" + p.host + (port.empty() ? "" : ":" + port);
}

// Callers must test the result before comparing, since an address that cannot be split has no
// origin.
std::optional<std::string> origin_of(std::string_view url) {
    auto parts = split_url(url);
    if (!parts) return std::nullopt;
    return origin_of(*parts);
}

// Returns -1 for a character that is no hex digit; percent_decode uses that as its validity test.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = lower(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Both digits must lie inside the text, so a trailing "%2" or a malformed "%G1" is copied
        // as it stands. "%2F" becomes 2 * 16 + 15 = 47, the slash. Decoding runs once: "%252F"
        // gives "%2F", not a slash.
        if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// keep_slash is for a whole repository path, whose separators must survive. Owner, repository and
// branch are encoded without it, so a slash in one of them cannot start a new segment or change
// the shape of the address.
std::string percent_encode(std::string_view s, bool keep_slash) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (const char ch : s) {
        // Where char is signed, a byte above 127 would be negative and the shift below would index
        // before the digit table. As unsigned, 0xC3 gives digits 12 and 3, hence "%C3".
        const auto c = static_cast<unsigned char>(ch);
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '_' || c == '.' || c == '~' || (keep_slash && c == '/');
        if (unreserved) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 15]);
        }
    }
    return out;
}

// Outer slashes are trimmed but inner empty segments stay: "/a//b/" gives "a", "" and "b".
// Decoding comes after splitting, so an encoded slash stays within its segment and does not shift
// the positions that parse_github_tree_url counts on.
std::vector<std::string> split_segments(std::string_view path) {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    std::vector<std::string> segments;
    if (path.empty()) return segments;
    std::size_t start = 0;
    for (;;) {
        const auto slash = path.find('/', start);
        // For the last segment slash is npos; the length is then larger than what is left, and
        // substr stops at the end of the path.
        segments.push_back(percent_decode(path.substr(start, slash - start)));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return segments;
}

// A repository path as an item or the tree address gives it: relative, no empty, "." or ".." segment.
bool is_safe_repo_path(std::string_view path) {
    // The empty path stands for the repository root.
    if (path.empty()) return true;
    if (path.front() == '/' || path.find('\\') != std::string_view::npos) return false;
    std::size_t start = 0;
    for (;;) {
        const auto slash = path.find('/', start);
        // Checking component by component refuses "a/../b" at "..", and "a//b" or a trailing slash
        // at the empty component.
        if (!is_safe_path_component(path.substr(start, slash - start))) return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

// Eight digits of 4 random bits each. A name may still be taken, so download tests for it and
// draws again. The generator is per thread, so concurrent downloads do not share its state.
std::string random_suffix() {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 8; ++i) s.push_back(digits[rng() & 15]);
    return s;
}

}  // namespace

DownloadConfig with_configured_github_addresses(DownloadConfig config) {
    if (!config::g_config.is_loaded()) return config;  // nothing configured yet: GitHub's own addresses
    // A default-constructed config supplies the addresses to compare with, so the defaults are
    // written down in one place, the struct itself.
    const DownloadConfig defaults;
    auto setting = [](std::string_view key, const std::string& current, const std::string& fallback) {
        // An address counts as given by the caller only if it differs from the default; passing
        // the default explicitly still lets the configured value replace it.
        if (current != fallback) return current;  // given by the caller
        const auto value = config::g_config.get(key, fallback);
        // A setting that is empty or not a string is treated as absent.
        return value.is_string() && !value.get<std::string>().empty() ? value.get<std::string>() : fallback;
    };
    config.github_api_base = setting("skills.github.api_base", config.github_api_base, defaults.github_api_base);
    config.github_raw_base = setting("skills.github.raw_base", config.github_raw_base, defaults.github_raw_base);
    config.github_web_domain = setting("skills.github.web_domain", config.github_web_domain, defaults.github_web_domain);
    return config;
}

// An empty github_token counts as none and lets env decide; an empty GITHUB_TOKEN gives nullopt,
// so no request carries an authorization header without a value.
std::optional<std::string> DownloadConfig::token() const {
    if (github_token && !github_token->empty()) return github_token;
    if (env) {
        if (auto it = env->find("GITHUB_TOKEN"); it != env->end() && !it->second.empty()) return it->second;
    }
    return std::nullopt;
}

// A colon matters only as the second character: "C:x" is refused, "ab:c" passes.
bool is_safe_path_component(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (const char c : name)
        if (c == '/' || c == '\\' || c == '\0') return false;
    // "C:" and the like are absolute on some systems.
    if (name.size() >= 2 && name[1] == ':') return false;
    return true;
}

// "/o/r/tree/main/skills/pdf" gives owner "o", repo "r", branch "main" and path "skills/pdf"; with
// exactly four segments the path stays empty. The parts are decoded but not checked here, so
// callers must apply the component and path checks before using them.
std::optional<GitHubTreeAddress> parse_github_tree_url(std::string_view url, std::string_view web_domain) {
    const auto parts = split_url(url);
    if (!parts || web_domain.empty() || parts->host.find(lower(std::string(web_domain))) == std::string::npos)
        return std::nullopt;
    const auto segments = split_segments(parts->path);
    if (segments.size() < 4 || segments[2] != "tree") return std::nullopt;
    GitHubTreeAddress address{segments[0], segments[1], segments[3], ""};
    for (std::size_t i = 4; i < segments.size(); ++i) {
        if (!address.path.empty()) address.path += "/";
        address.path += segments[i];
    }
    return address;
}

bool is_https_github_tree_url(std::string_view url, std::string_view web_domain) {
    const auto parts = split_url(url);
    if (!parts || parts->scheme != "https") return false;
    const auto domain = lower(std::string(web_domain));
    // The character before the suffix must be a dot. For "api.github.com" (14 characters, domain
    // 10) index 3 is the dot and the host passes; for "notgithub.com" (13) index 2 is "t" and it
    // fails. The size test comes first so that neither subtraction wraps.
    const bool host_ok = parts->host == domain ||
                         (parts->host.size() > domain.size() &&
                          parts->host.compare(parts->host.size() - domain.size(), domain.size(), domain) == 0 &&
                          parts->host[parts->host.size() - domain.size() - 1] == '.');
    if (!host_ok) return false;
    // The branch only has to be non-empty, because fetch_folder sends it as an encoded query value
    // and never makes a local path of it.
    const auto address = parse_github_tree_url(url, web_domain);
    return address && is_safe_path_component(address->owner) && is_safe_path_component(address->repo) &&
           !address->branch.empty() && is_safe_repo_path(address->path);
}

std::vector<std::string> mirror_prefixes(const std::vector<std::string>& mirrors) {
    std::vector<std::string> prefixes;
    for (const auto& mirror : mirrors) {
        if (mirror.empty()) continue;
        std::string m = mirror;
        while (!m.empty() && m.back() == '/') m.pop_back();
        prefixes.push_back(m + "/");
    }
    // The empty prefix leaves an address unchanged when put before it, so the direct request needs
    // no special case and is made even with no mirrors.
    prefixes.emplace_back();
    return prefixes;
}

// ---- manager ----------------------------------------------------------------------------------------

DownloadManager::DownloadManager(std::vector<std::shared_ptr<SkillDownloader>> downloaders)
    : downloaders_(std::move(downloaders)) {}

// The pointer must not be null: download calls each entry without a test.
void DownloadManager::register_downloader(std::shared_ptr<SkillDownloader> downloader) {
    downloaders_.push_back(std::move(downloader));
}

// Moves on to the next downloader when one cannot handle the address, returns nothing or throws a
// std::exception; the first folder returned ends the search.
awaitable<std::optional<fs::path>> DownloadManager::download(std::string url, fs::path target_dir,
                                                            std::string skill_name) {
    const auto internal = to_snake_case(skill_name);
    for (const auto& downloader : downloaders_) {
        if (!downloader->can_handle(url)) continue;
        try {
            auto folder = co_await downloader->download(url, target_dir, internal);
            if (folder) co_return folder;
        } catch (const std::exception& e) {
            SPDLOG_LOGGER_WARN(downloader_log(), "Downloader failed for '{}': {}", skill_name, e.what());
        }
    }
    // Also reached when a downloader accepted the address but gave no folder.
    SPDLOG_LOGGER_ERROR(downloader_log(), "No downloader can handle URL: {}", url);
    co_return std::nullopt;
}

// The configured addresses are not applied here; a caller who wants them passes the result of
// with_configured_github_addresses.
std::unique_ptr<DownloadManager> create_default_download_manager(std::optional<DownloadConfig> config) {
    auto manager = std::make_unique<DownloadManager>();
    manager->register_downloader(std::make_shared<GitHubSkillDownloader>(std::move(config)));
    return manager;
}

// ---- GitHub -----------------------------------------------------------------------------------------

GitHubSkillDownloader::GitHubSkillDownloader(std::optional<DownloadConfig> config)
    : config_(config ? std::move(*config) : DownloadConfig{}) {
    while (!config_.github_api_base.empty() && config_.github_api_base.back() == '/') config_.github_api_base.pop_back();
}

// An empty domain would be found in every host, so it is refused first. Only the host is tested:
// download can still reject an address accepted here because of its path.
bool GitHubSkillDownloader::can_handle(std::string_view url) const {
    const auto parts = split_url(url);
    return parts && !config_.github_web_domain.empty() &&
           parts->host.find(lower(config_.github_web_domain)) != std::string::npos;
}

// Builds the requests for listings and files alike, so both follow the same rules for token and
// timeouts.
struct GitHubSkillDownloader::Fetch {
    // Headers for one request; the token only goes straight to GitHub's own API or raw origin.
    static net::HttpHeaders headers(const DownloadConfig& config, const std::string& prefix, const std::string& url) {
        net::HttpHeaders h{{"Accept", "application/vnd.github.v3+json"}};
        const auto token = config.token();
        // A non-empty prefix means the request goes through a mirror, which must not see the
        // token.
        if (!token || !prefix.empty()) return h;
        const auto origin = origin_of(url);
        const auto api = origin_of(config.github_api_base);
        const auto raw = origin_of(config.github_raw_base);
        // Scheme, host and port must all match, so a download_url from a listing that points to
        // another host gets no token.
        if (origin && ((api && *origin == *api) || (raw && *origin == *raw)))
            h.emplace_back("Authorization", "token " + *token);
        return h;
    }

    static net::HttpRequest get(const DownloadConfig& config, const std::string& prefix, const std::string& url) {
        net::HttpRequest request;
        request.url = prefix + url;
        request.headers = headers(config, prefix, url);
        request.total_timeout = config.timeout;
        request.idle_timeout = config.timeout;
        // Connecting gets at most 10 seconds: a timeout of 30000 ms gives 10000, one of 5000 stays
        // 5000.
        request.connect_timeout = std::min(config.timeout, std::chrono::milliseconds(10'000));
        return request;
    }
};

// Returns true if at least one file was written here or below, and false if no listing was
// obtained or nothing was written. Throws when a listing is not JSON, an item has no type or a
// file cannot be written. fixed_prefix is empty for the top folder only; subfolders get the prefix
// that worked there.
awaitable<bool> GitHubSkillDownloader::fetch_folder(GitHubTreeAddress where, fs::path local_dir,
                                                    std::optional<std::string> fixed_prefix) {
    // Owner "o", repo "r", path "skills/pdf" and branch "main" give
    // "/repos/o/r/contents/skills/pdf?ref=main" after the API base.
    const std::string listing = config_.github_api_base + "/repos/" + percent_encode(where.owner, false) + "/" +
                                percent_encode(where.repo, false) + "/contents/" + percent_encode(where.path, true) +
                                "?ref=" + percent_encode(where.branch, false);
    const auto prefixes = fixed_prefix ? std::vector<std::string>{*fixed_prefix} : mirror_prefixes(config_.github_mirrors);

    std::optional<net::HttpResponse> reply;
    std::string winner;
    for (const auto& prefix : prefixes) {
        std::string error;
        try {
            auto response = co_await net::request(Fetch::get(config_, prefix, listing));
            // An error status and an HttpError are treated alike: both are logged and the next
            // prefix is tried.
            if (response.status < 400) {
                reply = std::move(response);
                winner = prefix;
                break;
            }
            error = "HTTP " + std::to_string(response.status);
        } catch (const net::HttpError& e) {
            error = e.what();
        }
        SPDLOG_LOGGER_WARN(downloader_log(), "GitHub API via {} failed for {}/{}/{}: {}", prefix.empty() ? "direct" : prefix,
                           where.owner, where.repo, where.path, error);
    }
    // No exception here, so an unreachable subfolder does not stop its parent from fetching the
    // remaining items.
    if (!reply) co_return false;
    if (!winner.empty()) SPDLOG_LOGGER_INFO(downloader_log(), "Mirror hit: {}", winner);

    auto parsed = utils::json_parse(reply->body);
    if (!parsed) throw std::runtime_error("GitHub contents reply for '" + where.path + "' is not JSON");
    // The endpoint answers with a single object when the path names a file; wrapping it lets one
    // loop serve both forms.
    nlohmann::ordered_json items = parsed->is_array() ? std::move(*parsed) : nlohmann::ordered_json::array({*parsed});

    // Comes after the listing, so an address that cannot be listed leaves no folder behind.
    fs::create_directories(local_dir);
    bool wrote = false;
    for (const auto& item : items) {
        if (!item.is_object() || !item.contains("type"))
            throw std::runtime_error("GitHub contents item without type in '" + where.path + "'");
        const auto type = item["type"].is_string() ? item["type"].get<std::string>() : std::string();
        // Other types, such as symlinks and submodules, are skipped without a message.
        if (type != "file" && type != "dir") continue;
        const auto name = item.value("name", nlohmann::ordered_json()).is_string() ? item["name"].get<std::string>() : "";
        const auto item_path = item.value("path", nlohmann::ordered_json()).is_string() ? item["path"].get<std::string>() : "";
        // Names become local paths and paths become listing addresses: neither may lead elsewhere.
        if (!is_safe_path_component(name) || !is_safe_repo_path(item_path)) {
            SPDLOG_LOGGER_WARN(downloader_log(), "Skipping unsafe item '{}' ({}) in {}/{}/{}", name, item_path, where.owner,
                               where.repo, where.path);
            continue;
        }
        if (type == "file") {
            const auto& url = item.value("download_url", nlohmann::ordered_json());
            // Without a download address there is nothing to request, so the file is passed over.
            if (!url.is_string() || url.get<std::string>().empty()) continue;
            std::string error;
            try {
                // Uses the prefix that served the listing; a file that fails there is logged and
                // not tried through another one.
                auto response = co_await net::request(Fetch::get(config_, winner, url.get<std::string>()));
                if (response.status >= 400) {
                    error = "HTTP " + std::to_string(response.status);
                } else {
                    std::ofstream out(local_dir / name, std::ios::binary | std::ios::trunc);
                    out.write(response.body.data(), static_cast<std::streamsize>(response.body.size()));
                    // Closing flushes the buffer, so an error such as a full disk shows in the
                    // stream state only afterwards. The exception is not an HttpError and
                    // therefore ends the whole fetch.
                    out.close();
                    if (!out) throw std::runtime_error("cannot write " + (local_dir / name).string());
                    wrote = true;
                }
            } catch (const net::HttpError& e) {
                error = e.what();
            }
            if (!error.empty()) SPDLOG_LOGGER_WARN(downloader_log(), "Failed to download {}: {}", item_path, error);
        } else {
            // Owner, repository and branch carry over, while the path is replaced, not appended
            // to, because the listing gives it relative to the repository root.
            GitHubTreeAddress sub = where;
            sub.path = item_path;
            if (co_await fetch_folder(sub, local_dir / name, winner)) wrote = true;
        }
    }
    co_return wrote;
}

// All checks on the address and the folder name come before the first request and the first change
// on disk. Errors thrown by fetch_folder pass through after the cleanup.
awaitable<std::optional<fs::path>> GitHubSkillDownloader::download(std::string url, fs::path target_dir,
                                                                   std::string skill_name) {
    const auto address = parse_github_tree_url(url, config_.github_web_domain);
    if (!address) {
        SPDLOG_LOGGER_WARN(downloader_log(), "Cannot parse GitHub URL: {}", url);
        co_return std::nullopt;
    }
    const auto folder_name = to_kebab_case(skill_name);
    if (!is_safe_skill_folder_name(folder_name) || !is_safe_path_component(folder_name)) {
        SPDLOG_LOGGER_WARN(downloader_log(), "Refusing unsafe skill folder name '{}'", skill_name);
        co_return std::nullopt;
    }
    if (!is_safe_repo_path(address->path) || !is_safe_path_component(address->owner) ||
        !is_safe_path_component(address->repo)) {
        SPDLOG_LOGGER_WARN(downloader_log(), "Cannot parse GitHub URL: {}", url);
        co_return std::nullopt;
    }
    const fs::path final_dir = target_dir / folder_name;

    // The interim folder carries the repository folder's own name, unless that would be another folder
    // already there (another skill): then a fresh hidden name, so nothing else is written into or replaced.
    fs::path interim = final_dir;
    // The repository root has no folder name of its own, so its files go straight into the final
    // folder.
    if (!address->path.empty()) {
        const auto slash = address->path.rfind('/');
        // For "skills/pdf" the interim folder is "pdf"; a path without a slash is used whole.
        interim = target_dir / address->path.substr(slash == std::string::npos ? 0 : slash + 1);
        std::error_code ec;
        // symlink_status does not follow links, so a dangling link also counts as something
        // already there.
        if (interim != final_dir && fs::exists(fs::symlink_status(interim, ec))) {
            do {
                interim = target_dir / (".download-" + folder_name + "-" + random_suffix());
            } while (fs::exists(fs::symlink_status(interim, ec)));
        }
    }
    // A folder this download creates and fills with no file is taken away again: an empty folder
    // named like a skill would make every later lookup of that name fail.
    std::error_code probe;
    // Must be read before the fetch creates the folder; a folder that existed earlier is left
    // alone by the cleanup.
    const bool created = !fs::exists(fs::symlink_status(interim, probe));
    auto drop_if_created = [&] {
        if (!created) return;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(interim, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            if (it->is_regular_file(ec)) return;  // a partly fetched folder stays
        }
        fs::remove_all(interim, ec);
    };

    SPDLOG_LOGGER_INFO(downloader_log(), "Downloading skill '{}' from GitHub ({}/{})...", skill_name, address->owner, address->repo);
    bool wrote = false;
    try {
        // Passing no prefix lets the top listing choose among the mirrors and the direct address.
        wrote = co_await fetch_folder(*address, interim, std::nullopt);
    } catch (...) {
        drop_if_created();
        throw;
    }
    if (!wrote) {
        drop_if_created();
        SPDLOG_LOGGER_WARN(downloader_log(), "No files downloaded for '{}'", skill_name);
        co_return std::nullopt;
    }
    if (interim != final_dir) {
        // The old skill folder is removed only now that files were fetched, so a failed download
        // through an interim folder leaves it untouched. It has to go first because a rename
        // cannot replace a folder that has content.
        if (fs::exists(fs::symlink_status(final_dir))) fs::remove_all(final_dir);
        fs::rename(interim, final_dir);
        SPDLOG_LOGGER_INFO(downloader_log(), "Renamed directory from '{}' to '{}'", interim.string(), final_dir.string());
    }
    // A missing SKILL.md only gives a warning; the folder is returned all the same.
    if (!fs::is_regular_file(final_dir / "SKILL.md")) {
        SPDLOG_LOGGER_WARN(downloader_log(), "Downloaded '{}' but no SKILL.md found", skill_name);
    } else {
        SPDLOG_LOGGER_INFO(downloader_log(), "Skill '{}' downloaded to {}", skill_name, final_dir.string());
    }
    co_return final_dir;
}

}  // namespace tovalin::skill

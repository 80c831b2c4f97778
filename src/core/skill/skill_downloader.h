#pragma once
// Downloaders fetch a published skill folder into the local skills folder. A manager tries its
// downloaders in registration order; the GitHub one walks the REST contents endpoint file by file.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace tovalin::skill {

struct DownloadConfig {
    std::optional<std::string> github_token{};
    std::vector<std::string> github_mirrors{};  // address prefixes, tried in order before the direct address
    std::chrono::milliseconds timeout{30'000};  // per request
    // Consulted for GITHUB_TOKEN when no token is given.
    std::optional<std::map<std::string, std::string>> env{};

    // GitHub's own addresses (tests point them at local servers). The token is sent only to these two
    // origins, and only on direct requests.
    std::string github_api_base = "https://api.github.com";
    std::string github_raw_base = "https://raw.githubusercontent.com";
    std::string github_web_domain = "github.com";

    // The token in use: github_token, else GITHUB_TOKEN of env.
    std::optional<std::string> token() const;
};

// GitHub's addresses are settings of the system layer (skills.github.api_base, .raw_base,
// .web_domain): each address still at GitHub's own default takes the configured one, if any (none
// before the configuration is loaded).
DownloadConfig with_configured_github_addresses(DownloadConfig config);

// The parts of a GitHub folder address https://<web domain>/<owner>/<repo>/tree/<branch>/<path...>.
struct GitHubTreeAddress {
    std::string owner;
    std::string repo;
    std::string branch;
    std::string path;  // "" for the repository root; segments joined with "/"
};

// A tree address: the host contains `web_domain` and the path has at least four segments, the third
// being "tree". The branch is the fourth segment only. Segments are percent-decoded.
std::optional<GitHubTreeAddress> parse_github_tree_url(std::string_view url, std::string_view web_domain = "github.com");

// Stricter, for addresses handed over by another service: https, a host that is `web_domain` or one of
// its subdomains, and a tree address.
bool is_https_github_tree_url(std::string_view url, std::string_view web_domain = "github.com");

// Each non-empty mirror with exactly one trailing "/", in order, then "" for the direct address.
std::vector<std::string> mirror_prefixes(const std::vector<std::string>& mirrors);

// A single path component that can be joined under a folder without leaving it: not empty, not "."
// or "..", no "/" or "\\", no NUL, not absolute.
bool is_safe_path_component(std::string_view name);

class SkillDownloader {
public:
    virtual ~SkillDownloader() = default;
    virtual bool can_handle(std::string_view url) const = 0;
    // The local folder of the skill (<target_dir>/<kebab-case of skill_name>), or nullopt on failure.
    // `skill_name` is the internal snake_case name.
    virtual boost::asio::awaitable<std::optional<std::filesystem::path>> download(std::string url,
                                                                                  std::filesystem::path target_dir,
                                                                                  std::string skill_name) = 0;
};

class DownloadManager {
public:
    explicit DownloadManager(std::vector<std::shared_ptr<SkillDownloader>> downloaders = {});

    void register_downloader(std::shared_ptr<SkillDownloader> downloader);
    std::vector<std::shared_ptr<SkillDownloader>> registered_downloaders() const { return downloaders_; }

    // Never throws: a downloader's error is logged and the next one tried.
    boost::asio::awaitable<std::optional<std::filesystem::path>> download(std::string url,
                                                                          std::filesystem::path target_dir,
                                                                          std::string skill_name);

private:
    std::vector<std::shared_ptr<SkillDownloader>> downloaders_;
};

class GitHubSkillDownloader : public SkillDownloader {
public:
    explicit GitHubSkillDownloader(std::optional<DownloadConfig> config = std::nullopt);

    const DownloadConfig& config() const { return config_; }
    bool can_handle(std::string_view url) const override;
    boost::asio::awaitable<std::optional<std::filesystem::path>> download(std::string url,
                                                                          std::filesystem::path target_dir,
                                                                          std::string skill_name) override;

private:
    struct Fetch;
    boost::asio::awaitable<bool> fetch_folder(GitHubTreeAddress where, std::filesystem::path local_dir,
                                              std::optional<std::string> fixed_prefix);

    DownloadConfig config_;
};

std::unique_ptr<DownloadManager> create_default_download_manager(std::optional<DownloadConfig> config = std::nullopt);

}  // namespace tovalin::skill

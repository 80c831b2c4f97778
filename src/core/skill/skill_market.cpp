#include "core/skill/skill_market.h"

#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <set>
#include <stdexcept>
#include <system_error>

#include "core/skill/remote_recall.h"
#include "core/skill/skill_install_lock.h"
#include "core/skill/skill_loader.h"
#include "core/skill/skill_store.h"
#include "core/utils/name_case.h"
#include "utils/logger.h"
#include "utils/net/http_client.h"
#include "utils/safe_extract.h"

namespace tovalin::skill {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::awaitable;
using json = nlohmann::ordered_json;

namespace {

std::shared_ptr<spdlog::logger> market_log() { return get_logger("core.skill.skill_market"); }

// A fresh folder of our own in the system's temporary area, removed with the object.
class TempFolder {
public:
    explicit TempFolder(const fs::path& root) {
        std::string pattern = ((root.empty() ? fs::temp_directory_path() : root) / "tovalin-skill-import-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp");
        path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

bool is_within(const fs::path& inner, const fs::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty()) continue;  // a trailing separator
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}

// A folder about to be copied into the skills folder may hold only folders and regular files. A link
// is judged by where it leads only after the copy, from a folder of another name, and a chain of
// links that each look harmless ("s" -> ".", "t" -> "s/..") leads out of it: links are refused, as
// are device and pipe entries, which have no place in a skill.
void check_copyable(const fs::path& root) {
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const auto status = it->symlink_status();
        const auto shown = it->path().lexically_relative(root).string();
        if (fs::is_symlink(status)) {
            throw std::runtime_error("the link '" + shown + "' is not allowed in a skill folder");
        } else if (!fs::is_directory(status) && !fs::is_regular_file(status)) {
            throw std::runtime_error("'" + shown + "' is not a regular file or folder");
        }
    }
}

// The folders of the skills folder that hold the skill called `name` as the loader compares names:
// a folder of that name in any spelling, or one whose SKILL.md gives such a name. A folder whose
// SKILL.md cannot be read still counts by its own name.
std::vector<fs::path> folders_of_skill(const fs::path& skills_root, const std::string& name) {
    const std::string key = skill_name_key(name);
    std::set<fs::path> found;
    std::error_code ec;
    for (fs::directory_iterator it(skills_root, ec), end; !ec && it != end; it.increment(ec))
        if (skill_name_key(it->path().filename().string()) == key) found.insert(it->path());
    for (const auto& [skill, dir] : SkillLoader(skills_root).skill_folders())
        if (skill_name_key(skill) == key) found.insert(dir);
    return {found.begin(), found.end()};
}

}  // namespace

std::optional<std::string> builtin_skill_named(const fs::path& builtin_dir, const std::string& name) {
    const std::string key = skill_name_key(name);
    if (builtin_dir.empty() || key.empty()) return std::nullopt;
    std::error_code ec;
    for (fs::directory_iterator it(builtin_dir, ec), end; !ec && it != end; it.increment(ec))
        if (skill_name_key(it->path().filename().string()) == key) return it->path().filename().string();
    for (const auto& [skill, dir] : SkillLoader(builtin_dir).skill_folders())
        if (skill_name_key(skill) == key) return dir.filename().string();
    return std::nullopt;
}

namespace {

// Refuses a skill that would pass for a built-in one, whichever way it comes in: the built-in's copy
// in the skills folder is the program's own, never replaced by an import.
void refuse_builtin_name(const fs::path& builtin_dir, const std::string& name) {
    if (const auto builtin = builtin_skill_named(builtin_dir, name))
        throw std::runtime_error("'" + *builtin + "' is the name of a built-in skill");
}

}  // namespace

SkillMarket::SkillMarket(SkillConfig config, std::shared_ptr<SkillStore> store, std::shared_ptr<RemoteRecall> remote_recall,
                         SkillMarketOptions options)
    : config_(std::move(config)), store_(std::move(store)), remote_(std::move(remote_recall)), options_(std::move(options)) {}

SkillMarket::~SkillMarket() = default;

awaitable<std::unique_ptr<SkillMarket>> SkillMarket::from_config(std::optional<SkillConfig> config,
                                                                 SkillMarketOptions options) {
    SkillConfig cfg = config ? std::move(*config) : SkillConfig::from_global_config();
    options.download = with_configured_github_addresses(std::move(options.download));
    std::shared_ptr<SkillStore> store = SkillStore::from_config(cfg);
    std::shared_ptr<RemoteRecall> remote = co_await RemoteRecall::from_config(cfg);
    co_return std::make_unique<SkillMarket>(std::move(cfg), std::move(store), std::move(remote), std::move(options));
}

const json& SkillMarket::DEFAULT_PARAMS() {
    static const json params = {{"type", "object"}, {"properties", json::object()}, {"required", json::array()}};
    return params;
}

SkillManifest SkillMarket::manifest_of(const Skill& skill) {
    SkillManifest m;
    m.name = skill.name;
    m.description = skill.description;
    m.execution_mode = skill.execution_mode.value_or(ExecutionMode::KNOWLEDGE);
    const bool own = skill.parameters && skill.parameters->is_object() && !skill.parameters->empty();
    m.parameters = own ? *skill.parameters : DEFAULT_PARAMS();
    m.dependencies = skill.dependencies;
    m.governance.source = "local";
    return m;
}

// ---- catalogue ----------------------------------------------------------------------------------------

awaitable<std::vector<RecallCandidate>> SkillMarket::search(std::string query, int k) {
    SPDLOG_LOGGER_INFO(market_log(), "[SkillMarket] Searching for query: '{}', k={}", query, k);
    if (!remote_) {
        SPDLOG_LOGGER_WARN(market_log(), "[SkillMarket] Remote recall not available, cannot search");
        co_return std::vector<RecallCandidate>{};
    }
    std::string error;
    try {
        SPDLOG_LOGGER_DEBUG(market_log(), "[SkillMarket] Calling remote search API...");
        nlohmann::json no_options = nlohmann::json::object();  // named: g++ 12 and co_await temporaries
        auto results = co_await remote_->search(query, k, std::move(no_options));
        // A catalogue may send a row twice; the search view shows each skill once, where it first came.
        std::set<std::string> seen;
        std::erase_if(results, [&seen](const RecallCandidate& c) { return !seen.insert(c.name).second; });
        SPDLOG_LOGGER_INFO(market_log(), "[SkillMarket] Search completed: found {} skills for query '{}'", results.size(), query);
        for (std::size_t i = 0; i < results.size(); ++i)
            SPDLOG_LOGGER_DEBUG(market_log(), "[SkillMarket] Result {}: {}", i + 1, results[i].name);
        co_return results;
    } catch (const std::exception& e) {
        error = e.what();
    }
    SPDLOG_LOGGER_ERROR(market_log(), "[SkillMarket] Search failed for '{}': {}", query, error);
    co_return std::vector<RecallCandidate>{};
}

void SkillMarket::fail(std::string reason) { last_error_ = std::move(reason); }

awaitable<std::optional<Skill>> SkillMarket::install(std::string skill_name) {
    last_error_.clear();
    existing_skill_.reset();
    if (!remote_) {
        fail("no skill catalogue is configured");
        co_return std::nullopt;
    }
    const auto internal = to_snake_case(skill_name);
    const auto folder_name = to_kebab_case(internal);
    // The name becomes a folder (and a catalogue request): one safe folder name or nothing.
    if (!is_safe_skill_folder_name(folder_name) || !is_safe_path_component(folder_name)) {
        SPDLOG_LOGGER_WARN(market_log(), "Failed to install cloud skill '{}': not a skill folder name", skill_name);
        fail("'" + skill_name + "' is not a skill folder name");
        co_return std::nullopt;
    }

    if (const auto builtin = builtin_skill_named(config_.builtin_skills_dir, skill_name)) {
        SPDLOG_LOGGER_WARN(market_log(), "Failed to install cloud skill '{}': the name of the built-in skill '{}'", skill_name, *builtin);
        fail("'" + *builtin + "' is the name of a built-in skill");
        co_return std::nullopt;
    }

    std::optional<std::string> url;
    std::string error;
    try {
        std::cout << "Requesting download URL for skill '" << folder_name << "' from " << remote_->base_url() << "..."
                  << std::endl;
        // The reply goes to standard output only, never to the log.
        auto print_reply = [](int status, const std::string& body) {
            std::cout << "Received response: status=" << status << ", body=" << body << std::endl;
        };
        url = co_await catalogue_download_url(remote_->base_url(), folder_name, options_.catalogue_timeout,
                                              options_.download.github_web_domain, print_reply);
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (!error.empty()) {
        SPDLOG_LOGGER_WARN(market_log(), "Failed to get cloud skill URL for '{}': {}", folder_name, error);
        fail("the catalogue gave no download address: " + error);
        co_return std::nullopt;
    }
    if (!url || url->empty()) {
        fail("the catalogue has no download address for '" + folder_name + "'");
        co_return std::nullopt;
    }

    try {
        auto held = co_await SkillInstallLock::acquire(folder_name);
        auto manager = create_default_download_manager(options_.download);
        auto folder = co_await manager->download(*url, config_.skills_dir, internal);
        if (!folder) {
            fail("the skill could not be downloaded");
            co_return std::nullopt;
        }
        std::string refused;
        try {
            // The catalogue's skill keeps to the limits of a name and description like any import,
            // and passes for no built-in skill under the name its SKILL.md gives.
            const Skill read = SkillLoader::load_from_dir(*folder, false, OverLimit::refuse);
            refuse_builtin_name(config_.builtin_skills_dir, read.name);
            co_return co_await store_->load_from_path(*folder);
        } catch (const std::exception& e) {
            refused = e.what();
        }
        // A folder whose skill cannot be loaded (a refused name in its SKILL.md) would stay behind in
        // the skills folder and fail every later listing.
        std::error_code ec;
        if (is_within(fs::absolute(*folder).lexically_normal(), fs::absolute(config_.skills_dir).lexically_normal()))
            fs::remove_all(*folder, ec);
        throw std::runtime_error(refused);
    } catch (const std::exception& e) {
        error = e.what();
    }
    SPDLOG_LOGGER_ERROR(market_log(), "Failed to install cloud skill '{}': {}", skill_name, error);
    fail(error);
    co_return std::nullopt;
}

// ---- imports ------------------------------------------------------------------------------------------

awaitable<std::optional<Skill>> SkillMarket::install_from_local(fs::path local_path, bool replace_existing,
                                                                const void* lock_owner) {
    last_error_.clear();
    existing_skill_.reset();
    co_return co_await import_folder(std::move(local_path), replace_existing, lock_owner);
}

awaitable<std::optional<Skill>> SkillMarket::import_folder(fs::path local_path, bool replace_existing, const void* lock_owner) {
    std::string name = local_path.string();
    std::string error;
    try {
        const fs::path source = fs::canonical(local_path);
        // A skill that comes in keeps to the limits of a name and description; an installed one past
        // them is only shown cut.
        const Skill read = SkillLoader::load_from_dir(source, true, OverLimit::refuse);
        name = read.name.empty() ? source.filename().string() : read.name;
        refuse_builtin_name(config_.builtin_skills_dir, name);
        const auto internal = to_snake_case(name);
        const auto folder_name = to_kebab_case(internal);
        // The front matter's name picks the folder that is replaced: one safe folder name, checked
        // before anything is deleted.
        if (!is_safe_skill_folder_name(folder_name) || !is_safe_path_component(folder_name))
            throw std::runtime_error("'" + name + "' is not a skill folder name");
        fs::create_directories(config_.skills_dir);
        const fs::path skills_root = fs::canonical(config_.skills_dir);
        const fs::path target = skills_root / folder_name;
        std::error_code ec;
        // Importing the target folder itself keeps and registers it.
        const bool same = fs::exists(fs::symlink_status(target, ec)) && fs::equivalent(source, target, ec);
        if (!same) {
            // Replacing a folder that holds the source, or copying a folder into itself, would lose it.
            if (is_within(source, target) || is_within(target, source))
                throw std::runtime_error("the source folder " + source.string() + " overlaps the target " + target.string());
            check_copyable(source);
        }

        // What is installed is decided under the lock, which every writer of a skill of this name
        // holds: a look before it could be stale by the time the folder is written.
        const char this_import = 0;
        auto held = co_await SkillInstallLock::acquire(folder_name, lock_owner ? lock_owner : &this_import);
        if (!same) {
            const auto installed = folders_of_skill(skills_root, name);
            if (!installed.empty() && !replace_existing) {
                existing_skill_ = installed.front().filename().string();
                throw std::runtime_error("the skill '" + *existing_skill_ + "' is already installed");
            }
            for (const auto& old : installed) {
                // Only folders inside the skills folder; a link in its place goes, never what it points at.
                if (old.parent_path() != skills_root) continue;
                SPDLOG_LOGGER_WARN(market_log(), "Skill '{}' already exists, removing old version", internal);
                // Under another spelling its row and vector go with it, as an uninstall takes them.
                if (old.filename() != target.filename()) store_->remove_skill(old.filename().string());
                if (fs::exists(fs::symlink_status(old, ec))) fs::remove_all(old);
            }
            // Hard links inside the folder (an archive may hold them) are copied as separate files: each
            // name gets its own copy of the same bytes, which is harmless.
            fs::copy(source, target, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
            SPDLOG_LOGGER_INFO(market_log(), "Copied skill '{}' from {} to {}", internal, source.string(), target.string());
        }
        co_return co_await store_->load_from_path(target);
    } catch (const std::exception& e) {
        error = e.what();
    }
    SPDLOG_LOGGER_ERROR(market_log(), "Failed to install local skill '{}': {}", name, error);
    fail(error);
    co_return std::nullopt;
}

awaitable<std::optional<Skill>> SkillMarket::install_from_url(std::string url, bool replace_existing) {
    last_error_.clear();
    existing_skill_.reset();
    if (!url.starts_with("http")) {
        SPDLOG_LOGGER_ERROR(market_log(), "Invalid URL '{}': only http/https is supported", url);
        fail("only http and https addresses are supported");
        co_return std::nullopt;
    }
    std::string error;
    try {
        TempFolder temp(options_.temp_root);
        std::optional<fs::path> folder;
        GitHubSkillDownloader github(options_.download);
        if (github.can_handle(url)) {
            const auto address = parse_github_tree_url(url, options_.download.github_web_domain);
            if (!address) throw std::runtime_error("not a GitHub folder address");
            const auto slash = address->path.rfind('/');
            const std::string skill_name =
                address->path.empty() ? address->repo : address->path.substr(slash == std::string::npos ? 0 : slash + 1);
            SPDLOG_LOGGER_INFO(market_log(), "Downloading skill '{}' from GitHub URL", skill_name);
            auto manager = create_default_download_manager(options_.download);
            folder = co_await manager->download(url, temp.path(), skill_name);
        } else {
            folder = co_await download_archive(url, temp.path());
        }
        if (!folder) {
            fail("the address holds no skill folder (a folder with SKILL.md)");
            co_return std::nullopt;
        }
        co_return co_await import_folder(*folder, replace_existing, nullptr);
    } catch (const std::exception& e) {
        error = e.what();
    }
    SPDLOG_LOGGER_ERROR(market_log(), "Failed to install skill from url '{}': {}", url, error);
    fail(error);
    co_return std::nullopt;
}

awaitable<std::optional<fs::path>> SkillMarket::download_archive(std::string url, fs::path temp_dir) {
    const fs::path package = temp_dir / "skill_package";
    SPDLOG_LOGGER_INFO(market_log(), "Downloading archive from {} to {}", url, package.string());
    net::HttpRequest request;
    request.url = url;
    request.follow_redirects = true;
    request.total_timeout = options_.archive_timeout;
    request.idle_timeout = options_.archive_timeout;
    request.connect_timeout = std::min(options_.archive_timeout, std::chrono::milliseconds(10'000));
    request.max_body_bytes = options_.max_archive_bytes;
    const auto reply = co_await net::request(std::move(request));
    if (!reply.ok()) throw std::runtime_error("HTTP " + std::to_string(reply.status) + " for " + url);
    {
        std::FILE* f = std::fopen(package.c_str(), "wb");
        if (!f) throw std::runtime_error("Cannot write " + package.string());
        const bool written = std::fwrite(reply.body.data(), 1, reply.body.size(), f) == reply.body.size();
        if (std::fclose(f) != 0 || !written) throw std::runtime_error("Cannot write " + package.string());
    }

    const fs::path extracted = temp_dir / "extracted";
    fs::create_directories(extracted);
    const auto format = utils::detect_archive_format(package);
    if (!format) throw std::runtime_error("Unsupported archive format (expected zip or tar, plain or gzip, bzip2, xz)");
    utils::safe_extract(package, extracted, *format,
                        utils::ExtractLimits{options_.max_archive_entries, options_.max_unpacked_bytes});

    std::error_code ec;
    if (fs::is_regular_file(extracted / "SKILL.md", ec)) co_return extracted;
    std::vector<fs::path> candidates;
    for (const auto& entry : fs::directory_iterator(extracted)) {
        if (entry.is_directory(ec) && !entry.is_symlink(ec) && fs::is_regular_file(entry.path() / "SKILL.md", ec))
            candidates.push_back(entry.path());
    }
    if (candidates.size() == 1) co_return candidates.front();
    SPDLOG_LOGGER_ERROR(market_log(), "Archive from '{}' does not contain a valid skill directory", url);
    co_return std::nullopt;
}

// ---- removal and listing ------------------------------------------------------------------------------

awaitable<bool> SkillMarket::uninstall(std::string skill_name) {
    std::string error;
    try {
        const auto folder_name = to_kebab_case(to_snake_case(skill_name));
        if (is_safe_skill_folder_name(folder_name)) {
            auto held = co_await SkillInstallLock::acquire(folder_name);
            co_return store_->remove_skill(skill_name);
        }
        // The store refuses such a name at the folder and still removes its row and vector.
        co_return store_->remove_skill(skill_name);
    } catch (const std::exception& e) {
        error = e.what();
    }
    SPDLOG_LOGGER_ERROR(market_log(), "Failed to uninstall skill '{}': {}", skill_name, error);
    co_return false;
}

awaitable<std::vector<SkillManifest>> SkillMarket::list_skills() {
    std::vector<SkillManifest> manifests;
    std::string error;
    try {
        for (const auto& [name, skill] : store_->list_skill_heads()) manifests.push_back(manifest_of(skill));
        std::stable_sort(manifests.begin(), manifests.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
        SPDLOG_LOGGER_INFO(market_log(), "Listed {} local skills", manifests.size());
        co_return manifests;
    } catch (const std::exception& e) {
        error = e.what();
    }
    SPDLOG_LOGGER_ERROR(market_log(), "Failed to list local skills: {}", error);
    co_return std::vector<SkillManifest>{};
}

}  // namespace tovalin::skill

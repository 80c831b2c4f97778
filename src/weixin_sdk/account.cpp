/*
 * Keeps a registry of accounts and their per-user context tokens in memory and mirrors both to
 * JSON files under a state folder. Construction loads the accounts first and the tokens second,
 * because a token file with a shortened name can be matched only against accounts already loaded.
 * Each later change edits accounts_ or tokens_ and then rewrites the affected file whole: one file
 * for the registry, one per account for tokens. Lookups answer from memory without touching the
 * disk.
 */
#include "weixin_sdk/account.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <ctime>

#include "utils/text.h"
#include "weixin_sdk/client.h"
#include "weixin_sdk/exceptions.h"
#include "weixin_sdk/log.h"
#include "weixin_sdk/private_file.h"

namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;

namespace tovalin::weixin {

namespace {

auto account_log() { return sdk_logger("account"); }

// HOME is read once, at the first call; later changes to the variable have no effect. Without HOME
// the current folder is used.
const fs::path& home_folder() {
    static const fs::path home = [] {
        const char* h = std::getenv("HOME");
        return fs::path(h ? h : ".");
    }();
    return home;
}

// The form account ids had in token file names before they were escaped.
bool had_plain_file_name(std::string_view id) {
    // Refuses ".." anywhere in the id, so "a..b" fails too, not just a whole path component.
    if (id.empty() || id == "." || id.find("..") != std::string_view::npos) return false;
    // The bytes must be unsigned: with a signed char, UTF-8 bytes above 127 would be negative,
    // fall under 32 and be refused.
    for (unsigned char c : id) {
        if (c < 32 || c == 127 || c == '/' || c == '\\') return false;
    }
    return true;
}

// The refused id may itself be malformed UTF-8, so it is converted to valid text before being
// quoted as JSON in the message.
void check_account_id(const std::string& account_id) {
    if (!is_safe_account_id(account_id)) {
        throw WeixinError("Account id must be non-empty UTF-8 text: " +
                          utils::json_dumps(ordered_json(utils::to_valid_utf8(account_id))));
    }
}

// Gives 16 characters, eight date digits, T, six time digits and Z, which fit the 32-byte buffer
// with room to spare. The resolution is one second.
std::string compact_utc_now() {
    const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &tm);
    return text;
}

// Must list every key that to_dict writes. from_dict throws on a key missing here, so a field
// added only to to_dict would make the saved accounts fail to load, and update_account would
// ignore it.
const char* const kFields[] = {"account_id", "name", "enabled", "base_url", "cdn_base_url", "token", "route_tag", "configured"};

bool is_field(const std::string& key) {
    for (const char* f : kFields)
        if (key == f) return true;
    return false;
}

}  // namespace

// Slashes and dots pass, since token file names are built from id_file_stem and not from the raw
// id.
bool is_safe_account_id(std::string_view id) { return !id.empty() && utils::is_valid_utf8(id); }

WeixinAccount::WeixinAccount(std::string id)
    : account_id(std::move(id)), base_url(DEFAULT_BASE_URL), cdn_base_url(CDN_BASE_URL) {}

// Unset optional fields are written as null and not left out; from_dict reads null back as unset
// for these three.
ordered_json WeixinAccount::to_dict() const {
    ordered_json d;
    d["account_id"] = account_id;
    d["name"] = name ? ordered_json(*name) : ordered_json(nullptr);
    d["enabled"] = enabled;
    d["base_url"] = base_url;
    d["cdn_base_url"] = cdn_base_url;
    d["token"] = token ? ordered_json(*token) : ordered_json(nullptr);
    d["route_tag"] = route_tag ? ordered_json(*route_tag) : ordered_json(nullptr);
    d["configured"] = configured;
    return d;
}

// Only account_id is required: an absent field keeps the default the constructor gave it. Unknown
// keys and wrong types throw, and during load_accounts one such entry fails the whole load.
WeixinAccount WeixinAccount::from_dict(const ordered_json& data) {
    if (!data.is_object()) throw WeixinError("Account entry must be an object");
    for (const auto& [key, value] : data.items()) {
        if (!is_field(key)) throw WeixinError("Unknown account field: " + key);
    }
    if (!data.contains("account_id") || !data["account_id"].is_string()) {
        throw WeixinError("Account entry needs a text account_id");
    }
    WeixinAccount a(data["account_id"].get<std::string>());
    // `data` is const, and operator[] on a const JSON object has undefined behaviour for a missing
    // key, so both lambdas may run only after a contains() check.
    auto text = [&](const char* key, bool nullable) -> std::optional<std::string> {
        const auto& v = data[key];
        if (v.is_string()) return v.get<std::string>();
        if (v.is_null() && nullable) return std::nullopt;
        throw WeixinError(std::string("Invalid value for account field ") + key);
    };
    auto flag = [&](const char* key) {
        if (!data[key].is_boolean()) throw WeixinError(std::string("Invalid value for account field ") + key);
        return data[key].get<bool>();
    };
    if (data.contains("name")) a.name = text("name", true);
    if (data.contains("enabled")) a.enabled = flag("enabled");
    // With nullable false the lambda returns a string or throws, so the dereference never meets an
    // empty optional.
    if (data.contains("base_url")) a.base_url = *text("base_url", false);
    if (data.contains("cdn_base_url")) a.cdn_base_url = *text("cdn_base_url", false);
    if (data.contains("token")) a.token = text("token", true);
    if (data.contains("route_tag")) {
        const auto& v = data["route_tag"];
        // Only JSON integers count: 3 is taken, while 3.0 and "3" throw. Null leaves the tag
        // unset.
        if (v.is_number_integer()) {
            a.route_tag = v.get<std::int64_t>();
        } else if (!v.is_null()) {
            throw WeixinError("Invalid value for account field route_tag");
        }
    }
    if (data.contains("configured")) a.configured = flag("configured");
    return a;
}

// Bad file contents do not stop construction: load_accounts falls back to an empty registry, and
// load_tokens skips the file at fault.
WeixinAccountManager::WeixinAccountManager(std::optional<fs::path> state_dir)
    : state_dir_(state_dir ? *state_dir : home_folder() / ".weixin_sdk") {
    make_private_folder(state_dir_, true);
    remove_stale_staging_files(state_dir_);
    remove_stale_staging_files(state_dir_ / "accounts");
    load_accounts();
    load_tokens();
}

// More than a getter: it throws for an unusable id and prepares the accounts folder, so callers
// run it early to fail before changing anything.
fs::path WeixinAccountManager::tokens_file(const std::string& account_id) const {
    check_account_id(account_id);
    make_private_folder(state_dir_ / "accounts", false);
    return state_dir_ / "accounts" / (id_file_stem(account_id) + ".tokens.json");
}

void WeixinAccountManager::remove_legacy_tokens_file(const std::string& account_id) const {
    // An old name that reads as another id today is that id's file, not this one's.
    if (!had_plain_file_name(account_id) || id_from_file_stem(account_id) != account_id) return;
    const fs::path legacy = state_dir_ / "accounts" / (account_id + ".tokens.json");
    // When the escaped name equals the plain one, this path is the current file; without this
    // check save_tokens would delete what it had just written.
    if (legacy == tokens_file(account_id)) return;
    std::error_code ec;
    fs::remove(legacy, ec);
}

void WeixinAccountManager::load_accounts() {
    const auto path = accounts_file();
    std::error_code ec;
    // A missing file is the normal first start and leaves the registry empty without an error.
    if (!fs::exists(path, ec)) return;
    try {
        const std::string text = read_private_file(path);
        std::string error;
        auto parsed = utils::json_parse(text, &error);
        if (!parsed) throw std::runtime_error("not valid JSON: " + error);
        if (!parsed->is_object()) throw std::runtime_error("accounts.json must hold an object");
        std::vector<std::pair<std::string, WeixinAccount>> loaded;
        // The object's key, not the entry's account_id field, is the id that later lookups
        // compare.
        for (const auto& [id, entry] : parsed->items()) loaded.emplace_back(id, WeixinAccount::from_dict(entry));
        accounts_ = std::move(loaded);
        SPDLOG_LOGGER_INFO(account_log(), "Loaded {} accounts", accounts_.size());
    } catch (const std::exception& e) {
        SPDLOG_LOGGER_ERROR(account_log(), "Failed to load accounts: {}", e.what());
        accounts_.clear();
        // Keep what the user had: the next write would otherwise replace it with an empty registry.
        // Two failed loads within one second get names of their own: a counter follows the time.
        const std::string stamp = compact_utc_now();
        fs::path aside;
        int link_error = 0;
        // link() fails with EEXIST where a rename would silently replace the target, so an earlier
        // set-aside file is never overwritten. The names tried end in the stamp alone, then in -1,
        // -2 and so on up to -999.
        for (int n = 0; n < 1000; ++n) {
            aside = path;
            aside += ".corrupt-" + stamp + (n ? "-" + std::to_string(n) : "");
            if (::link(path.c_str(), aside.c_str()) == 0) {
                link_error = 0;
                break;
            }
            link_error = errno;
            // Only a taken name is worth another try; any other error would most likely repeat
            // under the next name too.
            if (link_error != EEXIST) break;
        }
        // Also reached when all 1000 names were taken, as link_error then still holds EEXIST. The
        // original name is removed only after the second link exists, so the contents keep at
        // least one name throughout.
        if (link_error != 0) {
            SPDLOG_LOGGER_ERROR(account_log(), "Could not set aside {}: {}", path.string(), std::strerror(link_error));
        } else {
            ::unlink(path.c_str());
            SPDLOG_LOGGER_WARN(account_log(), "Set the unreadable accounts file aside as {}", aside.string());
        }
    }
}

void WeixinAccountManager::load_tokens() {
    const auto dir = state_dir_ / "accounts";
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return;
    std::size_t count = 0;
    const std::string suffix = ".tokens.json";
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        const auto name = entry.path().filename().string();
        // The length test comes first because the subtraction is unsigned and would wrap for a
        // name shorter than the suffix.
        if (name.size() < suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
        // Each file has its own try block, so a bad one is logged and the remaining files still
        // load.
        try {
            const std::string stem = name.substr(0, name.size() - suffix.size());
            // A shortened (hashed) name says nothing of its id: only a registered account can claim it.
            std::optional<std::string> account_id = id_from_file_stem(stem);
            if (!account_id) {
                // The stem cannot be turned back into an id, so the stem of each registered id is
                // computed and compared instead.
                for (const auto& [id, account] : accounts_) {
                    if (id_file_stem(id) == stem) account_id = id;
                }
            }
            if (!account_id) throw std::runtime_error("no registered account has this file name");
            auto parsed = utils::json_parse(read_private_file(entry.path()));
            if (!parsed || !parsed->is_object()) throw std::runtime_error("not a JSON object");
            for (const auto& [user_id, token] : parsed->items()) {
                if (!token.is_string()) continue;
                // Two files can lead to the same account, for example an old-style name beside the
                // escaped one. Updating in place keeps each account and user pair unique in
                // tokens_; the file read last wins.
                auto it = find_token(*account_id, user_id);
                if (it != tokens_.end()) {
                    it->token = token.get<std::string>();
                } else {
                    tokens_.push_back({*account_id, user_id, token.get<std::string>()});
                }
                ++count;
            }
        } catch (const std::exception& e) {
            SPDLOG_LOGGER_ERROR(account_log(), "Failed to load tokens from {}: {}", entry.path().string(), e.what());
        }
    }
    if (count > 0) SPDLOG_LOGGER_INFO(account_log(), "Loaded {} context tokens", count);
}

// Returns tokens_.end() when there is no match. The iterator must be used before the next
// push_back or erase, which can invalidate it.
std::vector<WeixinAccountManager::ContextToken>::iterator WeixinAccountManager::find_token(
    const std::string& account_id, const std::string& user_id) {
    return std::find_if(tokens_.begin(), tokens_.end(),
                        [&](const ContextToken& t) { return t.account_id == account_id && t.user_id == user_id; });
}

void WeixinAccountManager::save_accounts() const {
    ordered_json all = ordered_json::object();
    // ordered_json keeps insertion order, so the registration order survives a restart;
    // resolve_account depends on it when it picks the first fitting account.
    for (const auto& [id, account] : accounts_) all[id] = account.to_dict();
    write_private_file(accounts_file(), utils::json_dumps(all, {.indent = 2}));
    SPDLOG_LOGGER_DEBUG(account_log(), "Persisted {} accounts", accounts_.size());
}

void WeixinAccountManager::save_tokens(const std::string& account_id) const {
    // Taken first so that an unusable id throws before anything is written.
    const auto path = tokens_file(account_id);
    ordered_json mine = ordered_json::object();
    // An account without tokens yields an empty object, which is still written.
    for (const auto& t : tokens_) {
        if (t.account_id == account_id) mine[t.user_id] = t.token;
    }
    write_private_file(path, utils::json_dumps(mine, {.indent = 2}));
    // The old file goes only after the new one is written; if the write throws, the tokens remain
    // under the old name.
    remove_legacy_tokens_file(account_id);
    SPDLOG_LOGGER_DEBUG(account_log(), "Persisted {} tokens for account {}", mine.size(), account_id);
}

std::vector<std::string> WeixinAccountManager::list_accounts() const {
    std::vector<std::string> ids;
    for (const auto& [id, a] : accounts_) ids.push_back(id);
    return ids;
}

void WeixinAccountManager::register_account(const std::string& account_id, std::optional<WeixinAccount> account) {
    check_account_id(account_id);
    WeixinAccount record = account ? std::move(*account) : WeixinAccount(account_id);
    // Overrides whatever id the given record carries, so the field agrees with the key it is
    // stored under.
    record.account_id = account_id;
    auto it = std::find_if(accounts_.begin(), accounts_.end(), [&](const auto& a) { return a.first == account_id; });
    if (it != accounts_.end()) {
        // Replaces the whole record without merging, but keeps its place in the order that
        // resolve_account follows.
        it->second = std::move(record);
    } else {
        accounts_.emplace_back(account_id, std::move(record));
    }
    save_accounts();
    SPDLOG_LOGGER_INFO(account_log(), "Registered account: {}", account_id);
}

void WeixinAccountManager::unregister_account(const std::string& account_id) {
    auto it = std::find_if(accounts_.begin(), accounts_.end(), [&](const auto& a) { return a.first == account_id; });
    if (it == accounts_.end()) return;
    accounts_.erase(it);
    save_accounts();
    std::erase_if(tokens_, [&](const ContextToken& t) { return t.account_id == account_id; });
    // Ids read from the accounts file never went through check_account_id, and tokens_file throws
    // for an unusable one. This test lets such an account be unregistered all the same.
    if (is_safe_account_id(account_id)) {
        std::error_code ec;
        fs::remove(tokens_file(account_id), ec);
        remove_legacy_tokens_file(account_id);
    }
    SPDLOG_LOGGER_INFO(account_log(), "Unregistered account: {}", account_id);
}

// Returns a copy, so editing the result changes nothing here; changes go through update_account.
std::optional<WeixinAccount> WeixinAccountManager::get_account(const std::string& account_id) const {
    for (const auto& [id, a] : accounts_)
        if (id == account_id) return a;
    return std::nullopt;
}

void WeixinAccountManager::update_account(const std::string& account_id, const ordered_json& fields) {
    auto it = std::find_if(accounts_.begin(), accounts_.end(), [&](const auto& a) { return a.first == account_id; });
    if (it == accounts_.end()) throw WeixinError("Account not found: " + account_id);
    // The change is made on a dictionary copy and read back through from_dict, which checks the
    // types. A bad value throws before the assignment, leaving the stored account as it was.
    ordered_json dict = it->second.to_dict();
    if (fields.is_object()) {
        for (const auto& [key, value] : fields.items()) {
            // Unknown keys are dropped here because from_dict would throw on them: {"enabled":
            // false, "color": 1} changes only enabled.
            if (is_field(key)) dict[key] = value;
        }
    }
    it->second = WeixinAccount::from_dict(dict);
    save_accounts();
    SPDLOG_LOGGER_DEBUG(account_log(), "Updated account: {}", account_id);
}

WeixinAccount WeixinAccountManager::resolve_account(const std::optional<std::string>& account_id) const {
    // An explicit id is honoured even for a disabled or unconfigured account, and an unknown one
    // throws with no fallback. An empty id counts as none given.
    if (account_id && !account_id->empty()) {
        if (auto a = get_account(*account_id)) return *a;
        throw WeixinError("Account not found: " + *account_id);
    }
    // With A disabled and B configured and enabled, B is chosen; if neither qualifies, the last
    // line returns A, the first registered.
    for (const auto& [id, a] : accounts_)
        if (a.configured && a.enabled) return a;
    // Must precede front(), which is undefined on an empty vector.
    if (accounts_.empty()) throw WeixinError("No accounts registered. Use register_account() to add an account.");
    return accounts_.front().second;
}

void WeixinAccountManager::set_context_token(const std::string& account_id, const std::string& user_id,
                                             const std::string& token) {
    const auto path = tokens_file(account_id);  // refuses an id that cannot name a file, before any change
    (void)path;
    auto it = find_token(account_id, user_id);
    if (it != tokens_.end()) {
        it->token = token;
    } else {
        tokens_.push_back({account_id, user_id, token});
    }
    // Rewrites all tokens of this account, not just the one that changed.
    save_tokens(account_id);
    SPDLOG_LOGGER_DEBUG(account_log(), "Set context token: {}:{}", account_id, user_id);
}

std::optional<std::string> WeixinAccountManager::get_context_token(const std::string& account_id,
                                                                   const std::string& user_id) const {
    for (const auto& t : tokens_)
        if (t.account_id == account_id && t.user_id == user_id) return t.token;
    return std::nullopt;
}

// Each account and user pair is held once, so no account id appears twice in the result; it is
// empty when nobody holds a token for this user.
std::vector<std::string> WeixinAccountManager::find_accounts_by_context_token(const std::string& user_id) const {
    std::vector<std::string> ids;
    for (const auto& t : tokens_)
        if (t.user_id == user_id) ids.push_back(t.account_id);
    return ids;
}

void WeixinAccountManager::clear_context_tokens(const std::string& account_id) {
    const auto path = tokens_file(account_id);
    std::erase_if(tokens_, [&](const ContextToken& t) { return t.account_id == account_id; });
    std::error_code ec;
    fs::remove(path, ec);
    // Writes the file anew with an empty object and also removes an old-style file, whose tokens
    // would otherwise return at the next load.
    save_tokens(account_id);
    SPDLOG_LOGGER_INFO(account_log(), "Cleared context tokens for account: {}", account_id);
}

// Each call builds a separate manager that reads the disk again; changes made through one do not
// appear in the memory of another.
WeixinAccountManager get_default_account_manager() { return WeixinAccountManager(); }

}  // namespace tovalin::weixin

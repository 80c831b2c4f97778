#pragma once
// The bot accounts a program works with, and each account's context tokens per user, kept in a state
// folder (".weixin_sdk" in the home folder by default) so both survive a restart. Every change is on
// disk before the call returns. Tokens are secrets: the files are owner-only and never logged.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovalin::weixin {

struct WeixinAccount {
    std::string account_id;
    std::optional<std::string> name{};
    bool enabled = true;
    std::string base_url;      // DEFAULT_BASE_URL unless set
    std::string cdn_base_url;  // CDN_BASE_URL unless set
    std::optional<std::string> token{};
    std::optional<std::int64_t> route_tag{};
    bool configured = false;

    explicit WeixinAccount(std::string id = "");

    // The eight fields in order, unset ones as null.
    nlohmann::ordered_json to_dict() const;
    // Absent keys take their defaults; a missing account_id, an unknown key or a value of the wrong
    // type raises WeixinError.
    static WeixinAccount from_dict(const nlohmann::ordered_json& data);
};

// Used from one thread; holds no lock. Two managers on one folder do not see each other's changes.
class WeixinAccountManager {
public:
    // Creates the state folder (owner-only) when missing, then loads the accounts and all tokens.
    explicit WeixinAccountManager(std::optional<std::filesystem::path> state_dir = std::nullopt);

    const std::filesystem::path& state_dir() const { return state_dir_; }

    std::vector<std::string> list_accounts() const;
    // Raises WeixinError for an empty id or one that is not UTF-8 (the same check as every token write).
    void register_account(const std::string& account_id, std::optional<WeixinAccount> account = std::nullopt);
    void unregister_account(const std::string& account_id);
    std::optional<WeixinAccount> get_account(const std::string& account_id) const;
    // Sets the named fields (unknown names are ignored) and rewrites accounts.json.
    void update_account(const std::string& account_id, const nlohmann::ordered_json& fields);
    WeixinAccount resolve_account(const std::optional<std::string>& account_id = std::nullopt) const;

    void set_context_token(const std::string& account_id, const std::string& user_id, const std::string& token);
    std::optional<std::string> get_context_token(const std::string& account_id, const std::string& user_id) const;
    std::vector<std::string> find_accounts_by_context_token(const std::string& user_id) const;
    void clear_context_tokens(const std::string& account_id);

    std::filesystem::path accounts_file() const { return state_dir_ / "accounts.json"; }
    // accounts/<id_file_stem(id)>.tokens.json
    std::filesystem::path tokens_file(const std::string& account_id) const;

private:
    struct ContextToken {
        std::string account_id;
        std::string user_id;
        std::string token;
    };
    std::vector<ContextToken>::iterator find_token(const std::string& account_id, const std::string& user_id);
    // Token files were once named by the id as it stood; a file of that name is replaced by the escaped one.
    void remove_legacy_tokens_file(const std::string& account_id) const;
    void load_accounts();
    void load_tokens();
    void save_accounts() const;
    void save_tokens(const std::string& account_id) const;

    std::filesystem::path state_dir_;
    std::vector<std::pair<std::string, WeixinAccount>> accounts_;
    std::vector<ContextToken> tokens_;  // in storing order
};

// A new manager on the default state folder at every call.
WeixinAccountManager get_default_account_manager();

// Whether an account id can be stored: not empty and valid UTF-8. Every such id has a file name of its
// own (id_file_stem), whatever characters it holds.
bool is_safe_account_id(std::string_view account_id);

}  // namespace tovalin::weixin

/*
 * Runs the settings dialog: it sorts the configuration into categories, prepares the values the
 * view shows, and writes changes back. `show` and `_refresh_content` take a fresh copy of the
 * configuration into `settings_data_`, rebuild the category list and then the current page, and
 * signal the view. Saves of single values go through `_set_config_value`, while the theme, the raw
 * editor and new profiles have their own write paths. Folder sizes and cache clearing run through
 * `run_background`, and their results return as queued calls on the application's thread, where
 * the panel's state is touched.
 */
#include "gui/modules/settings_panel.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>

#include <boost/asio/post.hpp>

#include "gui/modules/auth_service.h"
#include "gui/modules/blocking_worker.h"
#include "gui/modules/dialog_page.h"
#include "gui/modules/qt_json.h"
#include "gui/modules/settings_update_section.h"
#include "gui/widgets/wechat_login_dialog.h"
#include "middleware/config/config_manager.h"
#include "utils/debug_trace.h"
#include "utils/file_io.h"
#include "utils/logger.h"
#include "utils/paths.h"
#include "utils/text.h"

namespace tovalin::gui {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

auto settings_log() { return tovalin::get_logger("gui.settings_panel"); }

// A field is masked when its own name names a secret (`api_key`, `token`, `app_secret` ...). Only the
// last segment counts, and by whole words: "max_tokens" is a number the user must be able to read, and
// a profile called "token" does not hide its model.
bool is_masked_setting(const std::string& key_path) {
    const auto dot = key_path.rfind('.');
    return utils::is_secret_key(dot == std::string::npos ? key_path : key_path.substr(dot + 1));
}

// The raw editor's status line uses red for a failure, green for a finished save and grey for the
// neutral state.
const QString kStatusRed = QStringLiteral("#f44336");
const QString kStatusGreen = QStringLiteral("#4caf50");
const QString kStatusGrey = QStringLiteral("#808080");

bool contains_any(const std::string& text, std::initializer_list<const char*> parts) {
    for (const char* p : parts) {
        if (text.find(p) != std::string::npos) return true;
    }
    return false;
}

bool starts_with_any(const std::string& text, std::initializer_list<const char*> parts) {
    for (const char* p : parts) {
        // `rfind` with position 0 can match at the start alone, so the rest of the text is not
        // searched.
        if (text.rfind(p, 0) == 0) return true;
    }
    return false;
}

// The first matching rule names the category of a key path.
std::string category_of(const std::string& key_path) {
    const std::string k = utils::ascii_lower(key_path);
    // The order of the rules decides. A path such as "skills.search.api_key" holds both "api_key"
    // and "skill" and lands in "llm". Every name returned here must also stand in
    // `CATEGORY_ORDER`, or `_get_categories` drops the entry.
    if (contains_any(k, {"llm", "api_key", "model"})) return "llm";
    if (contains_any(k, {"skill"})) return "skills";
    if (contains_any(k, {"storage", "database", "db"})) return "storage";
    if (starts_with_any(k, {"im.", "feishu", "dingtalk", "wecom", "lark"})) return "im";
    if (starts_with_any(k, {"debug", "log", "verbose", "experimental"})) return "advanced";
    return "general";
}

// Python's str.capitalize for the ASCII field names of the configuration.
std::string capitalize(std::string text) {
    text = utils::ascii_lower(text);
    // With the lowering above, "API url" becomes "Api url". A first character outside a to z is
    // left as it is.
    if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
    return text;
}

// Gives the text an edit box shows. Null becomes an empty text, and a string is given without
// quotes; numbers are written as JSON, which the save methods can parse again.
QString value_text(const ordered_json& value) {
    if (value.is_null()) return {};
    if (value.is_string()) return qstr(value.get<std::string>());
    if (value.is_boolean()) return value.get<bool>() ? QStringLiteral("True") : QStringLiteral("False");
    return qstr(utils::json_dumps(value));
}

}  // namespace

// Titles by the last segment of a key path. They are the fallback `_get_settings_title` hands to
// the translation lookup, so a translated title wins over them.
const std::vector<std::pair<std::string, std::string>>& SettingsPanel::SETTINGS_TITLE_MAP() {
    static const std::vector<std::pair<std::string, std::string>> map = {
        {"model", "模型"},
        {"api_key", "API Key"},
        {"base_url", "Base URL"},
        {"context_window", "上下文窗口"},
        {"max_tokens", "最大输出 Token 数"},
        {"temperature", "Temperature"},
        {"timeout", "超时时间(秒)"},
        {"extra_headers", "额外请求头"},
        {"extra_body", "额外请求体"},
        {"theme", "主题"},
        {"language", "语言"},
        {"name", "名称"},
        {"active_profile", "当前配置"},
        {"catalog_path", "技能目录路径"},
        {"github_token", "GitHub Token"},
        {"cloud_catalog_url", "云端技能目录地址"},
        {"top_k", "检索Top K"},
        {"min_score", "最低相关度"},
        {"embedding_model", "向量模型"},
        {"embedding_api_key", "向量模型 API Key"},
        {"embedding_base_url", "向量模型 Base URL"},
        {"reranker_enabled", "启用重排序"},
        {"reranker_min_score", "重排序最低分"},
        {"timeout_sec", "执行超时(秒)"},
        {"max_reflection_retries", "最大反思重试次数"},
        {"sandbox_provider", "沙箱提供方"},
        {"e2b_api_key", "E2B API Key"},
        {"search", "搜索"},
        {"skills", "技能"},
        {"storage", "存储"},
        {"advanced", "高级"},
        {"enabled", "启用"},
        {"app_id", "App ID"},
        {"app_secret", "App Secret"},
        {"app_key", "App Key"},
        {"corp_id", "Corp ID"},
        {"agent_id", "Agent ID"},
        {"secret", "Secret"},
        {"bot_id", "Bot ID"},
        {"encrypt_key", "加密密钥"},
        {"verification_token", "验证令牌"},
        {"webhook_url", "Webhook URL"},
        {"platform", "平台"},
        {"token", "Token"},
    };
    return map;
}

// The order in which the categories are listed. `category_of` does not answer "raw", so that list
// stays empty and `_get_categories` shows it for its own sake.
const std::vector<std::string>& SettingsPanel::CATEGORY_ORDER() {
    static const std::vector<std::string> order = {"general", "llm", "skills", "storage", "im", "advanced", "raw"};
    return order;
}

SettingsPanel::SettingsPanel(DialogPage* page, ShowError show_error, ShowSnackbar show_snackbar,
                             std::function<void()> on_save_callback, AutoUpdateManager* update_manager,
                             AuthService* auth_service, std::function<void()> on_login_click,
                             std::function<void()> on_logout_click, Environment environment, QObject* parent)
    : QObject(parent),
      page_(page),
      show_error_(std::move(show_error)),
      show_snackbar_(std::move(show_snackbar)),
      on_save_callback_(std::move(on_save_callback)),
      update_manager_(update_manager),
      auth_service_(auth_service),
      on_login_click_(std::move(on_login_click)),
      on_logout_click_(std::move(on_logout_click)),
      env_(std::move(environment)) {
    // The arguments have been moved into the members by now, so the body reads `env_` and not
    // `environment`. Without a given translator the global one is used, as in `text_of`.
    I18n& i18n = env_.i18n ? *env_.i18n : I18n::instance();
    // Removed with this object: a closed and destroyed dialog is never called.
    language_observer_ = ObserverRegistration(i18n, [this](const std::string& lang) { on_language_changed(lang); });
    // The update section reaches the page and the messages through these hooks alone. They look at
    // the callbacks and the page when called, so a panel made without them still works.
    SettingsUpdateSection::Hooks update_hooks;
    update_hooks.show_error = [this](const QString& m) { if (show_error_) show_error_(m); };
    update_hooks.show_snackbar = [this](const QString& m, const QString& type, int duration) {
        if (show_snackbar_) show_snackbar_(m, type, duration);
    };
    update_hooks.redraw = [this]() { if (page_) page_->update(); };
    update_section_ = new SettingsUpdateSection(std::move(update_hooks), this);
    update_section_->_init_update_manager(update_manager_);
}

QObject* SettingsPanel::updateSection() const { return update_section_; }

SettingsPanel::~SettingsPanel() {
    // Closed while the login task's loop still runs, so its pending request is cancelled.
    if (auto* dialog = qobject_cast<WechatLoginDialog*>(wechat_login_dialog_); dialog && dialog->open()) dialog->close();
    if (page_) page_->remove(this);
    // A refresh or a channel restart may still run (up to 30 s): it ends on its own, not joined here.
    retire_worker(std::move(im_worker_));
}

// The configuration handed in through the environment wins over the global one. All of this
// class's reads and writes should come through here, or a panel given its own configuration would
// touch the global file.
config::ConfigManager& SettingsPanel::config() const { return env_.config ? *env_.config : config::g_config; }

std::string SettingsPanel::text_of(std::string_view key, std::optional<std::string> default_text,
                              const ordered_json& values) const {
    const I18n& i18n = env_.i18n ? *env_.i18n : I18n::instance();
    return i18n.get(key, std::move(default_text), values);
}

// ---- pure rules --------------------------------------------------------------------------------------

std::string SettingsPanel::_get_field_type(const ordered_json& value) {
    // The type is that of the stored value, not of a schema, and the save methods convert the
    // user's text by it. Null and whatever else is no boolean or number counts as "str".
    if (value.is_boolean()) return "bool";
    if (value.is_number_integer()) return "int";
    if (value.is_number_float()) return "float";
    return "str";
}

// Finds the title by the last segment and a description by the rest of the path.
// "llm.profiles.main.api_key" gives "LLM Profile main.api_key", "im.feishu.app_id" gives
// "im.feishu", and a path of two segments such as "app.theme" is its own description.
std::pair<std::string, std::string> SettingsPanel::_get_settings_title(const std::string& key_path, const I18n* i18n) {
    const auto parts = utils::split_dotted(key_path);
    const std::string field = parts.empty() ? key_path : parts.back();
    std::string fallback;
    for (const auto& [name, title] : SETTINGS_TITLE_MAP()) {
        if (name == field) fallback = title;
    }
    if (fallback.empty()) {
        // A field without a listed title is made readable: "retry_count" becomes "Retry count".
        fallback = field;
        std::replace(fallback.begin(), fallback.end(), '_', ' ');
        fallback = capitalize(fallback);
    }
    const I18n& tr = i18n ? *i18n : I18n::instance();
    const std::string title = tr.get("settings_panel.fields." + field, fallback);
    std::string description = key_path;
    if (parts.size() >= 3) {
        if (parts[0] == "llm" && parts[1] == "profiles") {
            description = "LLM Profile " + parts[parts.size() - 2] + "." + field;
        } else {
            description.clear();
            for (std::size_t i = 0; i + 1 < parts.size(); ++i) description += (i ? "." : "") + parts[i];
        }
    }
    return {title, description};
}

// Follows the path one object at a time and returns a copy. A missing key, a step into something
// that is no object and a stored null all give null, so callers cannot tell them apart.
ordered_json SettingsPanel::_get_nested_value(const ordered_json& data, const std::string& key_path) {
    const ordered_json* node = &data;
    for (const auto& key : utils::split_dotted(key_path)) {
        if (!node->is_object()) return nullptr;
        const auto it = node->find(key);
        if (it == node->end()) return nullptr;
        node = &*it;
    }
    return *node;
}

ordered_json SettingsPanel::_get_config_value(const std::string& key_path) const {
    return _get_nested_value(settings_data_, key_path);
}

// Divides by 1024 until the number is below it: 1536 gives "1.5 KB". What is still 1024 GB or more
// after the loop is written in TB, however large.
std::string SettingsPanel::format_size(double size) {
    char text[64];
    for (const char* unit : {"B", "KB", "MB", "GB"}) {
        if (size < 1024.0) {
            std::snprintf(text, sizeof text, "%.1f %s", size, unit);
            return text;
        }
        size /= 1024.0;
    }
    std::snprintf(text, sizeof text, "%.1f TB", size);
    return text;
}

std::string SettingsPanel::_get_dir_size(const fs::path& path) {
    try {
        std::error_code ec;
        // A missing folder gives "0 B", while an existing empty one goes through `format_size` and
        // gives "0.0 B".
        if (!fs::exists(path, ec)) return "0 B";
        std::uintmax_t total = 0;
        // Links are neither followed nor counted.
        for (auto it = fs::recursive_directory_iterator(path, fs::directory_options::none);
             it != fs::recursive_directory_iterator(); ++it) {
            const auto status = it->symlink_status();
            if (fs::is_regular_file(status)) total += it->file_size();
        }
        return format_size(static_cast<double>(total));
    } catch (const std::exception& e) {
        // The walk uses the throwing forms, so one unreadable folder ends it here. The answer is
        // then "Unknown" and not a total that is too small.
        settings_log()->error("Error calculating directory size: {}", e.what());
        return "Unknown";
    }
}

// Empties a folder by deleting it and making it again. It throws before anything is deleted when
// the path is empty, relative, the root, or the home folder or a folder above it. The caller must
// catch.
void SettingsPanel::clear_folder(const fs::path& path, const fs::path& home) {
    if (path.empty() || !path.is_absolute()) throw std::runtime_error("refusing to clear a folder without an absolute path");
    const fs::path target = path.lexically_normal();
    std::error_code ec;
    // The path is judged twice, as written and with its links resolved. A link that leads to the
    // home folder looks harmless as written and is caught by the resolved form.
    const fs::path resolved = fs::weakly_canonical(target, ec);
    const fs::path home_resolved = home.empty() ? fs::path() : fs::weakly_canonical(home, ec);
    // Compares component by component, not as text: "/home/u" is above "/home/u/x" but not above
    // "/home/user2". An empty path on either side answers false, so an unknown home refuses
    // nothing.
    auto is_at_or_above = [](const fs::path& folder, const fs::path& inner) {
        if (folder.empty() || inner.empty()) return false;
        auto f = folder.begin();
        auto i = inner.begin();
        for (; f != folder.end(); ++f, ++i) {
            if (f->empty()) continue;
            if (i == inner.end() || *f != *i) return false;
        }
        return true;
    };
    // When resolving fails, `resolved` is empty and so equal to its own empty root path; that case
    // is refused here as well.
    if (target == target.root_path() || resolved == resolved.root_path()) {
        throw std::runtime_error("refusing to clear the root folder");
    }
    if (is_at_or_above(target, home.lexically_normal()) || is_at_or_above(resolved, home_resolved)) {
        throw std::runtime_error("refusing to clear the home folder or a folder above it: " + target.string());
    }
    // remove_all removes links themselves and never descends through them.
    fs::remove_all(target);
    // If the target was a link, the link is gone and a real folder stands in its place.
    fs::create_directories(target);
}

// Takes 80% of the page's width up to 900 and 70% of its height up to 600. A page of 1000 by 800
// gives 800 by 560, and one of 1920 by 1080 gives 900 by 600. A size of zero or less, as with no
// page, gives 800 by 500.
std::pair<int, int> SettingsPanel::dialog_size(int page_width, int page_height) {
    const int width = page_width > 0 ? std::min(page_width * 8 / 10, 900) : 800;
    const int height = page_height > 0 ? std::min(page_height * 7 / 10, 600) : 500;
    return {width, height};
}

// ---- categories ------------------------------------------------------------------------------------

std::vector<std::string> SettingsPanel::_get_categories() {
    // Besides answering the categories to show, this replaces `settings_data_` and
    // `category_entries_`. `saveEntry` later finds the type of a row in those entries.
    settings_data_ = config().to_json_dict();
    category_entries_.clear();
    for (const auto& key : CATEGORY_ORDER()) category_entries_.emplace_back(key, std::vector<SettingsEntry>{});
    auto add = [this](const std::string& category, SettingsEntry entry) {
        // Category names are unique in the list, so the entry is moved at most once.
        for (auto& [key, list] : category_entries_) {
            if (key == category) list.push_back(std::move(entry));
        }
    };
    std::function<void(const ordered_json&, const std::string&)> walk = [&](const ordered_json& node,
                                                                           const std::string& prefix) {
        for (auto it = node.begin(); it != node.end(); ++it) {
            const std::string path = prefix.empty() ? it.key() : prefix + "." + it.key();
            const ordered_json& value = it.value();
            if (value.is_object()) {
                // Profiles are left out here because `_build_llm_profile_settings` makes the rows
                // of the active one. Their sibling "llm.active_profile" is still collected and
                // puts "llm" in the list.
                if (path != "llm.profiles") walk(value, path);
                continue;
            }
            // No row can edit an array, so it gets no entry.
            if (value.is_array()) continue;
            // A none value is dropped here and belongs to no later rule either.
            if (!(value.is_string() || value.is_number() || value.is_boolean())) continue;
            add(category_of(path), SettingsEntry{path, value, _get_field_type(value)});
        }
    };
    if (settings_data_.is_object()) walk(settings_data_, "");
    std::vector<std::string> shown;
    for (const auto& [key, list] : category_entries_) {
        // These three keep their entries, which `category_entries` still gives out, but are not
        // listed. "raw" is listed even without entries, so the result is not empty.
        if (key == "skills" || key == "storage" || key == "advanced") continue;
        if (key == "raw" || !list.empty()) shown.push_back(key);
    }
    return shown;
}

const std::vector<SettingsEntry>& SettingsPanel::category_entries(const std::string& category) const {
    // An unknown category answers this shared empty list, so the reference returned stays valid.
    static const std::vector<SettingsEntry> none;
    for (const auto& [key, list] : category_entries_) {
        if (key == category) return list;
    }
    return none;
}

// ---- opening, refresh, closing ------------------------------------------------------------------------

void SettingsPanel::show(const std::string& default_category) {
    // Picks the page in three steps: the requested category if it is listed, otherwise the one
    // shown last, otherwise the first of the list. The content is built before `open_` is set, so
    // a failed build reports its error and does not open the dialog.
    try {
        settings_log()->info("[SettingsPanel] show() called with default_category={}",
                       default_category.empty() ? std::string("None") : default_category);
        const auto shown = _get_categories();
        std::string keys;
        for (const auto& k : shown) keys += (keys.empty() ? "" : ", ") + k;
        settings_log()->info("[SettingsPanel] categories: [{}]", keys);
        if (!default_category.empty() && std::find(shown.begin(), shown.end(), default_category) != shown.end()) {
            current_category_ = default_category;
        } else if (std::find(shown.begin(), shown.end(), current_category_) == shown.end()) {
            // `front` may be used without a check because "raw" is in the list in any case.
            current_category_ = shown.front();
        }
        const auto [width, height] = dialog_size(page_ ? page_->width() : 0, page_ ? page_->height() : 0);
        dialog_width_ = width;
        dialog_height_ = height;
        try {
            build_category_list(shown);
            build_content();
        } catch (const std::exception& e) {
            settings_log()->error("[SettingsPanel] Error building settings content: {}", e.what());
            if (show_error_) show_error_(qstr(text_of("settings_panel.messages.build_failed", std::nullopt, {{"error", e.what()}})));
            return;
        }
        ever_built_ = true;
        open_ = true;
        // Closing leaves the panel on the page, so a second opening must not append it again.
        if (page_ && !page_->contains(this)) page_->append(this);
        Q_EMIT openChanged();
        Q_EMIT contentChanged();
        if (page_) page_->update();
    } catch (const std::exception& e) {
        if (show_error_) show_error_(qstr(text_of("settings_panel.messages.open_failed", std::nullopt, {{"error", e.what()}})));
    }
}

// Marks the current category in the list, so it has to run after `current_category_` is settled.
void SettingsPanel::build_category_list(const std::vector<std::string>& shown) {
    QVariantList list;
    for (const auto& key : shown) {
        list.push_back(QVariantMap{{QStringLiteral("key"), qstr(key)},
                                   {QStringLiteral("label"), qstr(text_of("settings_panel.categories." + key))},
                                   {QStringLiteral("current"), key == current_category_}});
    }
    categories_view_ = list;
}

void SettingsPanel::build_content() {
    content_title_ = qstr(text_of("settings_panel.categories." + current_category_));
    error_text_.clear();
    settings_log()->info("[SettingsPanel] Building content for category: {}", current_category_);
    if (current_category_ == "general") {
        // The sections stand in a table so that a failure is logged with the section's name. It is
        // then thrown on: `show` or `_refresh_content` decides what the user sees.
        const std::pair<const char*, void (SettingsPanel::*)()> sections[] = {
            {"appearance", &SettingsPanel::_build_appearance_section},
            {"API keys", &SettingsPanel::_build_api_keys_section},
            {"cache", &SettingsPanel::_build_cache_section},
        };
        for (const auto& [name, build] : sections) {
            try {
                (this->*build)();
            } catch (const std::exception& e) {
                settings_log()->error("[SettingsPanel] Error building {} section: {}", name, e.what());
                throw;
            }
        }
        // `page_kind_` is set after the sections are built; if one throws, the old kind stands
        // until the caller handles the error.
        _build_user_info_section();
        update_section_->_build_update_section();
        page_kind_ = QStringLiteral("general");
    } else if (current_category_ == "raw") {
        _build_raw_section();
        page_kind_ = QStringLiteral("raw");
    } else if (current_category_ == "llm") {
        _build_llm_profile_settings();
        page_kind_ = QStringLiteral("llm");
    } else if (current_category_ == "im") {
        _build_im_section();
        page_kind_ = QStringLiteral("im");
    } else {
        _build_generic_section(current_category_);
        // `entries_view_` was filled just above, so a category without rows shows the empty page.
        page_kind_ = entries_view_.isEmpty() ? QStringLiteral("empty") : QStringLiteral("entries");
    }
}

// Rebuilds the open dialog from the configuration, read from the file first when `reload_config`
// is set. With the dialog closed it stops after renewing `settings_data_`, the copy that
// `_set_config_value` compares against.
void SettingsPanel::_refresh_content(bool reload_config) {
    try {
        if (reload_config) config().load();
        settings_data_ = config().to_json_dict();
        if (!open_) return;
        const auto shown = _get_categories();
        build_category_list(shown);
        build_content();
        Q_EMIT contentChanged();
    } catch (const std::exception& e) {
        settings_log()->error("Failed to build settings UI: {}", e.what());
        // Once a page has been built, the dialog has a place to show the error in. Before that,
        // the message callback is the one way to tell the user.
        if (ever_built_) {
            page_kind_ = QStringLiteral("error");
            error_text_ = QString::fromUtf8(e.what());
            Q_EMIT contentChanged();
        } else if (show_error_) {
            show_error_(qstr(text_of("settings_panel.messages.refresh_failed", std::nullopt, {{"error", e.what()}})));
        }
    }
    if (page_) page_->update();
}

void SettingsPanel::_on_category_click(const QString& category) {
    // Set before the refresh, which builds both the list's mark and the page from it.
    current_category_ = sstr(category);
    _refresh_content();
}

void SettingsPanel::_close_dialog() {
    // Closing twice is harmless: the second call finds `open_` false and emits nothing.
    if (!open_) return;
    open_ = false;
    // The dialog is done with: its update card stops following the manager.
    update_section_->remove_listener();
    // An open question about clearing a cache goes with the dialog, so it does not wait at the
    // next opening.
    confirm_name_.clear();
    Q_EMIT confirmChanged();
    Q_EMIT openChanged();
    if (page_) page_->update();
}

void SettingsPanel::_on_dialog_dismiss() { _close_dialog(); }

void SettingsPanel::on_language_changed(const std::string&) {
    // A closed dialog needs nothing here, because `show` builds its texts anew in the language
    // then in force.
    if (open_) _refresh_content();
}

void SettingsPanel::set_wechat_session_expired(bool expired) {
    settings_log()->info("[SettingsPanel] Setting wechat session expired: {}", expired ? "True" : "False");
    // The flag is stored even while the dialog is closed, and outlasts a closing.
    wechat_session_expired_ = expired;
    if (open_) _refresh_content();
}


QString SettingsPanel::currentCategory() const { return qstr(current_category_); }

// ---- the write path ---------------------------------------------------------------------------------

void SettingsPanel::save_failed(const std::string& error) {
    if (show_error_) show_error_(qstr(text_of("settings_panel.messages.save_failed", std::nullopt, {{"error", error}})));
}

// Saves one value, then shows the message, runs the save callback and rebuilds the page, in that
// order. An exception ends in `save_failed` and the answer false, so callers need no handler of
// their own.
bool SettingsPanel::_set_config_value(const std::string& key_path, const ordered_json& value, bool refresh) {
    try {
        // A value saved unchanged (a field left with Tab) shows as it was: the page is not made again,
        // which would take the keyboard from the control it went to.
        const bool unchanged = _get_nested_value(settings_data_, key_path) == value;
        // set() with its save leaves memory as the file is when anything fails.
        config().set(key_path, value, /*save=*/true);
        // Must come after the comparison above. Renewed earlier, the copy would hold the new value
        // and each save would look unchanged.
        settings_data_ = config().to_json_dict();
        if (unchanged) refresh = false;
        if (show_snackbar_) {
            show_snackbar_(qstr(text_of("settings_panel.messages.saved", std::nullopt, {{"key_path", key_path}})),
                           QStringLiteral("info"), 3000);
        }
        if (on_save_callback_) on_save_callback_();
        if (refresh) _refresh_content();
        return true;
    } catch (const std::exception& e) {
        save_failed(e.what());
        return false;
    }
}

// ---- general page ---------------------------------------------------------------------------------------

void SettingsPanel::_build_user_info_section() {
    QVariantMap account;
    std::string name;
    ordered_json info = ordered_json::object();
    bool signed_in = false;
    if (auth_service_ && auth_service_->is_logged_in()) {
        info = auth_service_->user_info();
        name = AuthService::display_name_of(info);
        // A session without a name to display counts as signed out on this page.
        signed_in = !name.empty();
    }
    // The account's second line is the email, else the phone, else the name again. An empty text
    // is passed over like a missing one.
    std::string second = name;
    for (const char* key : {"email", "phone"}) {
        const auto it = info.find(key);
        if (it != info.end() && it->is_string() && !it->get<std::string>().empty()) {
            second = it->get<std::string>();
            break;
        }
    }
    account[QStringLiteral("signedIn")] = signed_in;
    account[QStringLiteral("name")] = qstr(name);
    account[QStringLiteral("second")] = qstr(second);
    account_ = account;
}

void SettingsPanel::_build_appearance_section() {
    const auto app = config().app();
    // The offered choices, and the stored value after them when it is not one of them (a theme or a
    // language written into the file by hand): the box shows what is stored, named by its translation
    // or as it is written, and offers the choices to move away from it.
    auto choices = [this](const char* group, std::initializer_list<const char*> values, const std::string& stored) {
        QVariantList out;
        // With "light" stored and only "system" offered, the box lists "system" and then "light".
        // Without the added entry the stored value would have no row to be selected.
        bool offered = false;
        for (const char* v : values) {
            offered = offered || stored == v;
            out.push_back(QVariantMap{{QStringLiteral("value"), QString::fromUtf8(v)},
                                      {QStringLiteral("label"), qstr(text_of(std::string(group) + v))}});
        }
        if (!offered) {
            out.push_back(QVariantMap{{QStringLiteral("value"), qstr(stored)},
                                      {QStringLiteral("label"), qstr(text_of(std::string(group) + stored, stored))}});
        }
        return out;
    };
    // A blank language leaves the window in the session's language: the box names the one in force.
    std::string language = utils::trimmed(app.language);
    if (language.empty()) language = env_.i18n ? env_.i18n->get_current_config_lang() : I18n::instance().get_current_config_lang();
    // A blank theme is shown as "system"; nothing is written to the configuration by this.
    const std::string theme = utils::trim(app.theme).empty() ? std::string("system") : app.theme;
    QVariantMap a;
    a[QStringLiteral("language")] = qstr(language);
    a[QStringLiteral("languages")] = choices("settings_panel.languages.", {"zh-CN", "en-US"}, language);
    a[QStringLiteral("theme")] = qstr(theme);
    a[QStringLiteral("themes")] = choices("settings_panel.themes.", {"system"}, theme);
    appearance_ = a;
}

void SettingsPanel::_build_api_keys_section() {
    const ordered_json env = config().get_env();
    std::string key;
    // A missing key or one that is no string leaves the box empty.
    if (const auto it = env.find("TAVILY_API_KEY"); it != env.end() && it->is_string()) key = it->get<std::string>();
    tavily_key_ = qstr(key);
}

fs::path SettingsPanel::cache_folder(const QString& name) const {
    const auto paths = config().paths();
    // Any name but "Skills" means the workspace. A folder that is not configured comes back as an
    // empty path, which `confirmClearCache` reports as not found.
    const auto& folder = name == QStringLiteral("Skills") ? paths.skills_dir : paths.workspace_dir;
    return folder.value_or(fs::path());
}

void SettingsPanel::_build_cache_section() {
    QVariantList blocks;
    for (const auto& [name, label] : {std::pair{"Skills", "settings_panel.skills_directory"},
                                      std::pair{"Workspace", "settings_panel.workspace_directory"}}) {
        const fs::path folder = cache_folder(QString::fromUtf8(name));
        blocks.push_back(QVariantMap{{QStringLiteral("name"), QString::fromUtf8(name)},
                                     {QStringLiteral("label"), qstr(text_of(label))},
                                     {QStringLiteral("path"), qstr(folder.string())},
                                     {QStringLiteral("size"), QStringLiteral("…")}});
    }
    // The blocks must be in place before the sizes are asked for, since the walk takes its folders
    // from them. The dots stand until the sizes arrive.
    cache_blocks_ = blocks;
    compute_cache_sizes();
}

// With an executor the work is posted to it and must not touch the panel directly. Without one it
// runs before this call returns, though the results its callers queue still wait for the event
// loop.
void SettingsPanel::run_background(std::function<void()> work) {
    if (env_.background) {
        boost::asio::post(*env_.background, std::move(work));
    } else {
        work();
    }
}

void SettingsPanel::compute_cache_sizes() {
    std::vector<fs::path> folders;
    for (const auto& block : cache_blocks_) folders.emplace_back(sstr(block.toMap()[QStringLiteral("path")].toString()));
    // Each walk takes the next number, so an answer can be matched against the latest request. If
    // walk 4 starts while walk 3 runs, the answer of 3 finds 4 in the panel and is dropped.
    const std::uint64_t generation = ++cache_generation_;
    ++pending_background_;
    // The panel may be destroyed while the folders are walked. The worker just passes the pointer
    // on, and it is tested in the queued call; for the same reason the call is queued on the
    // application object, not on the panel.
    QPointer<SettingsPanel> self(this);
    run_background([self, folders, generation]() {
        std::vector<std::string> sizes;
        for (const auto& f : folders) sizes.push_back(_get_dir_size(f));
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, sizes, generation]() {
                if (!self) return;
                // Counted down before the number is compared, since an outdated answer ends its
                // job too.
                --self->pending_background_;
                // A newer walk's answer wins over an older one.
                if (generation != self->cache_generation_) return;
                // Both lengths bound the loop, as the sizes are matched to the blocks by position.
                for (int i = 0; i < self->cache_blocks_.size() && i < static_cast<int>(sizes.size()); ++i) {
                    auto block = self->cache_blocks_[i].toMap();
                    block[QStringLiteral("size")] = qstr(sizes[static_cast<std::size_t>(i)]);
                    self->cache_blocks_[i] = block;
                }
                Q_EMIT self->cacheChanged();
                if (self->page_) self->page_->update();
            },
            Qt::QueuedConnection);
    });
}

void SettingsPanel::_show_delete_confirm_dialog(const QString& name) {
    // The name is both the subject of the question and the sign that it is open; an empty name
    // means no question.
    confirm_name_ = name;
    confirm_text_ = qstr(text_of("settings_panel.confirm_clear_cache_message", std::nullopt,
                            {{"name", sstr(name)}, {"path", cache_folder(name).string()}}));
    Q_EMIT confirmChanged();
}

void SettingsPanel::cancelClearCache() {
    confirm_name_.clear();
    Q_EMIT confirmChanged();
}

void SettingsPanel::confirmClearCache() {
    // Copied first, because `cancelClearCache` empties the member. Closing the question before the
    // work starts also makes a second confirmation find no name and do nothing.
    const QString name = confirm_name_;
    cancelClearCache();
    if (name.isEmpty()) return;
    const std::string n = sstr(name);
    fs::path folder;
    try {
        folder = cache_folder(name);
    } catch (const std::exception& e) {
        settings_log()->error("Error clearing {} cache: {}", n, e.what());
        if (show_error_) show_error_(qstr(text_of("settings_panel.cache_clear_failed", std::nullopt, {{"name", n}, {"error", e.what()}})));
        return;
    }
    // Read here and handed over by value, so the worker needs nothing from the panel.
    const fs::path home = utils::PathManager::get_home_dir();
    ++pending_background_;
    QPointer<SettingsPanel> self(this);
    run_background([self, folder, home, n]() {
        std::optional<std::string> error;
        bool missing = false;
        try {
            std::error_code ec;
            // `symlink_status` does not follow links, so a link whose target is gone counts as
            // present and is cleared, not reported as missing.
            if (folder.empty() || !fs::exists(fs::symlink_status(folder, ec))) {
                missing = true;
            } else {
                clear_folder(folder, home);
            }
        } catch (const std::exception& e) {
            // Kept as text and handled in the queued call, because the message callbacks and
            // translations belong to the panel, which the worker must not use.
            error = e.what();
        }
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, n, missing, error]() {
                if (!self) return;
                --self->pending_background_;
                if (missing) {
                    if (self->show_error_) self->show_error_(qstr(self->text_of("settings_panel.cache_not_found", std::nullopt, {{"name", n}})));
                } else if (error) {
                    settings_log()->error("Error clearing {} cache: {}", n, *error);
                    if (self->show_error_) {
                        self->show_error_(qstr(self->text_of("settings_panel.cache_clear_failed", std::nullopt,
                                                        {{"name", n}, {"error", *error}})));
                    }
                } else {
                    if (self->show_snackbar_) {
                        self->show_snackbar_(qstr(self->text_of("settings_panel.cache_cleared", std::nullopt, {{"name", n}})),
                                             QStringLiteral("info"), 3000);
                    }
                    // Measures both folders again, as the sizes shown date from before the
                    // clearing.
                    self->compute_cache_sizes();
                }
            },
            Qt::QueuedConnection);
    });
}

void SettingsPanel::_on_language_change(const QString& value) {
    if (value.isEmpty()) return;
    try {
        I18n& i18n = env_.i18n ? *env_.i18n : I18n::instance();
        const std::string code = sstr(value);
        if (i18n.set_language(code)) {
            // Looked up after the switch, so the label and the message are in the new language. A
            // code without a translation is shown as it is.
            const std::string label = text_of("settings_panel.languages." + code, code);
            if (show_snackbar_) {
                show_snackbar_(qstr(text_of("settings_panel.messages.language_changed", std::nullopt, {{"lang", label}})),
                               QStringLiteral("info"), 3000);
            }
            _refresh_content();
        } else if (show_error_) {
            show_error_(qstr(text_of("settings_panel.messages.language_change_failed", std::nullopt, {{"lang", code}})));
        }
    } catch (const std::exception& e) {
        save_failed(e.what());
    }
}

void SettingsPanel::_on_theme_change(const QString& value) {
    const std::string theme = sstr(value);
    try {
        // Set without saving and then saved in a step of its own, so that a failed save can be
        // undone in memory before the error is reported.
        config().set("app.theme", theme, /*save=*/false);
        try {
            config().save();
        } catch (...) {
            // Back to what the file holds, so memory and disk agree after a refused save.
            try {
                config().load();
            } catch (const std::exception& e) {
                settings_log()->error("[SettingsPanel] Reloading the configuration failed: {}", e.what());
            }
            // Thrown on to the outer handler, which shows the failure; the theme of the page is
            // then not changed.
            throw;
        }
        // Other names are stored but not applied, since the page is given these three modes alone.
        if (page_ && (theme == "system" || theme == "light" || theme == "dark")) page_->set_theme_mode(value);
        if (page_) page_->update();
        if (show_snackbar_) {
            const std::string label = text_of("settings_panel.themes." + theme, theme);
            show_snackbar_(qstr(text_of("settings_panel.messages.theme_changed", std::nullopt, {{"theme", label}})),
                           QStringLiteral("info"), 3000);
        }
    } catch (const std::exception& e) {
        save_failed(e.what());
    }
}

// Stored under "env.", the part of the configuration `_build_api_keys_section` reads the key back
// from.
void SettingsPanel::saveTavilyKey(const QString& text) { _set_config_value("env.TAVILY_API_KEY", sstr(text)); }

void SettingsPanel::loginClick() {
    if (on_login_click_) on_login_click_();
}

void SettingsPanel::logoutClick() {
    if (on_logout_click_) on_logout_click_();
}

// ---- generic section -------------------------------------------------------------------------------------

void SettingsPanel::_build_generic_section(const std::string& category) {
    const I18n* i18n = env_.i18n;
    QVariantList rows;
    for (const auto& entry : category_entries(category)) {
        const auto [title, description] = _get_settings_title(entry.key_path, i18n);
        rows.push_back(QVariantMap{
            {QStringLiteral("key"), qstr(entry.key_path)},
            {QStringLiteral("title"), qstr(title)},
            {QStringLiteral("description"), qstr(description)},
            {QStringLiteral("type"), qstr(entry.field_type)},
            {QStringLiteral("value"), entry.value.is_boolean() ? QVariant(entry.value.get<bool>()) : QVariant(value_text(entry.value))},
            {QStringLiteral("masked"), is_masked_setting(entry.key_path)},
        });
    }
    entries_view_ = rows;
}

void SettingsPanel::saveEntry(const QString& key_path, const QVariant& value) {
    const std::string key = sstr(key_path);
    // A key that is not among the entries is saved as text.
    std::string type = "str";
    for (const auto& [category, list] : category_entries_) {
        for (const auto& e : list) {
            if (e.key_path == key) type = e.field_type;
        }
    }
    ordered_json converted;
    const std::string text = sstr(value.toString());
    try {
        if (type == "bool") {
            converted = value.toBool();
        } else if (type == "int") {
            std::size_t used = 0;
            const long long n = std::stoll(text, &used);
            // `stoll` stops at the first character it cannot use: "12abc" reads 12 with two
            // characters used of five. The comparison refuses such text, and "1.5" for a whole
            // number with it.
            if (used != text.size()) return;
            converted = n;
        } else if (type == "float") {
            std::size_t used = 0;
            const double d = std::stod(text, &used);
            if (used != text.size()) return;
            converted = d;
        } else {
            converted = text;
        }
    } catch (const std::exception&) {
        // Numbers out of range land here as well as text without a number.
        return;  // text that does not parse as the row's number is ignored
    }
    _set_config_value(key, converted);
}

// ---- raw editor ------------------------------------------------------------------------------------------

void SettingsPanel::_build_raw_section() {
    const fs::path path = config().user_config_path();
    raw_path_line_ = qstr(text_of("settings_panel.raw.path", std::nullopt, {{"path", path.string()}}));
    std::string error;
    // If the file cannot be read, the reason appears in the editor in place of the text.
    const auto text = utils::read_regular_file(path, &error);
    raw_text_ = text ? qstr(*text) : qstr(text_of("settings_panel.raw.read_failed", std::nullopt, {{"error", error}}));
    raw_status_.clear();
    raw_status_color_ = kStatusGrey;
    Q_EMIT rawChanged();
}

int SettingsPanel::rawEditorHeight() const {
    const int height = dialog_height_ > 0 ? dialog_height_ : 500;
    // Leaves room for the rest of the dialog but keeps at least 200: a height of 600 gives 459,
    // and one of 300 gives 200. Before the first opening 500 is assumed, giving 359.
    return std::max(200, height - 141);
}

void SettingsPanel::setRawText(const QString& text) {
    // An editor that writes back the text it has just received stops here; otherwise signal and
    // setter could call each other in turn.
    if (text == raw_text_) return;
    raw_text_ = text;
    Q_EMIT rawChanged();
}

void SettingsPanel::saveRaw() {
    std::string parse_error;
    const auto parsed = utils::json_parse(sstr(raw_text_), &parse_error);
    // Text that is not valid JSON is refused before the configuration is touched, and stays in the
    // editor to be corrected.
    if (!parsed) {
        raw_status_ = qstr(text_of("settings_panel.raw.json_error", std::nullopt, {{"error", parse_error}}));
        raw_status_color_ = kStatusRed;
        Q_EMIT rawChanged();
        return;
    }
    try {
        // The schema and the records are checked before anything is written.
        config().replace_user_config(*parsed);
        // Read back before the callback runs, so that its receivers find the new settings in
        // memory.
        config().load();
        raw_status_ = qstr(text_of("settings_panel.raw.saved"));
        raw_status_color_ = kStatusGreen;
        Q_EMIT rawChanged();
        if (on_save_callback_) on_save_callback_();
    } catch (const std::exception& e) {
        raw_status_ = qstr(text_of("settings_panel.raw.save_failed", std::nullopt, {{"error", e.what()}}));
        raw_status_color_ = kStatusRed;
        Q_EMIT rawChanged();
    }
}

void SettingsPanel::resetRaw() {
    std::string error;
    const auto text = utils::read_regular_file(config().user_config_path(), &error);
    // On a failure the edited text is kept and just the status changes, so nothing typed is lost
    // to an unreadable file.
    if (!text) {
        raw_status_ = qstr(text_of("settings_panel.raw.reset_failed", std::nullopt, {{"error", error}}));
        raw_status_color_ = kStatusRed;
    } else {
        raw_text_ = qstr(*text);
        raw_status_ = qstr(text_of("settings_panel.raw.reset_done"));
        raw_status_color_ = kStatusGrey;
    }
    Q_EMIT rawChanged();
}

// ---- model profiles ----------------------------------------------------------------------------------

namespace {

// The scalar fields of a profile, in the order the page shows them.
constexpr const char* kProfileFields[] = {"model",          "api_key",    "base_url",    "provider_prefix",
                                          "context_window", "max_tokens", "temperature", "timeout"};

// A fixed ASCII set, so the result does not depend on the locale as `isspace` does.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string strip_blanks(const std::string& text) {
    std::size_t b = 0;
    std::size_t e = text.size();
    while (b < e && is_blank(text[b])) ++b;
    while (e > b && is_blank(text[e - 1])) --e;
    // Text made of blanks alone leaves both ends equal and gives an empty string, which the number
    // parsers refuse.
    return text.substr(b, e - b);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Removes the "_" that stand between two digits; nullopt when one stands anywhere else.
std::optional<std::string> drop_digit_separators(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '_') {
            out += text[i];
            continue;
        }
        // "128_000" passes and becomes "128000", while "_1", "1_" and "1__0" are refused: both
        // neighbours must be digits, and the text's ends have one neighbour at most.
        if (i == 0 || i + 1 >= text.size() || !is_digit(text[i - 1]) || !is_digit(text[i + 1])) return std::nullopt;
    }
    return out;
}

bool is_name_char(char32_t c) {
    if (c == U'_' || c == U'-') return true;
    if (c > 0x10FFFF) return false;
    // Letters of any script pass, but a dot does not. That keeps "llm.profiles." plus the name a
    // path with one segment for the name.
    return QChar::isLetterOrNumber(c) || QChar::isSpace(c);
}

}  // namespace

// Accepts an optional sign and decimal digits with blanks around them: " +4_096 " gives 4096. An
// empty text, a lone sign, "12.5" and numbers beyond 64 bits give nullopt, so callers can tell a
// refusal from zero.
std::optional<std::int64_t> SettingsPanel::parse_int_text(const std::string& text) {
    const auto cleaned = drop_digit_separators(strip_blanks(text));
    if (!cleaned || cleaned->empty()) return std::nullopt;
    std::size_t i = (cleaned->front() == '+' || cleaned->front() == '-') ? 1 : 0;
    if (i >= cleaned->size()) return std::nullopt;
    for (std::size_t j = i; j < cleaned->size(); ++j) {
        if (!is_digit((*cleaned)[j])) return std::nullopt;
    }
    // `strtoll` sets `errno` on overflow but does not clear it, so an old ERANGE would refuse a
    // good number. 9223372036854775807 passes; one more is clamped by the call and refused below.
    errno = 0;
    char* end = nullptr;
    const long long n = std::strtoll(cleaned->c_str(), &end, 10);
    if (errno == ERANGE || end != cleaned->c_str() + cleaned->size()) return std::nullopt;
    return static_cast<std::int64_t>(n);
}

// Checks the form by hand before converting, because `strtod` alone would also take "inf", "nan"
// and hexadecimal. "-1.5e3" gives -1500, and "5." and ".5" pass.
std::optional<double> SettingsPanel::parse_float_text(const std::string& text) {
    const auto cleaned = drop_digit_separators(strip_blanks(text));
    if (!cleaned || cleaned->empty()) return std::nullopt;
    // [sign] (digits [. [digits]] | . digits) [(e|E) [sign] digits]: no hexadecimal, no words.
    const std::string& t = *cleaned;
    std::size_t i = (t[0] == '+' || t[0] == '-') ? 1 : 0;
    std::size_t mantissa_digits = 0;
    while (i < t.size() && is_digit(t[i])) ++i, ++mantissa_digits;
    if (i < t.size() && t[i] == '.') {
        ++i;
        while (i < t.size() && is_digit(t[i])) ++i, ++mantissa_digits;
    }
    // Digits before and after the point count together, so a lone "." or "e5" is refused here.
    if (mantissa_digits == 0) return std::nullopt;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        std::size_t exponent_digits = 0;
        while (i < t.size() && is_digit(t[i])) ++i, ++exponent_digits;
        if (exponent_digits == 0) return std::nullopt;
    }
    if (i != t.size()) return std::nullopt;
    // `strtod` reads the decimal point by the C library's locale. `GuardedApplication` keeps that
    // at "C"; under a locale with a decimal comma "1.5" would be read as 1.
    const double d = std::strtod(t.c_str(), nullptr);
    if (!std::isfinite(d)) return std::nullopt;  // a JSON file holds no infinities
    return d;
}

QString SettingsPanel::filter_profile_name(const QString& text) {
    QString out;
    // Goes by whole code points, so a letter that takes two UTF-16 units is kept or dropped as
    // one.
    for (const char32_t c : text.toUcs4()) {
        if (is_name_char(c)) out += QString::fromUcs4(&c, 1);
    }
    return out;
}

// Judges a complete name by the rule `filter_profile_name` applies to each character, and refuses
// an empty one. `validate_profile_form` relies on this even if the input was filtered.
bool SettingsPanel::is_valid_profile_name(const QString& text) {
    if (text.isEmpty()) return false;
    for (const char32_t c : text.toUcs4()) {
        if (!is_name_char(c)) return false;
    }
    return true;
}

void SettingsPanel::_build_llm_profile_settings() {
    const ordered_json llm = _get_nested_value(settings_data_, "llm");
    const ordered_json profiles = llm.is_object() && llm.contains("profiles") ? llm["profiles"] : ordered_json::object();
    std::string active;
    if (llm.is_object() && llm.contains("active_profile") && llm["active_profile"].is_string()) {
        active = llm["active_profile"].get<std::string>();
    }
    // Cleared before the checks, so the early return below leaves an empty page with its error,
    // not the rows of the former profile.
    profile_names_.clear();
    profile_entries_.clear();
    entries_view_.clear();
    active_profile_ = qstr(active);
    profile_error_.clear();
    if (profiles.is_object()) {
        // Collected before the active profile is checked: when that one is missing, the user can
        // still choose another from the list.
        for (auto it = profiles.begin(); it != profiles.end(); ++it) profile_names_ << qstr(it.key());
    }
    if (active.empty() || !profiles.is_object() || !profiles.contains(active) || !profiles[active].is_object()) {
        profile_error_ = qstr(text_of("settings_panel.messages.profile_not_found", std::nullopt, {{"name", active}}));
        return;
    }
    const ordered_json& record = profiles[active];
    const I18n* i18n = env_.i18n;
    for (const char* field : kProfileFields) {
        const auto it = record.find(field);
        // A field the record lacks gets no row; one that holds null gets a row with empty text.
        if (it == record.end()) continue;
        const ordered_json& value = *it;
        if (!(value.is_null() || value.is_string() || value.is_number() || value.is_boolean())) continue;
        const std::string key_path = "llm.profiles." + active + "." + field;
        SettingsEntry entry{key_path, value, _get_field_type(value)};
        entries_view_.push_back(QVariantMap{
            {QStringLiteral("key"), qstr(key_path)},
            {QStringLiteral("title"), qstr(_get_settings_title(key_path, i18n).first)},
            {QStringLiteral("type"), qstr(entry.field_type)},
            {QStringLiteral("value"), value.is_boolean() ? QVariant(value.get<bool>()) : QVariant(value_text(value))},
            {QStringLiteral("masked"), is_masked_setting(key_path)},
        });
        // Kept beside the view's rows because `saveProfileField` looks up the field's type here.
        profile_entries_.push_back(std::move(entry));
    }
}

void SettingsPanel::_on_profile_change(const QString& name) {
    // Choosing the profile already active does nothing, so a selection set by the view itself
    // causes no save.
    if (name.isEmpty() || name == active_profile_) return;
    _set_config_value("llm.active_profile", sstr(name));
    // Needed after a failed save too: the page is built again from the configuration, and the box
    // returns to the profile still in force.
    _refresh_content();
}

// Converts by the type of the stored value, as `saveEntry` does, but tells the user about text
// that is no number and takes the forms of the two parsers. "4_096" in a field holding an integer
// is saved as 4096; "abc" shows a message and leaves the configuration alone.
void SettingsPanel::saveProfileField(const QString& key_path, const QVariant& value) {
    const std::string key = sstr(key_path);
    std::string type = "str";
    for (const auto& e : profile_entries_) {
        if (e.key_path == key) type = e.field_type;
    }
    ordered_json converted;
    const std::string text = sstr(value.toString());
    if (type == "bool") {
        converted = value.toBool();
    } else if (type == "int") {
        const auto n = parse_int_text(text);
        if (!n) {
            if (show_error_) show_error_(qstr(text_of("settings_panel.messages.invalid_integer", std::nullopt, {{"key", key}, {"text", text}})));
            return;
        }
        converted = *n;
    } else if (type == "float") {
        const auto d = parse_float_text(text);
        if (!d) {
            if (show_error_) show_error_(qstr(text_of("settings_panel.messages.invalid_number", std::nullopt, {{"key", key}, {"text", text}})));
            return;
        }
        converted = *d;
    } else {
        converted = text;
    }
    _set_config_value(key, converted);
}

void SettingsPanel::_show_add_profile_dialog() {
    add_profile_open_ = true;
    add_profile_error_.clear();
    // The form can be opened while the settings dialog has not been shown, so the panel may have
    // to be put on the page here.
    if (page_ && !page_->contains(this)) page_->append(this);
    Q_EMIT addProfileChanged();
    if (page_) page_->update();
}

void SettingsPanel::hideAddProfileError() {
    // With no error showing there is nothing to signal, which keeps this cheap to call on each
    // edit.
    if (add_profile_error_.isEmpty()) return;
    add_profile_error_.clear();
    Q_EMIT addProfileChanged();
}

void SettingsPanel::cancelAddProfile() {
    if (!add_profile_open_) return;
    add_profile_open_ = false;
    add_profile_error_.clear();
    Q_EMIT addProfileChanged();
    if (page_) page_->update();
}

// Answers the first problem found, or an empty text for a valid form. The fields are judged
// trimmed, just as `add_profile` stores them.
std::string SettingsPanel::validate_profile_form(const ProfileForm& form) const {
    const QString name = form.name.trimmed();
    if (name.isEmpty()) return text_of("settings_panel.validation.name_required");
    // Asks the configuration itself and not `settings_data_`, which may be old or empty when the
    // form was opened without the settings dialog.
    const ordered_json profiles = _get_nested_value(config().to_json_dict(), "llm.profiles");
    if (profiles.is_object() && profiles.contains(sstr(name))) {
        return text_of("settings_panel.validation.service_name_exists");
    }
    if (!is_valid_profile_name(name)) return text_of("settings_panel.validation.name_invalid");
    if (form.provider.trimmed().isEmpty()) return text_of("settings_panel.validation.provider_required");
    if (form.model.trimmed().isEmpty()) return text_of("settings_panel.validation.model_required");
    if (form.api_key.trimmed().isEmpty()) return text_of("settings_panel.validation.api_key_required");
    const QString base_url = form.base_url.trimmed();
    if (base_url.isEmpty()) return text_of("settings_panel.validation.base_url_required");
    if (!base_url.startsWith(QStringLiteral("http://")) && !base_url.startsWith(QStringLiteral("https://"))) {
        return text_of("settings_panel.validation.base_url_invalid");
    }
    return {};
}

bool SettingsPanel::add_profile(const ProfileForm& form) {
    const std::string problem = validate_profile_form(form);
    // The problem is shown in the form, which stays open with `add_profile_error_` set.
    if (!problem.empty()) {
        add_profile_error_ = qstr(problem);
        Q_EMIT addProfileChanged();
        return false;
    }
    const std::string name = sstr(form.name.trimmed());
    ordered_json record = ordered_json::object();
    record["model"] = sstr(form.model.trimmed());
    record["api_key"] = sstr(form.api_key.trimmed());
    record["base_url"] = sstr(form.base_url.trimmed());
    record["provider_prefix"] = sstr(form.provider.trimmed());
    record["extra_headers"] = ordered_json::object();
    record["extra_body"] = ordered_json::object();
    record["context_window"] = 128000;
    // An empty or unreadable limit falls back to 8192, and the temperature below to 0.5, without a
    // message.
    record["max_tokens"] = parse_int_text(sstr(form.max_tokens)).value_or(8192);
    record["temperature"] = parse_float_text(sstr(form.temperature)).value_or(0.5);
    record["timeout"] = 120;
    try {
        try {
            // The profile and its choice as the active one are set in memory and written by one
            // save, so the file does not get one without the other.
            config().set("llm.profiles." + name, record, /*save=*/false);
            config().set("llm.active_profile", name, /*save=*/false);
            config().save();
        } catch (...) {
            // Back to what the file holds: a retry starts clean and nobody reads the unsaved profile.
            try {
                config().load();
            } catch (const std::exception& e) {
                settings_log()->error("[SettingsPanel] Reloading the configuration failed: {}", e.what());
            }
            throw;
        }
        // The page is rebuilt before the form closes, so the new profile is already listed and
        // active when the form disappears.
        _refresh_content();
        add_profile_open_ = false;
        add_profile_error_.clear();
        Q_EMIT addProfileChanged();
        if (page_) page_->update();
        if (show_snackbar_) {
            show_snackbar_(qstr(text_of("settings_panel.service_added", std::nullopt, {{"name", name}})),
                           QStringLiteral("info"), 3000);
        }
    } catch (const std::exception& e) {
        std::cout << "Error adding profile: " << e.what() << std::endl;
        if (show_error_) show_error_(qstr(text_of("settings_panel.add_failed", std::nullopt, {{"error", e.what()}})));
        // The form is still open at this point after a failed save, so the user can try again.
        return false;
    }
    // Has its own handler because the profile is already saved: a failing callback is written to
    // the output, and the answer stays true.
    try {
        if (on_save_callback_) on_save_callback_();
    } catch (const std::exception& e) {
        std::cout << "Error in the callback after adding a profile: " << e.what() << std::endl;
    }
    return true;
}

void SettingsPanel::submitAddProfile(const QString& name, const QString& provider, const QString& model,
                                     const QString& api_key, const QString& base_url, const QString& max_tokens,
                                     const QString& temperature) {
    // The result is not needed here, as problems reach the user through the form's error or the
    // message callback. The values are passed by position, so their order must stay that of
    // `ProfileForm`.
    add_profile(ProfileForm{name, provider, model, api_key, base_url, max_tokens, temperature});
}

}  // namespace tovalin::gui

#pragma once
// The settings dialog: the configuration in categories (a list on the left, the chosen category's page
// on the right), every change written at once through the configuration object, the window told after
// each save. This object holds the frame, the general page (account, appearance, API keys, cache
// folders) and the raw editor; SettingsDialogView.qml shows its state.
//
// Folder-size walks and folder deletions run on the background executor when one is given (the
// window's agent loop) and arrive by queued calls; without one they run in place.

#include <chrono>
#include <filesystem>
#include <cstdint>
#include <memory>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "gui/modules/dialog_page.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "gui/i18n/i18n.h"

namespace tovalin::config {
class ConfigManager;
}

namespace tovalin::gui {

class AuthService;
class AutoUpdateManager;
class SettingsUpdateSection;
class BlockingWorker;
class GatewayManager;

// One configuration value shown by a category: its dotted path, the value and its field type.
struct SettingsEntry {
    std::string key_path;
    nlohmann::ordered_json value;
    std::string field_type;  // "bool", "int", "float" or "str"
};

// Opens the WeChat QR login (is_relogin chooses its title); the dialog calls one of the two back on the
// GUI thread.
using ShowWechatLogin = std::function<void(bool is_relogin, std::function<void(const std::string& token)> on_success,
                                           std::function<void(const std::string& error)> on_failed)>;

// What the settings dialog works on; the process's configuration and translator when left empty.
struct SettingsEnvironment {
    config::ConfigManager* config = nullptr;
    I18n* i18n = nullptr;
    std::optional<boost::asio::any_io_executor> background{};
    // The IM page: the QR login (none: the WeChat login dialog over the page, its task on `background`)
    // and the pause between the two halves of the WeChat channel restart after a login.
    ShowWechatLogin show_wechat_login{};
    std::chrono::milliseconds wechat_restart_pause{500};
};

class SettingsPanel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the window")
    Q_PROPERTY(bool open READ open NOTIFY openChanged)
    Q_PROPERTY(int dialogWidth READ dialogWidth NOTIFY openChanged)
    Q_PROPERTY(int dialogHeight READ dialogHeight NOTIFY openChanged)
    Q_PROPERTY(QVariantList categories READ categories NOTIFY contentChanged)
    Q_PROPERTY(QString currentCategory READ currentCategory NOTIFY contentChanged)
    Q_PROPERTY(QString contentTitle READ contentTitle NOTIFY contentChanged)
    // "general", "entries" (a generic section), "raw", "empty" or "error".
    Q_PROPERTY(QString pageKind READ pageKind NOTIFY contentChanged)
    Q_PROPERTY(QString errorText READ errorText NOTIFY contentChanged)
    Q_PROPERTY(QVariantMap account READ account NOTIFY contentChanged)
    Q_PROPERTY(QVariantMap appearance READ appearance NOTIFY contentChanged)
    Q_PROPERTY(QString tavilyKey READ tavilyKey NOTIFY contentChanged)
    Q_PROPERTY(QVariantList cacheBlocks READ cacheBlocks NOTIFY cacheChanged)
    Q_PROPERTY(QVariantList entries READ entries NOTIFY contentChanged)
    Q_PROPERTY(QString rawPathLine READ rawPathLine NOTIFY rawChanged)
    Q_PROPERTY(QString rawText READ rawText WRITE setRawText NOTIFY rawChanged)
    Q_PROPERTY(QString rawStatus READ rawStatus NOTIFY rawChanged)
    Q_PROPERTY(QString rawStatusColor READ rawStatusColor NOTIFY rawChanged)
    Q_PROPERTY(int rawEditorHeight READ rawEditorHeight NOTIFY openChanged)
    Q_PROPERTY(bool confirmOpen READ confirmOpen NOTIFY confirmChanged)
    Q_PROPERTY(QString confirmText READ confirmText NOTIFY confirmChanged)
    // The model page ("llm"): the profile names, the active one, and its error line when it is missing.
    Q_PROPERTY(QStringList profileNames READ profileNames NOTIFY contentChanged)
    Q_PROPERTY(QString activeProfile READ activeProfile NOTIFY contentChanged)
    Q_PROPERTY(QString profileError READ profileError NOTIFY contentChanged)
    // The add-profile form.
    Q_PROPERTY(bool addProfileOpen READ addProfileOpen NOTIFY addProfileChanged)
    Q_PROPERTY(QString addProfileError READ addProfileError NOTIFY addProfileChanged)
    // The general page's update card (a SettingsUpdateSection).
    Q_PROPERTY(QObject* updateSection READ updateSection CONSTANT)
    // The IM page ("im"): the gateway card, the four platform cards and the WeChat login row.
    Q_PROPERTY(QVariantMap imPage READ imPage NOTIFY contentChanged)

public:
    using ShowError = std::function<void(const QString& message)>;
    using ShowSnackbar = std::function<void(const QString& message, const QString& type, int duration)>;

    using Environment = SettingsEnvironment;

    static const std::vector<std::pair<std::string, std::string>>& SETTINGS_TITLE_MAP();
    static const std::vector<std::string>& CATEGORY_ORDER();

    // Stores the arguments and registers the language observer; draws nothing.
    explicit SettingsPanel(DialogPage* page = nullptr, ShowError show_error = {}, ShowSnackbar show_snackbar = {},
                           std::function<void()> on_save_callback = {}, AutoUpdateManager* update_manager = nullptr,
                           AuthService* auth_service = nullptr, std::function<void()> on_login_click = {},
                           std::function<void()> on_logout_click = {}, Environment environment = {},
                           QObject* parent = nullptr);
    ~SettingsPanel() override;

    // Builds and opens the dialog on `default_category` when it is shown, else on the current one.
    virtual void show(const std::string& default_category = {});
    virtual void set_wechat_session_expired(bool expired);
    // Opens the add-profile form on the page's overlay list (also on a dialog that is never shown).
    virtual void _show_add_profile_dialog();

    // What the add-profile form holds, as typed.
    struct ProfileForm {
        QString name{};
        QString provider{};
        QString model{};
        QString api_key{};
        QString base_url{};
        QString max_tokens = QStringLiteral("8192");
        QString temperature = QStringLiteral("0.5");
    };
    // The form's checks in order: the first failure's message, or empty when the form is sound.
    std::string validate_profile_form(const ProfileForm& form) const;
    // Checks, writes the profile and makes it active with one save. False when a check or the write
    // failed (the error line or show_error tells which); a failed write reloads the configuration.
    bool add_profile(const ProfileForm& form);

    // Number text read the way the configuration's users type it: surrounding blanks allowed, the whole
    // text must be the number, "_" only between digits. Real numbers that are not finite are refused.
    static std::optional<std::int64_t> parse_int_text(const std::string& text);
    static std::optional<double> parse_float_text(const std::string& text);
    // The name field keeps letters, digits and "_" (in the Unicode sense), white space and "-".
    static QString filter_profile_name(const QString& text);
    static bool is_valid_profile_name(const QString& text);

    void _refresh_content(bool reload_config = false);
    // The one write path: set and save, then toast, call the window back and refresh. False when the
    // save failed (its message is shown).
    bool _set_config_value(const std::string& key_path, const nlohmann::ordered_json& value, bool refresh = true);
    // The shown categories, in order; fills settings_data and the entries of every category.
    std::vector<std::string> _get_categories();
    const std::vector<SettingsEntry>& category_entries(const std::string& category) const;

    static std::string _get_field_type(const nlohmann::ordered_json& value);
    static std::pair<std::string, std::string> _get_settings_title(const std::string& key_path, const I18n* i18n = nullptr);
    static nlohmann::ordered_json _get_nested_value(const nlohmann::ordered_json& data, const std::string& key_path);
    nlohmann::ordered_json _get_config_value(const std::string& key_path) const;
    // "0 B" for a missing folder, else the regular files' total (links neither counted nor followed).
    static std::string _get_dir_size(const std::filesystem::path& path);
    static std::string format_size(double bytes);
    // Deletes `path` with everything in it and creates it again empty, refusing any folder that is not
    // plainly a data folder: an empty or relative path, "/", the home folder or one of its parents.
    // Links inside are removed, never followed. Throws std::runtime_error.
    static void clear_folder(const std::filesystem::path& path, const std::filesystem::path& home);

    // Sizes for the dialog: min(80 % of the width, 900) or 800, min(70 % of the height, 600) or 500.
    static std::pair<int, int> dialog_size(int page_width, int page_height);

    const nlohmann::ordered_json& settings_data() const { return settings_data_; }
    const std::string& current_category() const { return current_category_; }
    bool wechat_session_expired() const { return wechat_session_expired_; }
    int _dialog_height() const { return dialog_height_; }

    Q_INVOKABLE void _on_category_click(const QString& category);
    Q_INVOKABLE void _close_dialog();
    Q_INVOKABLE void _on_dialog_dismiss();
    Q_INVOKABLE void _on_language_change(const QString& value);
    Q_INVOKABLE void _on_theme_change(const QString& value);
    Q_INVOKABLE void saveTavilyKey(const QString& text);
    // A generic row's edit: converted by the entry's field type; text that does not parse is ignored.
    Q_INVOKABLE void saveEntry(const QString& key_path, const QVariant& value);
    Q_INVOKABLE void loginClick();
    Q_INVOKABLE void logoutClick();
    // The cache card: "Skills" or "Workspace".
    Q_INVOKABLE void _show_delete_confirm_dialog(const QString& name);
    Q_INVOKABLE void confirmClearCache();
    Q_INVOKABLE void cancelClearCache();
    Q_INVOKABLE void saveRaw();
    Q_INVOKABLE void resetRaw();
    // The model page: switching the active profile, and a profile field left or submitted.
    Q_INVOKABLE void _on_profile_change(const QString& name);
    Q_INVOKABLE void saveProfileField(const QString& key_path, const QVariant& value);
    // The add form: the name filter, hiding the error line on edits, saving and cancelling.
    Q_INVOKABLE QString filterProfileName(const QString& text) const { return filter_profile_name(text); }
    Q_INVOKABLE void hideAddProfileError();
    Q_INVOKABLE void submitAddProfile(const QString& name, const QString& provider, const QString& model,
                                      const QString& api_key, const QString& base_url, const QString& max_tokens,
                                      const QString& temperature);
    Q_INVOKABLE void cancelAddProfile();

    // ---- the IM page ----
    // A platform switch: saves the flag, then (off the GUI thread) has the running gateway start or
    // stop the channel, then rebuilds the page.
    Q_INVOKABLE void _on_im_enabled_toggle(const QString& config_key, const QString& platform_id, bool value);
    // A platform text field left: saves the typed text, also when unchanged, and rebuilds the page.
    Q_INVOKABLE void saveImField(const QString& key_path, const QString& text);
    Q_INVOKABLE void _on_wechat_login_click();
    Q_INVOKABLE void _refresh_gateway_status();
    Q_INVOKABLE void _refresh_wechat_status();
    Q_INVOKABLE void _simulate_wechat_session_expired();
    std::optional<std::string> _get_gateway_startup_error() const;
    // ("not_logged_in", "未登录"), ("expired", "登录已过期") or ("logged_in", "已登录").
    std::pair<std::string, std::string> _get_wechat_login_status() const;
    // The QR login's two outcomes (on the GUI thread).
    void _on_wechat_login_success(const std::string& token, bool is_relogin);
    void _on_wechat_login_failed(const std::string& error);
    // Checks a bot token with the bot interface's configuration request: (valid, text). The client is
    // closed on every path. `sleep` replaces the client's back-off pause (tests).
    static boost::asio::awaitable<std::pair<bool, std::string>> _verify_wechat_token_async(
        std::string base_url, std::string token,
        std::function<boost::asio::awaitable<void>(double)> sleep = {});
    // The token check's answer for a failed request.
    static std::pair<bool, std::string> _token_check_failure(const std::exception& error);
    // Blocking IM work (channel refreshes) posted and not yet ended.
    int pending_im_work() const;

    bool open() const { return open_; }
    int dialogWidth() const { return dialog_width_; }
    int dialogHeight() const { return dialog_height_; }
    QVariantList categories() const { return categories_view_; }
    QString currentCategory() const;
    QString contentTitle() const { return content_title_; }
    QString pageKind() const { return page_kind_; }
    QString errorText() const { return error_text_; }
    QVariantMap account() const { return account_; }
    QVariantMap appearance() const { return appearance_; }
    QString tavilyKey() const { return tavily_key_; }
    QVariantList cacheBlocks() const { return cache_blocks_; }
    QVariantList entries() const { return entries_view_; }
    QString rawPathLine() const { return raw_path_line_; }
    QString rawText() const { return raw_text_; }
    void setRawText(const QString& text);
    QString rawStatus() const { return raw_status_; }
    QString rawStatusColor() const { return raw_status_color_; }
    int rawEditorHeight() const;
    bool confirmOpen() const { return !confirm_name_.isEmpty(); }
    QString confirmText() const { return confirm_text_; }
    QStringList profileNames() const { return profile_names_; }
    QString activeProfile() const { return active_profile_; }
    QString profileError() const { return profile_error_; }
    bool addProfileOpen() const { return add_profile_open_; }
    QString addProfileError() const { return add_profile_error_; }
    QVariantMap imPage() const { return im_page_; }
    const std::vector<SettingsEntry>& profile_entries() const { return profile_entries_; }

    QObject* updateSection() const;
    SettingsUpdateSection* update_section() const { return update_section_; }

    // Waits for no background work of this dialog (tests): answers how many walks are still running.
    int pending_background() const { return pending_background_; }

Q_SIGNALS:
    void openChanged();
    void contentChanged();
    void cacheChanged();
    void rawChanged();
    void confirmChanged();
    void addProfileChanged();

private:
    config::ConfigManager& config() const;
    std::string text_of(std::string_view key, std::optional<std::string> default_text = std::nullopt,
                   const nlohmann::ordered_json& values = nlohmann::ordered_json::object()) const;
    void build_content();  // the category list, title and page of the current category; throws
    void build_category_list(const std::vector<std::string>& shown);
    void _build_user_info_section();
    void _build_appearance_section();
    void _build_api_keys_section();
    void _build_cache_section();
    void _build_raw_section();
    void _build_generic_section(const std::string& category);
    void _build_llm_profile_settings();
    void _build_im_section();
    std::shared_ptr<GatewayManager> gateway_manager() const;
    BlockingWorker& im_worker();
    void compute_cache_sizes();
    void on_language_changed(const std::string& lang);
    void run_background(std::function<void()> work);
    void save_failed(const std::string& error);
    std::filesystem::path cache_folder(const QString& name) const;

    QPointer<DialogPage> page_;  // the window may go first
    ShowError show_error_;
    ShowSnackbar show_snackbar_;
    std::function<void()> on_save_callback_;
    AutoUpdateManager* update_manager_;
    AuthService* auth_service_;
    std::function<void()> on_login_click_;
    std::function<void()> on_logout_click_;
    Environment env_;

    bool open_ = false;
    bool ever_built_ = false;  // the page area exists
    std::string current_category_ = "general";
    nlohmann::ordered_json settings_data_ = nlohmann::ordered_json::object();
    std::vector<std::pair<std::string, std::vector<SettingsEntry>>> category_entries_;
    bool wechat_session_expired_ = false;
    int dialog_width_ = 0;
    int dialog_height_ = 0;

    QVariantList categories_view_;
    QString content_title_;
    QString page_kind_;
    QString error_text_;
    QVariantMap account_;
    QVariantMap appearance_;
    QString tavily_key_;
    QVariantList cache_blocks_;
    QVariantList entries_view_;
    QString raw_path_line_;
    QString raw_text_;
    QString raw_status_;
    QString raw_status_color_;
    QString confirm_name_;
    QString confirm_text_;
    QStringList profile_names_;
    QString active_profile_;
    QString profile_error_;
    std::vector<SettingsEntry> profile_entries_;
    bool add_profile_open_ = false;
    QString add_profile_error_;
    int pending_background_ = 0;
    QVariantMap im_page_;
    QObject* wechat_login_dialog_ = nullptr;  // the last QR login opened from this page (a child)
    SettingsUpdateSection* update_section_ = nullptr;  // a child
    std::unique_ptr<BlockingWorker> im_worker_;  // last: joined before the rest goes
    std::uint64_t cache_generation_ = 0;
    ObserverRegistration language_observer_;
};

}  // namespace tovalin::gui

#pragma once
// The interface's translator: texts looked up by dotted key ("sidebar.time.today") in one JSON file
// per locale (en_US.json, zh_CN.json), filled with named values, switched at run time and saved as
// the configuration's `app.language`. One process-wide instance serves the window (I18n::instance()
// and the free functions t, tp, set_language ...); tests build their own.
//
// Diagnostics go to the standard output, prefixed "[I18n]". Translation texts are never used as a
// printf format: named values are filled by py_format / py_percent, which only read the text.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovalin::gui {

using ordered_json = nlohmann::ordered_json;

struct LanguageInfo {
    std::string locale;       // "zh_CN"
    std::string config_code;  // "zh-CN"
    std::string name;         // meta.language_name, or the configuration code
};

// The fixed table between configuration codes ("zh-CN") and locale codes ("zh_CN").
std::optional<std::string> locale_for_config_code(std::string_view config_code);
std::optional<std::string> config_code_for_locale(std::string_view locale);

inline constexpr std::string_view kFallbackLocale = "zh_CN";

class I18n {
public:
    using Observer = std::function<void(const std::string& config_code)>;
    using ObserverId = std::size_t;

    // How the translator reaches the configuration. read_language answers `app.language`, or nullopt
    // when the configuration is not loaded; save_language stores and saves it (throws on failure).
    struct ConfigAccess {
        std::function<std::optional<std::string>()> read_language;
        std::function<void(const std::string& config_code)> save_language;
    };
    // g_config: the loaded record's `app.language`, saved with g_config.set("app.language", ...).
    static ConfigAccess global_config();

    // Reads the saved language and every *.json file of `locales_dir` at once.
    I18n(std::filesystem::path locales_dir, ConfigAccess config, std::ostream& out);
    ~I18n();
    I18n(const I18n&) = delete;
    I18n& operator=(const I18n&) = delete;

    // The process-wide translator, made at first use: <resources>/locales, g_config, std::cout.
    static I18n& instance();

    // The text of `key` in the current locale, else in the fallback locale, else `default_text`, else
    // the key itself. A non-empty `values` object fills "{name}" (or "%(name)s" when the text holds
    // "%("); a filling error is printed and the text answered unfilled. A leaf that is not text is
    // answered in its text form, unfilled.
    std::string get(std::string_view key, std::optional<std::string> default_text = std::nullopt,
                    const ordered_json& values = ordered_json::object()) const;
    // `key`.one for a count of exactly 1, else `key`.other (the bare key when neither is found),
    // filled with {count} and the named values.
    std::string get_with_plural(std::string_view key, long long count,
                                const ordered_json& values = ordered_json::object()) const;

    // Switches to a configuration code of the table whose locale has a loaded file; false otherwise
    // (nothing changes, nobody is told). Saves the choice when asked (a failed save keeps the switch)
    // and tells the observers only when the locale actually changed.
    bool set_language(std::string_view config_code, bool save_to_config = true);

    std::string get_current_config_lang() const;
    std::string get_current_locale() const { return current_locale_; }
    std::vector<LanguageInfo> get_available_languages() const;

    // Observers run in registration order, on the thread that switches, over a copy of the list taken
    // before the first call; one that throws is reported and the next still runs. Owners that can go
    // away hold an ObserverRegistration, which removes its observer when it is destroyed.
    ObserverId add_observer(Observer observer);
    void remove_observer(ObserverId id);
    std::size_t observer_count() const { return observers_.size(); }

private:
    const ordered_json* lookup(std::string_view locale, std::string_view key) const;
    std::string fill(std::string_view key, const std::string& text, const ordered_json& values) const;
    void load_translations();
    void notify(const std::string& config_code);

    std::filesystem::path locales_dir_;
    ConfigAccess config_;
    std::ostream& out_;
    std::string current_config_code_;
    std::string current_locale_;
    std::vector<std::pair<std::string, ordered_json>> translations_;  // in loading order
    std::vector<std::pair<ObserverId, Observer>> observers_;
    ObserverId next_id_ = 1;
};

// Removes its observer from the translator when destroyed (a closed dialog leaves no callback behind).
class ObserverRegistration {
public:
    ObserverRegistration() = default;
    ObserverRegistration(I18n& i18n, I18n::Observer observer);
    ~ObserverRegistration();
    ObserverRegistration(ObserverRegistration&& other) noexcept;
    ObserverRegistration& operator=(ObserverRegistration&& other) noexcept;
    ObserverRegistration(const ObserverRegistration&) = delete;
    ObserverRegistration& operator=(const ObserverRegistration&) = delete;
    void reset();

private:
    I18n* i18n_ = nullptr;
    I18n::ObserverId id_ = 0;
};

// The language of the user's session, as a configuration code: "zh-CN" when the messages' locale
// (LC_ALL, else LC_MESSAGES, else LANG; the first that is set and not empty) is Chinese, else
// "en-US". `read_env` answers an environment variable (null when unset).
std::string system_language_code(const std::function<const char*(const char*)>& read_env);
std::string system_language_code();
// Whether the user's configuration file leaves the language to the session: there is none yet (the
// first start), or it names no language (the key missing, not a text, or blank). The start-up's
// template merge fills a missing `app.language` with the template's, so this is asked before it.
bool language_left_to_session(const std::filesystem::path& user_config);

// The process-wide translator's operations.
std::string t(std::string_view key, std::optional<std::string> default_text = std::nullopt,
              const ordered_json& values = ordered_json::object());
std::string tp(std::string_view key, long long count, const ordered_json& values = ordered_json::object());
bool set_language(std::string_view config_code, bool save_to_config = true);
std::string get_current_language();
std::string get_current_locale();
std::vector<LanguageInfo> get_available_languages();

}  // namespace tovalin::gui

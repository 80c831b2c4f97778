/*
 * Looks interface texts up in JSON trees loaded once at construction, fills them with named values
 * and tells observers when the locale changes. The constructor picks the starting language from
 * the configuration, maps it through kCodes to a locale and then loads the files. A request runs
 * from get through lookup, first in the current locale and then in the fallback, and ends in fill.
 * The loaded trees stay unchanged after construction, so set_language only swaps the current
 * codes. ObserverRegistration ties a callback to an owner's lifetime, and the free functions at
 * the end forward to the shared instance.
 */
#include "gui/i18n/i18n.h"

#include <algorithm>
#include <fstream>
#include <iostream>
#include <cstdlib>
#include <sstream>

#include "gui/i18n/py_format.h"
#include "middleware/config/config_manager.h"
#include "utils/file_io.h"
#include "utils/resources.h"
#include "utils/text.h"

namespace tovalin::gui {
namespace {

struct CodePair {
    std::string_view config_code;
    std::string_view locale;
};
// Both directions of the mapping scan this one table, so a new language needs one row here as well
// as its JSON file. Without the row its file still loads and is listed, but set_language does not
// accept a code for it.
constexpr CodePair kCodes[] = {
    {"zh-CN", "zh_CN"}, {"zh-TW", "zh_TW"}, {"en-US", "en_US"}, {"ja-JP", "ja_JP"}, {"ko-KR", "ko_KR"},
};

// The saved language when nothing says otherwise (no configuration loaded yet).
constexpr std::string_view kUnsetLanguage = "en-US";

}  // namespace

std::optional<std::string> locale_for_config_code(std::string_view config_code) {
    for (const auto& c : kCodes) {
        if (c.config_code == config_code) return std::string(c.locale);
    }
    return std::nullopt;
}

std::optional<std::string> config_code_for_locale(std::string_view locale) {
    for (const auto& c : kCodes) {
        if (c.locale == locale) return std::string(c.config_code);
    }
    return std::nullopt;
}

// The first variable that holds text decides alone, even when it is not Chinese: LC_ALL=C with
// LANG=zh_CN.UTF-8 gives "en-US". The prefix test ignores region and encoding, so zh_TW.UTF-8 also
// gives "zh-CN".
std::string system_language_code(const std::function<const char*(const char*)>& read_env) {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = read_env(name);
        if (!value || !*value) continue;
        const std::string_view locale(value);
        return locale.starts_with("zh") ? "zh-CN" : "en-US";
    }
    return "en-US";
}

std::string system_language_code() {
    return system_language_code([](const char* name) { return std::getenv(name); });
}

bool language_left_to_session(const std::filesystem::path& user_config) {
    std::error_code ec;
    // A file that is simply absent leaves ec clear and answers true. When the lookup itself fails,
    // ec is set and the answer is false, since nothing is then known about the file.
    if (!std::filesystem::exists(user_config, ec)) return !ec;
    // A file that cannot be read is left as it is: the start-up says what is wrong with it.
    const auto text = utils::read_regular_file(user_config);
    const auto json = text ? utils::json_parse(*text) : std::nullopt;
    if (!json || !json->is_object()) return false;
    const auto app = json->find("app");
    if (app == json->end() || !app->is_object()) return true;
    const auto language = app->find("language");
    // The tests run left to right, so the text is fetched only once the key is known to exist and
    // to hold a string.
    return language == app->end() || !language->is_string() || utils::trim(language->get<std::string>()).empty();
}

// Neither function captures anything; g_config is consulted at the moment of each call. Answering
// nullopt for an unloaded configuration keeps that case apart from a loaded one whose language is
// blank, which the constructor treats differently.
I18n::ConfigAccess I18n::global_config() {
    return {
        []() -> std::optional<std::string> {
            if (!config::g_config.is_loaded()) return std::nullopt;
            return config::g_config.app().language;
        },
        [](const std::string& code) { config::g_config.set("app.language", code, true); },
    };
}

I18n::I18n(std::filesystem::path locales_dir, ConfigAccess config, std::ostream& out)
    : locales_dir_(std::move(locales_dir)), config_(std::move(config)), out_(out) {
    std::optional<std::string> saved;
    if (config_.read_language) {
        // A reader that throws counts as an unloaded configuration, so start-up goes on with
        // kUnsetLanguage.
        try {
            saved = config_.read_language();
        } catch (const std::exception&) {
            saved.reset();
        }
    }
    // A loaded configuration without a language (the key missing or blank) starts in the system's.
    if (saved && utils::trim(*saved).empty()) saved = system_language_code();
    current_config_code_ = saved.value_or(std::string(kUnsetLanguage));
    out_ << "[I18n] Initializing with config language: " << current_config_code_ << std::endl;
    // A code outside the table selects the fallback locale, while current_config_code_ keeps the
    // saved spelling. A saved "fr-FR" therefore shows zh_CN texts and is still reported as
    // "fr-FR".
    current_locale_ = locale_for_config_code(current_config_code_).value_or(std::string(kFallbackLocale));
    out_ << "[I18n] Initializing with current_locale: " << current_locale_ << std::endl;
    load_translations();
    out_ << "[I18n] Initialized with locale: " << current_locale_ << std::endl;
}

I18n::~I18n() = default;

I18n& I18n::instance() {
    // The local static is built once, on the first call, even with several threads calling. The
    // saved language is read at that moment, so the configuration has to be loaded before anything
    // asks for a text.
    static I18n i18n(utils::resources_dir() / "locales", global_config(), std::cout);
    return i18n;
}

void I18n::load_translations() {
    std::error_code ec;
    if (!std::filesystem::is_directory(locales_dir_, ec)) {
        out_ << "[I18n] Locales directory not found: " << locales_dir_.string() << std::endl;
        // Leaving here skips the empty fallback entry added at the end. Lookups then find nothing,
        // get answers defaults or keys, and set_language refuses each code.
        return;
    }
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(locales_dir_, ec)) {
        if (entry.path().extension() == ".json") files.push_back(entry.path());
    }
    // Directory iteration has no defined order. Sorting makes the loading order, and with it the
    // list from get_available_languages, the same on each run.
    std::sort(files.begin(), files.end());
    for (const auto& path : files) {
        // The file name without its extension is the locale code, so zh_CN.json is stored under
        // "zh_CN".
        const std::string locale = path.stem().string();
        std::ifstream in(path, std::ios::binary);
        std::stringstream buffer;
        buffer << in.rdbuf();
        std::optional<ordered_json> tree;
        if (in) tree = utils::json_parse(buffer.str());
        if (!in || !tree) {
            out_ << "[I18n] Failed to load " << path.string() << ": not readable JSON" << std::endl;
            continue;
        }
        if (!tree->is_object()) {
            out_ << "[I18n] Failed to load " << path.string() << ": not a JSON object" << std::endl;
            continue;
        }
        translations_.emplace_back(locale, std::move(*tree));
        out_ << "[I18n] Loaded: " << locale << std::endl;
    }
    const bool has_fallback = std::any_of(translations_.begin(), translations_.end(),
                                          [](const auto& t) { return t.first == kFallbackLocale; });
    // An empty tree keeps the fallback locale selectable and listed even when its file is absent
    // or was rejected; its lookups simply miss.
    if (!has_fallback) translations_.emplace_back(std::string(kFallbackLocale), ordered_json::object());
}

// Walks the tree one dotted part at a time: "sidebar.time" finds "sidebar" at the root, then
// "time" inside it. A JSON key that itself contains a dot can't be reached. The answer may be an
// inner object rather than a leaf, and it points into translations_, so it stays valid as long as
// that list is not altered.
const ordered_json* I18n::lookup(std::string_view locale, std::string_view key) const {
    const auto tree = std::find_if(translations_.begin(), translations_.end(),
                                   [&](const auto& t) { return t.first == locale; });
    if (tree == translations_.end()) return nullptr;
    const ordered_json* node = &tree->second;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = key.find('.', start);
        const std::string part(key.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (!node->is_object()) return nullptr;
        const auto it = node->find(part);
        if (it == node->end()) return nullptr;
        node = &*it;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    // A null entry counts as missing, which lets get go on to the fallback locale or the default
    // text.
    return node->is_null() ? nullptr : node;
}

std::string I18n::fill(std::string_view key, const std::string& text, const ordered_json& values) const {
    try {
        // One text uses one style. Once "%(" appears anywhere, the percent rules apply to the
        // whole text and a "{name}" in it stays as written.
        if (text.find("%(") != std::string::npos) return py_percent(text, values);
        return py_format(text, values);
    } catch (const PyFormatError& e) {
        out_ << "[I18n] Format error for key '" << key << "': " << e.what() << std::endl;
        return text;
    }
}

std::string I18n::get(std::string_view key, std::optional<std::string> default_text, const ordered_json& values) const {
    const ordered_json* found = lookup(current_locale_, key);
    if (!found && current_locale_ != kFallbackLocale) found = lookup(kFallbackLocale, key);
    // Without values the text is answered untouched, so a doubled brace stays doubled; filling
    // would turn "{{" into "{".
    const bool given = values.is_object() && !values.empty();
    if (!found) {
        const std::string text = default_text ? *default_text : std::string(key);
        return given ? fill(key, text, values) : text;
    }
    if (!found->is_string()) return py_str(*found);
    return given ? fill(key, found->get<std::string>(), values) : found->get<std::string>();
}

std::string I18n::get_with_plural(std::string_view key, long long count, const ordered_json& values) const {
    const std::string full = std::string(key) + (count == 1 ? ".one" : ".other");
    // The raw text first, then one filling with the count and the named values together, so that a
    // filled-in value is never read as a pattern a second time.
    std::string text = get(full);
    // When get finds nothing it answers the key it was given, so equality with the full key means
    // the plural form is missing. For "items" and a count of 1 it tries "items.one", then "items".
    if (text == full) text = get(key);
    ordered_json all = values.is_object() ? values : ordered_json::object();
    // Set after the caller's values are copied, so the real count replaces a "count" passed among
    // them.
    all["count"] = count;
    return fill(key, text, all);
}

bool I18n::set_language(std::string_view config_code, bool save_to_config) {
    const auto locale = locale_for_config_code(config_code);
    if (!locale) {
        out_ << "[I18n] Unknown language code: " << config_code << std::endl;
        return false;
    }
    const bool loaded = std::any_of(translations_.begin(), translations_.end(),
                                    [&](const auto& t) { return t.first == *locale; });
    if (!loaded) {
        out_ << "[I18n] Translation not found: " << *locale << std::endl;
        return false;
    }
    // Both refusals come before this point, so a rejected code leaves the state as it was. The
    // locale is compared rather than the code: going from an unknown saved code, already shown as
    // zh_CN, to "zh-CN" updates the code without telling observers.
    const std::string previous = current_locale_;
    current_locale_ = *locale;
    current_config_code_ = std::string(config_code);
    if (save_to_config && config_.save_language) {
        try {
            config_.save_language(current_config_code_);
            out_ << "[I18n] Saved language to config: " << current_config_code_ << std::endl;
        } catch (const std::exception& e) {
            out_ << "[I18n] Failed to save to config: " << e.what() << std::endl;
        }
    }
    // Told last, after the new codes are in place, so an observer that asks for texts already gets
    // the new language.
    if (current_locale_ != previous) notify(current_config_code_);
    return true;
}

std::string I18n::get_current_config_lang() const {
    if (!current_config_code_.empty()) return current_config_code_;
    if (auto code = config_code_for_locale(current_locale_)) return *code;
    return "zh-CN";
}

std::vector<LanguageInfo> I18n::get_available_languages() const {
    std::vector<LanguageInfo> out;
    for (const auto& [locale, tree] : translations_) {
        LanguageInfo info;
        info.locale = locale;
        // A locale outside the table stands as its own code, for example "fr_FR".
        info.config_code = config_code_for_locale(locale).value_or(locale);
        const ordered_json* name = lookup(locale, "meta.language_name");
        info.name = name ? py_str(*name) : info.config_code;
        out.push_back(std::move(info));
    }
    return out;
}

I18n::ObserverId I18n::add_observer(Observer observer) {
    // Ids start at 1 and are not reused, which leaves 0 free to mean no registration in
    // ObserverRegistration.
    const ObserverId id = next_id_++;
    observers_.emplace_back(id, std::move(observer));
    return id;
}

void I18n::remove_observer(ObserverId id) {
    // An id that is not in the list removes nothing, so removing twice does no harm.
    observers_.erase(std::remove_if(observers_.begin(), observers_.end(), [&](const auto& o) { return o.first == id; }),
                     observers_.end());
}

void I18n::notify(const std::string& config_code) {
    // The copy lets an observer add or remove entries without disturbing this loop; such changes
    // count from the next switch on.
    const auto copy = observers_;
    for (const auto& [id, observer] : copy) {
        try {
            observer(config_code);
        } catch (const std::exception& e) {
            out_ << "[I18n] Observer error: " << e.what() << std::endl;
        } catch (...) {
            out_ << "[I18n] Observer error: unknown error" << std::endl;
        }
    }
}

ObserverRegistration::ObserverRegistration(I18n& i18n, I18n::Observer observer)
    : i18n_(&i18n), id_(i18n.add_observer(std::move(observer))) {}

ObserverRegistration::~ObserverRegistration() { reset(); }

// The source is left with a null translator, so its destructor removes nothing and the observer
// stays registered exactly once.
ObserverRegistration::ObserverRegistration(ObserverRegistration&& other) noexcept
    : i18n_(std::exchange(other.i18n_, nullptr)), id_(std::exchange(other.id_, 0)) {}

ObserverRegistration& ObserverRegistration::operator=(ObserverRegistration&& other) noexcept {
    // Without this test, assigning an object to itself would remove its own observer in reset.
    if (this != &other) {
        reset();
        i18n_ = std::exchange(other.i18n_, nullptr);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

// Clearing the pointer makes a second call, or the destructor after a manual reset, do nothing.
void ObserverRegistration::reset() {
    if (i18n_) i18n_->remove_observer(id_);
    i18n_ = nullptr;
    id_ = 0;
}

// The first of these functions to run builds the shared translator, including reading the locale
// files.
std::string t(std::string_view key, std::optional<std::string> default_text, const ordered_json& values) {
    return I18n::instance().get(key, std::move(default_text), values);
}
std::string tp(std::string_view key, long long count, const ordered_json& values) {
    return I18n::instance().get_with_plural(key, count, values);
}
bool set_language(std::string_view config_code, bool save_to_config) {
    return I18n::instance().set_language(config_code, save_to_config);
}
std::string get_current_language() { return I18n::instance().get_current_config_lang(); }
std::string get_current_locale() { return I18n::instance().get_current_locale(); }
std::vector<LanguageInfo> get_available_languages() { return I18n::instance().get_available_languages(); }

}  // namespace tovalin::gui

/*
 * Passes QML's text look-ups and language switches to the translator, converting between Qt and
 * standard types both ways. A switch comes back through the observer registered in the
 * constructor, which is what notifies QML.
 */
#include "gui/modules/i18n_bridge.h"

#include "gui/modules/qt_json.h"

namespace tovalin::gui {

I18nBridge::I18nBridge(QObject* parent) : I18nBridge(I18n::instance(), parent) {}

// Holds the translator by reference, so it must outlive the bridge.
I18nBridge::I18nBridge(I18n& i18n, QObject* parent) : QObject(parent), i18n_(i18n) {
    // The translator calls observers on the thread that switches, which is the GUI thread.
    registration_ = ObserverRegistration(i18n_, [this](const std::string& code) {
        // Raised before the signal, so bindings that re-run on it read the new revision.
        ++revision_;
        Q_EMIT languageChanged(qstr(code));
    });
}

I18nBridge::~I18nBridge() = default;

QString I18nBridge::t(const QString& key, const QVariantMap& values) const {
    return qstr(i18n_.get(sstr(key), std::nullopt, variant_to_json(values)));
}

QString I18nBridge::tp(const QString& key, double count, const QVariantMap& values) const {
    // QML numbers arrive as doubles; the cast drops the fraction, so 1.9 is looked up as 1.
    return qstr(i18n_.get_with_plural(sstr(key), static_cast<long long>(count), variant_to_json(values)));
}

bool I18nBridge::setLanguage(const QString& configCode, bool saveToConfig) {
    // Emits nothing here; languageChanged comes from the observer.
    return i18n_.set_language(sstr(configCode), saveToConfig);
}

QVariantList I18nBridge::availableLanguages() const {
    QVariantList out;
    for (const auto& lang : i18n_.get_available_languages()) {
        out.push_back(QVariantMap{{"locale", qstr(lang.locale)},
                                  {"config_code", qstr(lang.config_code)},
                                  {"name", qstr(lang.name)}});
    }
    return out;
}

QString I18nBridge::language() const { return qstr(i18n_.get_current_config_lang()); }
QString I18nBridge::locale() const { return qstr(i18n_.get_current_locale()); }

}  // namespace tovalin::gui

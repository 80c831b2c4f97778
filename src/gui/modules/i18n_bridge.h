#pragma once
// The translator for QML. QML reads texts through the Tr singleton (Tr.t("sidebar.title")), which
// depends on `revision`, so every binding that shows a text is evaluated again after a language
// switch. The bridge registers itself with the translator for its own lifetime only.

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "gui/i18n/i18n.h"

class QQmlEngine;
class QJSEngine;

namespace tovalin::gui {

class I18nBridge : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QString language READ language NOTIFY languageChanged)
    Q_PROPERTY(QString locale READ locale NOTIFY languageChanged)
    Q_PROPERTY(int revision READ revision NOTIFY languageChanged)

public:
    // The process-wide translator.
    explicit I18nBridge(QObject* parent = nullptr);
    I18nBridge(I18n& i18n, QObject* parent);
    ~I18nBridge() override;

    Q_INVOKABLE QString t(const QString& key, const QVariantMap& values = {}) const;
    Q_INVOKABLE QString tp(const QString& key, double count, const QVariantMap& values = {}) const;
    Q_INVOKABLE bool setLanguage(const QString& configCode, bool saveToConfig = true);
    // [{locale, config_code, name}] in loading order.
    Q_INVOKABLE QVariantList availableLanguages() const;

    QString language() const;
    QString locale() const;
    int revision() const { return revision_; }

Q_SIGNALS:
    void languageChanged(const QString& configCode);

private:
    I18n& i18n_;
    ObserverRegistration registration_;
    int revision_ = 0;
};

}  // namespace tovalin::gui

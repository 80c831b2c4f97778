#pragma once
// The window's page as its dialogs see it: its size, its theme mode and the overlay list of dialogs
// shown over it. QML reaches it as the singleton `DialogPage` and shows the last sign-in dialog, the
// last settings dialog, the last WeChat login dialog and the last market dialog of the list while they are open.

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;
class QJSEngine;

namespace tovalin::gui {

class DialogPage : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(DialogPage)
    QML_SINGLETON
    Q_PROPERTY(int width READ width NOTIFY sizeChanged)
    Q_PROPERTY(int height READ height NOTIFY sizeChanged)
    Q_PROPERTY(QString themeMode READ themeMode NOTIFY themeModeChanged)
    Q_PROPERTY(QObject* loginDialog READ loginDialog NOTIFY overlayChanged)
    Q_PROPERTY(QObject* settingsDialog READ settingsDialog NOTIFY overlayChanged)
    // The window's update notifier (its corner cards and update dialogs).
    Q_PROPERTY(QObject* updateNotifier READ updateNotifier NOTIFY overlayChanged)
    Q_PROPERTY(QObject* wechatLoginDialog READ wechatLoginDialog NOTIFY overlayChanged)
    Q_PROPERTY(QObject* marketDialog READ marketDialog NOTIFY overlayChanged)
    // The window's account bar (a UserInfoBar): the sidebar's account button follows it.
    Q_PROPERTY(QObject* userBar READ userBar NOTIFY userBarChanged)

public:
    // Not default-constructible on purpose: QML takes the window's page through create().
    explicit DialogPage(QObject* parent);
    ~DialogPage() override;

    // The window's page for QML; a plain one when none was set (QML files loaded on their own).
    static void set_instance(DialogPage* page);
    static DialogPage* create(QQmlEngine* qml, QJSEngine* js);

    // 0 means unknown.
    int width() const { return width_; }
    int height() const { return height_; }
    void set_size(int width, int height);
    QString themeMode() const { return theme_mode_; }
    void set_theme_mode(const QString& mode);

    // The overlay list. Dialogs are not owned; a destroyed one leaves the list by itself.
    void append(QObject* dialog);
    void remove(QObject* dialog);
    bool contains(const QObject* dialog) const;
    int overlay_count() const;
    // Redraws: QML re-reads the shown dialogs.
    void update();
    int updates() const { return updates_; }

    QObject* loginDialog() const;
    QObject* settingsDialog() const;
    QObject* updateNotifier() const;
    QObject* wechatLoginDialog() const;
    QObject* marketDialog() const;
    QObject* userBar() const { return user_bar_.data(); }
    void set_user_bar(QObject* bar);

Q_SIGNALS:
    void sizeChanged();
    void themeModeChanged();
    void overlayChanged();
    void userBarChanged();

private:
    QObject* last_of(const char* class_name) const;

    int width_ = 0;
    int height_ = 0;
    QString theme_mode_ = QStringLiteral("dark");
    QList<QPointer<QObject>> overlay_;
    int updates_ = 0;
    QPointer<QObject> user_bar_;
};

}  // namespace tovalin::gui

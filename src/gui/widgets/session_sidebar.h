#pragma once
// The list of chat sessions at the left of the window, grouped by the day each session was created
// (today, yesterday, this week, this month, earlier). The sidebar neither loads nor stores anything:
// the conversation controller feeds it sessions and tells it which one is active; a click or a card's
// menu calls back the window through the callbacks it was given.
//
// QML sees one row per card with its group in the "period" role (a ListView section); the grouping,
// the headings' texts and the cards' texts are all decided here.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QAbstractListModel>
#include <QDate>
#include <QTimeZone>
#include <QtQml/qqmlregistration.h>

#include "gui/i18n/i18n.h"
#include "shared/chat/chat_records.h"

namespace tovalin::gui {

// The groups in their display order.
enum class TimePeriod { today, yesterday, this_week, this_month, earlier };
const char* period_key(TimePeriod period);

// The local date of a stored creation time. Stored times are UTC+8 wall-clock times; they are turned
// into the instant they stand for and read in `zone`, so that "today" means the user's today.
std::optional<QDate> local_created_date(const std::optional<chat::StoredTime>& created_at,
                                        const QTimeZone& zone = QTimeZone::systemTimeZone());
TimePeriod time_period_of(std::optional<QDate> date, QDate today);

struct SessionGroup {
    TimePeriod period;
    std::vector<chat::SessionInfo> sessions;  // newest first, sessions without a time last
};
// Non-empty groups in display order.
std::vector<SessionGroup> group_by_time_period(const std::vector<chat::SessionInfo>& sessions, QDate today,
                                               const QTimeZone& zone = QTimeZone::systemTimeZone());

class SessionSidebar : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("owned by the window")
    Q_PROPERTY(QString headerTitle READ headerTitle NOTIFY textsChanged)
    Q_PROPERTY(QString newChatLabel READ newChatLabel NOTIFY textsChanged)
    Q_PROPERTY(QString loadMoreLabel READ loadMoreLabel NOTIFY textsChanged)
    Q_PROPERTY(QString emptyText READ emptyText NOTIFY textsChanged)
    Q_PROPERTY(QString renameLabel READ renameLabel NOTIFY textsChanged)
    Q_PROPERTY(QString deleteLabel READ deleteLabel NOTIFY textsChanged)
    Q_PROPERTY(QString actionsTooltip READ actionsTooltip NOTIFY textsChanged)
    Q_PROPERTY(bool hasMenu READ hasMenu NOTIFY textsChanged)
    Q_PROPERTY(bool canRename READ canRename NOTIFY textsChanged)
    Q_PROPERTY(bool canDelete READ canDelete NOTIFY textsChanged)
    Q_PROPERTY(bool canLoadMore READ canLoadMore NOTIFY countersChanged)
    Q_PROPERTY(QString activeSessionId READ activeSessionId NOTIFY activeChanged)

public:
    enum Roles {
        IdRole = Qt::UserRole + 1,
        TitleRole,
        SubtitleRole,
        PeriodRole,   // the group's heading, upper case
        ActiveRole,
    };

    struct Callbacks {
        std::function<void()> on_new_chat;
        std::function<void(const std::string&)> on_select_session;
        std::function<void(const std::string&)> on_delete_session;
        std::function<void(const std::string&)> on_rename_session;
        std::function<void()> on_load_more;
    };

    explicit SessionSidebar(Callbacks callbacks = {}, QObject* parent = nullptr);
    void set_callbacks(Callbacks callbacks);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    void add_session(const chat::SessionInfo& session);
    void update_session(const chat::SessionInfo& session);
    void update_session_stats(const std::string& session_id, std::int64_t conversation_count,
                              std::int64_t total_tokens);
    void remove_session(const std::string& session_id);
    // Highlight only: the list is neither rebuilt nor reordered.
    void set_active(std::optional<std::string> session_id);
    const std::optional<std::string>& active_session_id() const { return active_session_id_; }
    const std::vector<chat::SessionInfo>& sessions() const { return sessions_; }

    // Paging bookkeeping of the conversation controller.
    int total_sessions() const { return total_sessions_; }
    int loaded_sessions() const { return loaded_sessions_; }
    void set_counters(int total, int loaded);

    // The date groups are computed against this day; the local date when none is set.
    void set_today(std::optional<QDate> today);

    // Lists at most 50 sessions from the store, newest first, and redraws; a failure keeps the list.
    void refresh();
    void retranslate();

    Q_INVOKABLE void newChat();
    Q_INVOKABLE void itemClicked(const QString& session_id);
    Q_INVOKABLE void renameSession(const QString& session_id);
    Q_INVOKABLE void deleteSession(const QString& session_id);
    Q_INVOKABLE void loadMore();

    QString headerTitle() const;
    QString newChatLabel() const;
    QString loadMoreLabel() const;
    QString emptyText() const;
    QString renameLabel() const;
    QString deleteLabel() const;
    QString actionsTooltip() const;
    bool hasMenu() const { return canRename() || canDelete(); }
    bool canRename() const { return static_cast<bool>(callbacks_.on_rename_session); }
    bool canDelete() const { return static_cast<bool>(callbacks_.on_delete_session); }
    // Sessions beyond the first pages are reachable only through this entry.
    bool canLoadMore() const { return loaded_sessions_ < total_sessions_; }
    QString activeSessionId() const;

    // One card's texts, as drawn.
    static QString card_title(const chat::SessionInfo& session);
    static QString card_subtitle(const chat::SessionInfo& session);

Q_SIGNALS:
    void textsChanged();
    void countersChanged();
    void activeChanged();

private:
    struct Row {
        chat::SessionInfo session;
        QString heading;
    };
    void redraw();

    Callbacks callbacks_;
    std::vector<chat::SessionInfo> sessions_;  // newest insertion first
    std::vector<Row> rows_;                    // display order
    std::optional<std::string> active_session_id_;
    std::optional<QDate> today_;
    int total_sessions_ = 0;
    int loaded_sessions_ = 0;
    ObserverRegistration language_observer_;
};

}  // namespace tovalin::gui

/*
 * Turns a flat list of chat sessions into the rows a QML list shows. `sessions_` is the source and
 * `rows_` is derived from it: redraw groups the sessions by date, gives each copy its translated
 * heading and replaces the rows inside a model reset. Changes to the set of sessions, the day or
 * the language go through redraw, while new counts or another active card only signal the rows
 * concerned. User actions leave through `callbacks_`; apart from the highlight a click sets, they
 * change nothing here.
 */
#include "gui/widgets/session_sidebar.h"

#include <algorithm>
#include <cstdio>

#include <QDateTime>

#include "gui/modules/qt_json.h"
#include "shared/chat/chat_manager.h"
#include "utils/text.h"

namespace tovalin::gui {

// The last part of a translation key: redraw appends it to `sidebar.time.`, so these words must
// match the translations.
const char* period_key(TimePeriod period) {
    switch (period) {
        case TimePeriod::today: return "today";
        case TimePeriod::yesterday: return "yesterday";
        case TimePeriod::this_week: return "this_week";
        case TimePeriod::this_month: return "this_month";
        case TimePeriod::earlier: return "earlier";
    }
    return "earlier";
}

// The zone decides the day: 18:00 UTC on the 9th gives the 9th in UTC but the 10th at UTC+8. No
// time, or one that cannot be converted, gives no date, which time_period_of puts under `earlier`.
std::optional<QDate> local_created_date(const std::optional<chat::StoredTime>& created_at, const QTimeZone& zone) {
    if (!created_at) return std::nullopt;
    const auto utc = utils::from_stored(*created_at);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(utc.time_since_epoch()).count();
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(ms, zone);
    if (!local.isValid()) return std::nullopt;
    return local.date();
}

// The first match wins, from the narrowest period to the widest. If today is Wednesday the 2nd,
// the 1st is yesterday, Monday the 30th is still this week although it lies in the previous month,
// and Sunday the 29th is earlier.
TimePeriod time_period_of(std::optional<QDate> date, QDate today) {
    if (!date || !date->isValid()) return TimePeriod::earlier;
    if (*date == today) return TimePeriod::today;
    // Yesterday wins over the week and month boundaries it may lie behind.
    if (*date == today.addDays(-1)) return TimePeriod::yesterday;
    // dayOfWeek runs from 1 for Monday to 7 for Sunday, so a Wednesday goes back two days and a
    // Monday none.
    const QDate monday = today.addDays(1 - today.dayOfWeek());
    // There is no upper bound, so a date after today counts as this week too.
    if (*date >= monday) return TimePeriod::this_week;
    const QDate first = QDate(today.year(), today.month(), 1);
    if (*date >= first) return TimePeriod::this_month;
    return TimePeriod::earlier;
}

std::vector<SessionGroup> group_by_time_period(const std::vector<chat::SessionInfo>& sessions, QDate today,
                                               const QTimeZone& zone) {
    std::vector<SessionGroup> groups;
    // The groups must be pushed in the order of the enum, because the loop below uses the enum's
    // value as the index.
    for (auto p : {TimePeriod::today, TimePeriod::yesterday, TimePeriod::this_week, TimePeriod::this_month,
                   TimePeriod::earlier}) {
        groups.push_back({p, {}});
    }
    for (const auto& s : sessions) {
        groups[static_cast<std::size_t>(time_period_of(local_created_date(s.created_at, zone), today))]
            .sessions.push_back(s);
    }
    std::vector<SessionGroup> out;
    for (auto& g : groups) {
        if (g.sessions.empty()) continue;
        // Sessions with equal times, or both without one, compare as equal, and the stable sort
        // leaves them in the order of the input.
        std::stable_sort(g.sessions.begin(), g.sessions.end(), [](const auto& a, const auto& b) {
            if (a.created_at && b.created_at) return *a.created_at > *b.created_at;
            return a.created_at.has_value() && !b.created_at.has_value();
        });
        out.push_back(std::move(g));
    }
    return out;
}

SessionSidebar::SessionSidebar(Callbacks callbacks, QObject* parent)
    : QAbstractListModel(parent), callbacks_(std::move(callbacks)) {
    language_observer_ = ObserverRegistration(I18n::instance(), [this](const std::string&) { retranslate(); });
}

// hasMenu, canRename and canDelete depend on which callbacks are set and are announced through
// textsChanged, hence the signal although no text changes.
void SessionSidebar::set_callbacks(Callbacks callbacks) {
    callbacks_ = std::move(callbacks);
    Q_EMIT textsChanged();
}

// The list is flat: a valid parent is a card, and cards have no children.
int SessionSidebar::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant SessionSidebar::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= rowCount()) return {};
    const Row& row = rows_[static_cast<std::size_t>(index.row())];
    switch (role) {
        case IdRole: return qstr(row.session.id);
        case Qt::DisplayRole:
        case TitleRole: return card_title(row.session);
        case SubtitleRole: return card_subtitle(row.session);
        case PeriodRole: return row.heading;
        // Compared on each read and not stored in the row, so a redraw needs no step to restore
        // the highlight.
        case ActiveRole: return active_session_id_ && *active_session_id_ == row.session.id;
        default: return {};
    }
}

QHash<int, QByteArray> SessionSidebar::roleNames() const {
    return {{IdRole, "sessionId"},
            {TitleRole, "title"},
            {SubtitleRole, "subtitle"},
            {PeriodRole, "period"},
            {ActiveRole, "active"}};
}

QString SessionSidebar::card_title(const chat::SessionInfo& session) {
    return session.title.empty() ? qstr(t("sidebar.empty")) : qstr(session.title);
}

QString SessionSidebar::card_subtitle(const chat::SessionInfo& session) {
    if (session.conversation_count > 0) return qstr(tp("sidebar.msg_count", session.conversation_count));
    return qstr(t("sidebar.new_session"));
}

void SessionSidebar::redraw() {
    // Without a set day the current date is read afresh at each redraw.
    const QDate today = today_.value_or(QDate::currentDate());
    beginResetModel();
    rows_.clear();
    for (auto& group : group_by_time_period(sessions_, today)) {
        const QString heading = qstr(t(std::string("sidebar.time.") + period_key(group.period))).toUpper();
        // group_by_time_period returned copies, so moving out of the group leaves `sessions_`
        // intact.
        for (auto& s : group.sessions) rows_.push_back({std::move(s), heading});
    }
    endResetModel();
}

// The id must be new to the list: it is not checked here, and the methods that take an id act on
// each match. The card's place comes from its creation time; being first in `sessions_` decides
// only between equal times.
void SessionSidebar::add_session(const chat::SessionInfo& session) {
    sessions_.insert(sessions_.begin(), session);
    redraw();
}

// Redraws everything, as a changed title or creation time can alter the card's text, place or
// group.
void SessionSidebar::update_session(const chat::SessionInfo& session) {
    for (auto& s : sessions_) {
        if (s.id == session.id) s = session;
    }
    redraw();
}

void SessionSidebar::update_session_stats(const std::string& session_id, std::int64_t conversation_count,
                                          std::int64_t total_tokens) {
    // Both copies of the session must change: with `rows_` alone, the next redraw would bring back
    // the old counts from `sessions_`.
    for (auto& s : sessions_) {
        if (s.id != session_id) continue;
        s.conversation_count = conversation_count;
        s.total_tokens = total_tokens;
    }
    // The counts change the card's subtitle only, not its place: the one row changes, where a reset
    // made every card again (a frame's time, after every answer).
    for (int i = 0; i < rowCount(); ++i) {
        auto& shown = rows_[static_cast<std::size_t>(i)].session;
        if (shown.id != session_id) continue;
        shown.conversation_count = conversation_count;
        shown.total_tokens = total_tokens;
        Q_EMIT dataChanged(index(i), index(i), {SubtitleRole});
    }
}

void SessionSidebar::remove_session(const std::string& session_id) {
    std::erase_if(sessions_, [&](const auto& s) { return s.id == session_id; });
    // Cleared before the redraw, so that no id of a removed session stays active when the views
    // read the new rows.
    if (active_session_id_ && *active_session_id_ == session_id) {
        active_session_id_.reset();
        Q_EMIT activeChanged();
    }
    redraw();
}

void SessionSidebar::set_active(std::optional<std::string> session_id) {
    if (session_id == active_session_id_) return;
    // The old id is kept because two rows may need repainting, the one losing the highlight and
    // the one gaining it. An id without a row is accepted too and shows once a row with it
    // appears.
    const auto previous = active_session_id_;
    active_session_id_ = std::move(session_id);
    for (int i = 0; i < rowCount(); ++i) {
        const auto& id = rows_[static_cast<std::size_t>(i)].session.id;
        if ((previous && *previous == id) || (active_session_id_ && *active_session_id_ == id)) {
            Q_EMIT dataChanged(index(i), index(i), {ActiveRole});
        }
    }
    Q_EMIT activeChanged();
}

// canLoadMore follows from these: 50 loaded of 120 offers more, 120 of 120 does not.
void SessionSidebar::set_counters(int total, int loaded) {
    total_sessions_ = total;
    loaded_sessions_ = loaded;
    Q_EMIT countersChanged();
}

void SessionSidebar::set_today(std::optional<QDate> today) {
    today_ = today;
    redraw();
}

void SessionSidebar::refresh() {
    try {
        auto sessions = chat::ChatManager::list_sessions(50);
        // Works on a local list that replaces `sessions_` only once loading and sorting are
        // through, so an exception from either leaves the old one. redraw sorts within its groups
        // anyway; this sort gives sessions() the same order.
        std::stable_sort(sessions.begin(), sessions.end(), [](const auto& a, const auto& b) {
            if (a.created_at && b.created_at) return *a.created_at > *b.created_at;
            return a.created_at.has_value() && !b.created_at.has_value();
        });
        sessions_ = std::move(sessions);
        redraw();
    } catch (const std::exception& e) {
        std::printf("[Sidebar] Error refreshing: %s\n", e.what());
    }
}

// The signal renews the labels around the list. The headings are stored in the rows as translated
// text, so they need the redraw, whose reset also makes views read the cards' texts again.
void SessionSidebar::retranslate() {
    Q_EMIT textsChanged();
    redraw();
}

void SessionSidebar::newChat() {
    if (callbacks_.on_new_chat) callbacks_.on_new_chat();
}

void SessionSidebar::itemClicked(const QString& session_id) {
    const std::string id = sstr(session_id);
    // The highlight moves before the callback runs, so the callback already finds the new active
    // id. A click on the active card changes no highlight but still calls back.
    set_active(id);
    if (callbacks_.on_select_session) callbacks_.on_select_session(id);
}

void SessionSidebar::renameSession(const QString& session_id) {
    if (callbacks_.on_rename_session) callbacks_.on_rename_session(sstr(session_id));
}

// Only passes the request on; the card stays until remove_session is called.
void SessionSidebar::deleteSession(const QString& session_id) {
    if (callbacks_.on_delete_session) callbacks_.on_delete_session(sstr(session_id));
}

void SessionSidebar::loadMore() {
    if (callbacks_.on_load_more) callbacks_.on_load_more();
}

QString SessionSidebar::headerTitle() const { return qstr(t("sidebar.title")); }
QString SessionSidebar::newChatLabel() const { return qstr(t("sidebar.new_chat")); }
QString SessionSidebar::loadMoreLabel() const { return qstr(t("sidebar.load_more")); }
QString SessionSidebar::emptyText() const { return qstr(t("sidebar.empty")); }
QString SessionSidebar::renameLabel() const { return qstr(t("sidebar.rename")); }
QString SessionSidebar::deleteLabel() const { return qstr(t("sidebar.delete")); }
QString SessionSidebar::actionsTooltip() const { return qstr(t("sidebar.tooltip_actions")); }
QString SessionSidebar::activeSessionId() const { return active_session_id_ ? qstr(*active_session_id_) : QString(); }

}  // namespace tovalin::gui

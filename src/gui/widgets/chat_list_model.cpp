#include "gui/widgets/chat_list_model.h"

#include "gui/controllers/message_renderer.h"

namespace tovalin::gui {

ChatListModel::ChatListModel(QObject* parent) : QAbstractListModel(parent) {}

int ChatListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant ChatListModel::data(const QModelIndex& index, int role) const {
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) return {};
    const Row& row = rows_[static_cast<std::size_t>(index.row())];
    const Message& m = row.message;
    switch (role) {
        case RowIdRole: return QVariant::fromValue(row.id);
        case KindRole: return row.renderer ? QStringLiteral("stream") : QStringLiteral("message");
        case Qt::DisplayRole:
        case TextRole: return m.text;
        case IsUserRole: return m.is_user;
        case TimestampRole: return m.timestamp;
        case MaxWidthRole: return m.max_width;
        case StepsRole: return m.steps ? QVariant(*m.steps) : QVariant();
        case DurationRole: return m.duration_seconds ? QVariant(*m.duration_seconds) : QVariant();
        case ModelNameRole: return m.model_name;
        case DeliveryRole: return m.delivery;
        case RendererRole: return QVariant::fromValue(static_cast<QObject*>(row.renderer.data()));
        default: return {};
    }
}

QHash<int, QByteArray> ChatListModel::roleNames() const {
    return {{RowIdRole, "rowId"},         {KindRole, "kind"},         {TextRole, "text"},
            {IsUserRole, "isUser"},       {TimestampRole, "timestamp"}, {MaxWidthRole, "maxWidth"},
            {StepsRole, "steps"},         {DurationRole, "durationSeconds"}, {ModelNameRole, "modelName"}, {DeliveryRole, "delivery"},
            {RendererRole, "renderer"}};
}

std::int64_t ChatListModel::append_message(Message message) {
    const int at = count();
    beginInsertRows({}, at, at);
    rows_.push_back({next_id_++, std::move(message), nullptr});
    endInsertRows();
    Q_EMIT countChanged();
    return rows_.back().id;
}

void ChatListModel::set_messages(std::vector<Message> messages) {
    if (rows_.empty() && messages.empty()) return;
    // Known to the view before the reset: it makes the rows it shows inside the reset.
    opened_rows_ = static_cast<int>(messages.size());
    beginResetModel();
    rows_.clear();
    rows_.reserve(messages.size());
    for (auto& message : messages) rows_.push_back({next_id_++, std::move(message), nullptr});
    endResetModel();
    Q_EMIT countChanged();
}

std::int64_t ChatListModel::append_stream(MessageRenderer* renderer) {
    const int at = count();
    beginInsertRows({}, at, at);
    rows_.push_back({next_id_++, {}, renderer});
    endInsertRows();
    Q_EMIT countChanged();
    return rows_.back().id;
}

int ChatListModel::index_of(std::int64_t row_id) const {
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        if (rows_[i].id == row_id) return static_cast<int>(i);
    }
    return -1;
}

std::int64_t ChatListModel::replace_with_message(int index, Message message) {
    if (index < 0 || index >= count()) return 0;
    // Changed in place, not removed and inserted: the row's view shows the streamed bubble until the
    // finished message has laid itself out, then swaps them in one frame. A removed row would leave
    // the list a gap to guess its size from, and the list then moves the view.
    // The view takes the roles of one change in no set order, and a row that turns into a message
    // makes that message at once: were the kind taken before the text, the message would be made
    // empty, count as laid out, and the streamed bubble would go before the answer is there. So the
    // message's roles change first and the kind after them.
    Row& row = rows_[static_cast<std::size_t>(index)];
    row = Row{next_id_++, std::move(message), nullptr};
    const auto idx = this->index(index);
    QList<int> message_roles;
    for (int role = RowIdRole; role <= RendererRole; ++role) {
        if (role != KindRole) message_roles << role;
    }
    Q_EMIT dataChanged(idx, idx, message_roles);
    Q_EMIT dataChanged(idx, idx, {KindRole});
    return row.id;
}

void ChatListModel::clear() {
    if (rows_.empty()) return;
    opened_rows_ = 0;
    beginResetModel();
    rows_.clear();
    endResetModel();
    Q_EMIT countChanged();
}

}  // namespace tovalin::gui

#pragma once
// The rows of the chat list: finished messages (user and assistant bubbles, notices) and the live
// bubble of a reply that is still streaming. Rows have stable ids, so that the message controller can
// find its streamed bubble again and replace it in place by the finished message.

#include <cstdint>
#include <optional>
#include <vector>

#include <QAbstractListModel>
#include <QDateTime>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace tovalin::gui {

class MessageRenderer;

class ChatListModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("owned by the window")
    Q_PROPERTY(int count READ count NOTIFY countChanged)
    // The number of rows the list was last set to at once (a conversation opened); 0 after a clear.
    Q_PROPERTY(int openedRows READ opened_rows NOTIFY countChanged)

public:
    struct Message {
        QString text;
        bool is_user = false;
        QDateTime timestamp = QDateTime::currentDateTime();
        int max_width = 700;
        std::optional<int> steps;
        std::optional<double> duration_seconds;
        QString model_name;
        QString delivery;  // of an IM answer: "not_delivered", "unknown" or empty
    };
    struct Row {
        std::int64_t id = 0;
        Message message;                      // a finished message
        QPointer<MessageRenderer> renderer;   // a streaming bubble (message unused)
    };
    enum Roles {
        RowIdRole = Qt::UserRole + 1,
        KindRole,
        TextRole,
        IsUserRole,
        TimestampRole,
        MaxWidthRole,
        StepsRole,
        DurationRole,
        ModelNameRole,
        DeliveryRole,
        RendererRole,
    };

    explicit ChatListModel(QObject* parent = nullptr);
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    std::int64_t append_message(Message message);
    // The list becomes `messages`, in one reset (a conversation opened): the view hears of one change,
    // not of one row at a time.
    void set_messages(std::vector<Message> messages);
    std::int64_t append_stream(MessageRenderer* renderer);
    // The row's position, or -1 when it is no longer in the list.
    int index_of(std::int64_t row_id) const;
    // Makes the row at `index` a finished message, in place, under a new id; answers that id.
    std::int64_t replace_with_message(int index, Message message);
    void clear();
    int count() const { return static_cast<int>(rows_.size()); }
    int opened_rows() const { return opened_rows_; }
    const std::vector<Row>& rows() const { return rows_; }

Q_SIGNALS:
    void countChanged();

private:
    std::vector<Row> rows_;
    std::int64_t next_id_ = 1;
    int opened_rows_ = 0;
};

}  // namespace tovalin::gui

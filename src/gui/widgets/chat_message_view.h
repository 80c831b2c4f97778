#pragma once
// View-models of a finished chat bubble and of a code box. ChatMessage.qml and CodeBlock.qml set the
// inputs and draw the outputs; the decisions (Markdown or not, content pieces, width, metadata line,
// which links may open, copying) are made here.

#include <functional>
#include <vector>

#include <QAbstractListModel>
#include <QDateTime>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include "gui/widgets/chat_content.h"

namespace tovalin::gui {

// The pieces of a bubble's content, in order.
class ContentBlockModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by ChatMessageView")

public:
    // `joined`: the block goes on with the previous block's Markdown or code box, so no gap is put
    // between them. `goesOn`: a code piece whose box the next block continues. `copyText`: what a
    // code box's copy button copies, the code of all its pieces.
    // `indent`: the list levels a block inside list items is drawn in by (MarkdownLevel).
    enum Roles { KindRole = Qt::UserRole + 1, TextRole, LanguageRole, HtmlRole, JoinedRole, GoesOnRole, CopyTextRole, GapRole, TableColumnsRole, IndentRole };
    explicit ContentBlockModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    void set_blocks(std::vector<ContentBlock> blocks);
    const std::vector<ContentBlock>& blocks() const { return blocks_; }

private:
    std::vector<ContentBlock> blocks_;
};

class ChatMessageView : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY changed)
    Q_PROPERTY(bool isUser READ isUser WRITE setIsUser NOTIFY changed)
    Q_PROPERTY(QDateTime timestamp READ timestamp WRITE setTimestamp NOTIFY changed)
    Q_PROPERTY(int maxWidth READ maxWidth WRITE setMaxWidth NOTIFY changed)
    Q_PROPERTY(QVariant steps READ steps WRITE setSteps NOTIFY changed)
    Q_PROPERTY(QVariant durationSeconds READ durationSeconds WRITE setDurationSeconds NOTIFY changed)
    Q_PROPERTY(QString modelName READ modelName WRITE setModelName NOTIFY changed)
    Q_PROPERTY(QString delivery READ delivery WRITE setDelivery NOTIFY changed)
    Q_PROPERTY(int bubbleWidth READ bubbleWidth NOTIFY changed)
    Q_PROPERTY(QString metadata READ metadata NOTIFY changed)
    Q_PROPERTY(QString bubbleColor READ bubbleColor NOTIFY changed)
    Q_PROPERTY(QString avatarIcon READ avatarIcon NOTIFY changed)
    Q_PROPERTY(QString avatarColor READ avatarColor NOTIFY changed)
    Q_PROPERTY(tovalin::gui::ContentBlockModel* blocks READ blocks CONSTANT)
    // A long message lays its blocks out over several frames instead of all in one.
    Q_PROPERTY(bool loadsInSteps READ loadsInSteps NOTIFY changed)

public:
    static constexpr int MAX_WIDTH = 700;

    explicit ChatMessageView(QObject* parent = nullptr);

    QString text() const { return text_; }
    void setText(const QString& text);
    bool isUser() const { return is_user_; }
    void setIsUser(bool is_user);
    QDateTime timestamp() const { return timestamp_; }
    void setTimestamp(const QDateTime& timestamp);
    int maxWidth() const { return max_width_; }
    void setMaxWidth(int max_width);
    QVariant steps() const { return steps_; }
    void setSteps(const QVariant& steps);
    QVariant durationSeconds() const { return duration_; }
    void setDurationSeconds(const QVariant& seconds);
    QString modelName() const { return model_name_; }
    QString delivery() const { return delivery_; }
    void setDelivery(const QString& delivery) {
        if (delivery == delivery_) return;
        delivery_ = delivery;
        Q_EMIT changed();
    }
    void setModelName(const QString& name);

    int bubbleWidth() const;
    QString metadata() const;
    QString bubbleColor() const { return is_user_ ? QStringLiteral("BLUE_600") : QStringLiteral("GREY_800"); }
    QString avatarIcon() const { return is_user_ ? QStringLiteral("person") : QStringLiteral("smart_toy"); }
    QString avatarColor() const { return is_user_ ? QStringLiteral("BLUE_700") : QStringLiteral("GREEN_700"); }
    ContentBlockModel* blocks() { return &blocks_; }
    static constexpr int kBlocksLoadedAtOnce = 4;
    bool loadsInSteps() const { return blocks_.rowCount() > kBlocksLoadedAtOnce; }

    // Opens a link tapped in the message in the system's browser, for http, https and mailto only;
    // answers whether it was opened.
    Q_INVOKABLE bool openLink(const QString& url);

    // Where links go (the system browser by default); tests record instead.
    using LinkOpener = std::function<bool(const QUrl&)>;
    static void set_link_opener(LinkOpener opener);

Q_SIGNALS:
    void changed();

private:
    void rebuild();

    QString text_;
    bool is_user_ = false;
    QDateTime timestamp_;
    int max_width_ = MAX_WIDTH;
    QVariant steps_;
    QVariant duration_;
    QString model_name_;
    QString delivery_;
    ContentBlockModel blocks_;
};

class CodeBlockView : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString code READ code WRITE setCode NOTIFY changed)
    Q_PROPERTY(QString language READ language WRITE setLanguage NOTIFY changed)
    Q_PROPERTY(QString languageLabel READ languageLabel NOTIFY changed)

public:
    explicit CodeBlockView(QObject* parent = nullptr);

    QString code() const { return code_; }
    void setCode(const QString& code);
    QString language() const { return language_; }
    void setLanguage(const QString& language);
    QString languageLabel() const;

    // Puts the code on the clipboard when the block is on a page and announces it; a block that is
    // not shown does nothing.
    Q_INVOKABLE bool copy(bool onPage);

Q_SIGNALS:
    void changed();
    void copied(const QString& message);

private:
    QString code_;
    QString language_;
};

}  // namespace tovalin::gui

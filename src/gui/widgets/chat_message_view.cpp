/*
 * Turns a message's text and details into the values a chat bubble draws. Setting the text splits
 * it into blocks through build_message_content() and hands them to the block model in one reset;
 * the model works out gaps, joins and copy text from neighbouring blocks when asked. The other
 * inputs are just stored, and one shared changed() signal makes bindings read the derived values
 * again. Links pass a check before they reach an opener shared by all views.
 */
#include "gui/widgets/chat_message_view.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>

#include "gui/modules/qt_json.h"

namespace tovalin::gui {
namespace {

// A function-local static is built on first use, and the reference lets set_link_opener() replace
// it in place.
ChatMessageView::LinkOpener& link_opener() {
    static ChatMessageView::LinkOpener opener = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
    return opener;
}

QString kind_name(ContentBlock::Kind kind) {
    switch (kind) {
        case ContentBlock::Kind::Markdown: return QStringLiteral("markdown");
        case ContentBlock::Kind::Text: return QStringLiteral("text");
        case ContentBlock::Kind::Rich: return QStringLiteral("rich");
        case ContentBlock::Kind::Code: return QStringLiteral("code");
    }
    // Reached only by a value outside the enumerators; it is then drawn as plain text.
    return QStringLiteral("text");
}

}  // namespace

ContentBlockModel::ContentBlockModel(QObject* parent) : QAbstractListModel(parent) {}

int ContentBlockModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(blocks_.size());
}

QVariant ContentBlockModel::data(const QModelIndex& index, int role) const {
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) return {};
    const ContentBlock& block = blocks_[static_cast<std::size_t>(index.row())];
    switch (role) {
        case KindRole: return kind_name(block.kind);
        case Qt::DisplayRole:
        case TextRole: return qstr(block.text);
        case LanguageRole: return qstr(block.language);
        case HtmlRole: return block.kind == ContentBlock::Kind::Rich ? qstr(inline_segments_html(block.segments)) : QString();
        // Code carries its own flag, while Markdown is joined when the row above is Markdown too.
        // For Markdown, Markdown, Rich the answers are false, true, false.
        case JoinedRole:
            if (block.kind == ContentBlock::Kind::Code) return block.continues;
            return block.kind == ContentBlock::Kind::Markdown && index.row() > 0 &&
                   blocks_[static_cast<std::size_t>(index.row() - 1)].kind == ContentBlock::Kind::Markdown;
        case GoesOnRole: return block.goes_on;
        case GapRole: {
            // The space above the block: a code box's pieces touch, Markdown keeps a reader's spacing.
            if (index.row() == 0) return 0;
            // Row 0 has returned above, so there is a previous block to read.
            const ContentBlock& previous = blocks_[static_cast<std::size_t>(index.row() - 1)];
            if (block.kind == ContentBlock::Kind::Code) return block.continues ? 0 : kParagraphGap;
            if (block.kind == ContentBlock::Kind::Markdown && previous.kind == ContentBlock::Kind::Markdown)
                return markdown_block_gap(previous.text, block.text);
            return kParagraphGap;
        }
        case TableColumnsRole: return block.kind == ContentBlock::Kind::Markdown ? markdown_table_columns(block.text) : 0;
        // Only the drawn indent is capped: blocks nested deeper than the cap line up with each
        // other.
        case IndentRole: return std::min(block.indent, kMostDrawnIndent);
        case CopyTextRole: {
            if (block.kind != ContentBlock::Kind::Code) return QString();
            // One box may be split over several blocks, so the whole list and the row are passed,
            // not this block's text alone.
            return qstr(whole_code(blocks_, static_cast<std::size_t>(index.row())));
        }
        default: return {};
    }
}

QHash<int, QByteArray> ContentBlockModel::roleNames() const {
    return {{KindRole, "kind"},     {TextRole, "text"},     {LanguageRole, "language"}, {HtmlRole, "html"},
            {JoinedRole, "joined"}, {GoesOnRole, "goesOn"}, {CopyTextRole, "copyText"}, {GapRole, "gap"},
            {TableColumnsRole, "tableColumns"}, {IndentRole, "indent"}};
}

// A full reset, because a block's gap and joined roles depend on the row before it: one changed
// block can alter the next one's values as well.
void ContentBlockModel::set_blocks(std::vector<ContentBlock> blocks) {
    beginResetModel();
    blocks_ = std::move(blocks);
    endResetModel();
}

// The block model is a member and also a child of this object. Members are destroyed before the
// QObject base, so it has left the child list by then and is not deleted twice.
ChatMessageView::ChatMessageView(QObject* parent)
    : QObject(parent), timestamp_(QDateTime::currentDateTime()), blocks_(this) {
    rebuild();
}

void ChatMessageView::rebuild() { blocks_.set_blocks(build_message_content(sstr(text_))); }

// The blocks are rebuilt before the signal, since loadsInSteps counts them when its binding is
// read again. Equal text returns early and spares the view a model reset.
void ChatMessageView::setText(const QString& text) {
    if (text == text_) return;
    text_ = text;
    rebuild();
    Q_EMIT changed();
}

void ChatMessageView::setIsUser(bool is_user) {
    if (is_user == is_user_) return;
    is_user_ = is_user;
    Q_EMIT changed();
}

void ChatMessageView::setTimestamp(const QDateTime& timestamp) {
    if (timestamp == timestamp_) return;
    timestamp_ = timestamp;
    Q_EMIT changed();
}

void ChatMessageView::setMaxWidth(int max_width) {
    if (max_width == max_width_) return;
    max_width_ = max_width;
    Q_EMIT changed();
}

// An invalid or null value stands for no step count; metadata() then leaves the field unset.
void ChatMessageView::setSteps(const QVariant& steps) {
    steps_ = steps;
    Q_EMIT changed();
}

void ChatMessageView::setDurationSeconds(const QVariant& seconds) {
    duration_ = seconds;
    Q_EMIT changed();
}

void ChatMessageView::setModelName(const QString& name) {
    if (name == model_name_) return;
    model_name_ = name;
    Q_EMIT changed();
}

int ChatMessageView::bubbleWidth() const { return bubble_width(sstr(text_), max_width_); }

QString ChatMessageView::metadata() const {
    MessageMeta meta;
    meta.is_user = is_user_;
    if (timestamp_.isValid()) {
        const QTime t = timestamp_.time();
        // Seconds are dropped: 14:05:59 becomes 14 * 60 + 5 = 845 minutes, which reads back as
        // 14:05.
        meta.time = std::chrono::hh_mm_ss<std::chrono::minutes>(std::chrono::minutes(t.hour() * 60 + t.minute()));
    }
    // Without this test toInt() would turn a missing value into 0 and pass it on as a real count.
    if (steps_.isValid() && !steps_.isNull()) meta.steps = steps_.toInt();
    if (duration_.isValid() && !duration_.isNull()) meta.duration_seconds = duration_.toDouble();
    meta.model_name = sstr(model_name_);
    meta.delivery = sstr(delivery_);
    return qstr(format_metadata(meta));
}

// A refused link answers false and never reaches the opener; otherwise the answer is the opener's
// own.
bool ChatMessageView::openLink(const QString& url) {
    if (!is_openable_link(sstr(url))) return false;
    return link_opener()(QUrl(url.trimmed()));
}

// Takes effect for every view at once. The opener must be callable: openLink() calls it untested,
// and an empty std::function throws.
void ChatMessageView::set_link_opener(LinkOpener opener) { link_opener() = std::move(opener); }

CodeBlockView::CodeBlockView(QObject* parent) : QObject(parent) {}

void CodeBlockView::setCode(const QString& code) {
    if (code == code_) return;
    code_ = code;
    Q_EMIT changed();
}

void CodeBlockView::setLanguage(const QString& language) {
    if (language == language_) return;
    language_ = language;
    Q_EMIT changed();
}

QString CodeBlockView::languageLabel() const { return qstr(code_language_label(sstr(language_))); }

// The clipboard is written before copied() goes out, so the announcement never precedes the copy.
bool CodeBlockView::copy(bool onPage) {
    if (!onPage) return false;
    QGuiApplication::clipboard()->setText(code_);
    Q_EMIT copied(QStringLiteral("Code copied to clipboard!"));
    return true;
}

}  // namespace tovalin::gui

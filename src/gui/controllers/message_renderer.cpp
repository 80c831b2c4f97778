/*
 * Builds what one assistant message shows from the run's events. BubbleItemModel holds the
 * notices, steps, tool cards and errors as flat rows with folding groups, while TextBlockModel
 * holds a Markdown text as finished blocks plus one growing tail. Streamed text is cleaned,
 * buffered for the current step or for the answer, held back by a throttle, and then laid out by
 * render_markdown. start() has to come first, because the methods that add rows do nothing before
 * it. A reply then ends through finalize_text and finalize_message_bubble, show_error or
 * show_stopped, which also lay out text still waiting. The renderer deletes itself once it is
 * released and no view is attached.
 */
#include "gui/controllers/message_renderer.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include <QDateTime>

#include "gui/i18n/i18n.h"
#include "gui/modules/qt_json.h"
#include "gui/modules/tool_result_summary.h"
#include "gui/widgets/chat_content.h"
#include "gui/widgets/skill_card_views.h"
#include "middleware/llm/tool_call_cleaning.h"
#include "utils/text.h"

namespace tovalin::gui {

using ordered_json = nlohmann::ordered_json;

namespace {

// The switch has no default, so a compiler that checks enum switches can point at a Kind added
// later. The return after it covers a value outside the listed ones.
QString kind_name(BubbleItemModel::Kind kind) {
    switch (kind) {
        case BubbleItemModel::Kind::Notice: return QStringLiteral("notice");
        case BubbleItemModel::Kind::StepHeader: return QStringLiteral("step");
        case BubbleItemModel::Kind::StepText: return QStringLiteral("step_text");
        case BubbleItemModel::Kind::Tool: return QStringLiteral("tool");
        case BubbleItemModel::Kind::Skill: return QStringLiteral("skill");
        case BubbleItemModel::Kind::Error: return QStringLiteral("error");
    }
    return QStringLiteral("notice");
}

double wall_clock() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

// Finds the common prefix byte by byte, then steps back over UTF-8 continuation bytes so that both
// excerpts begin at a whole character. For "abc" and "abd" the prefix is 2 bytes, and the note
// reads: 3 chars replaced by 3 chars, first difference at character 2: "c" -> "d". When one text
// is a prefix of the other, before[at] may read the terminating null, which std::string allows.
std::string describe_text_change(const std::string& before, const std::string& after) {
    std::size_t at = 0;
    while (at < before.size() && at < after.size() && before[at] == after[at]) ++at;
    while (at > 0 && (static_cast<unsigned char>(before[at]) & 0xC0) == 0x80) --at;  // a whole character
    const auto excerpt = [at](const std::string& text) {
        // An excerpt may start at the very end of its text: for "ab" and "abc" the first is empty
        // and the second is "c". substr accepts a start equal to the size but throws beyond it.
        std::string piece = utils::cp_cut(text.substr(std::min(at, text.size())), 40);
        std::string shown;
        for (const char c : piece) {
            // Line breaks and tabs are written as escapes so that the note stays on one line.
            if (c == '\n') shown += "\\n";
            else if (c == '\r') shown += "\\r";
            else if (c == '\t') shown += "\\t";
            else shown += c;
        }
        return "\"" + shown + "\"";
    };
    return std::to_string(utils::cp_length(before)) + " chars replaced by " + std::to_string(utils::cp_length(after)) +
           " chars, first difference at character " + std::to_string(utils::cp_length(std::string_view(before).substr(0, at))) +
           ": " + excerpt(before) + " -> " + excerpt(after);
}

// A skill can also be called under its own name: tool "report" with {"skill_name": "report"}
// counts as a skill run, while {"skill_name": "other"} leaves it an ordinary tool call.
bool is_execute_skill_call(const std::string& tool_name, const ordered_json& arguments) {
    if (tool_name == "execute_skill") return true;
    if (!arguments.is_object() || arguments.empty()) return false;
    const auto it = arguments.find("skill_name");
    return it != arguments.end() && it->is_string() && it->get<std::string>() == tool_name;
}

std::string tool_params_text(const ordered_json& arguments) {
    std::string text;
    try {
        text = utils::json_dumps(arguments);
    } catch (const std::exception&) {
        // The replace handler puts U+FFFD in place of invalid UTF-8 instead of throwing, so broken
        // argument text still gives something to show.
        text = arguments.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
    }
    return utils::cp_cut(text, 220);
}

// ---- BubbleItemModel ------------------------------------------------------------------------------

BubbleItemModel::BubbleItemModel(QObject* parent) : QAbstractListModel(parent) {}

// Qt also asks for the children of a row. A flat list has to answer 0 there, or a view could take
// it for a tree.
int BubbleItemModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(items_.size());
}

QVariant BubbleItemModel::data(const QModelIndex& index, int role) const {
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) return {};
    const Item& item = items_[static_cast<std::size_t>(index.row())];
    const Group* group = item.group >= 0 ? &groups_[static_cast<std::size_t>(item.group)] : nullptr;
    // The step header belongs to the group but not to its body, so it stays visible when the group
    // is folded and can be used to open it again.
    const bool in_body = group && item.kind != Kind::StepHeader;
    switch (role) {
        case KindRole: return kind_name(item.kind);
        case Qt::DisplayRole:
        case TextRole: return item.text;
        case NoticeKindRole: return item.notice_kind;
        case ParamsRole: return item.params;
        case ViewRole: return QVariant::fromValue(item.view.data());
        case InBodyRole: return in_body;
        // Folding hides body rows through this role and removes nothing, so row numbers stay the
        // same and the cards and texts in the rows survive.
        case VisibleRole: return !in_body || group->expanded;
        case BorderColorRole: return group ? group->border : QString();
        case ArrowRole: return group ? group->arrow : QString();
        case ExpandedRole: return group ? group->expanded : false;
        case GroupRole: return item.group;
        default: return {};
    }
}

// The delegates bind to these strings, so a name changed here has to change there too. VisibleRole
// goes out as "shown", not "visible".
QHash<int, QByteArray> BubbleItemModel::roleNames() const {
    return {{KindRole, "kind"},         {TextRole, "text"},         {NoticeKindRole, "noticeKind"},
            {ParamsRole, "params"},     {ViewRole, "view"},         {InBodyRole, "inBody"},
            {VisibleRole, "shown"},     {BorderColorRole, "borderColor"}, {ArrowRole, "arrow"},
            {ExpandedRole, "expanded"}, {GroupRole, "group"}};
}

// The returned id is the group's index in groups_, and it stays valid because nothing here removes
// a group. Add the group before the first item that refers to it: data() indexes groups_ with the
// item's group unchecked, except that a negative number means no group.
int BubbleItemModel::add_group(Group group) {
    groups_.push_back(std::move(group));
    return static_cast<int>(groups_.size()) - 1;
}

// A row outside the list, -1 by convention, means append. The row is settled before
// beginInsertRows, which must announce the real position. An insert in the middle shifts the rows
// after it, so callers look rows up again instead of keeping their numbers.
int BubbleItemModel::insert(int row, Item item) {
    if (row < 0 || row > static_cast<int>(items_.size())) row = static_cast<int>(items_.size());
    beginInsertRows({}, row, row);
    items_.insert(items_.begin() + row, std::move(item));
    endInsertRows();
    return row;
}

// A row outside the list is ignored, which lets callers pass the -1 of a failed row_of straight
// in.
void BubbleItemModel::set_text(int row, const QString& text) {
    if (row < 0 || row >= static_cast<int>(items_.size())) return;
    items_[static_cast<std::size_t>(row)].text = text;
    const auto idx = index(row);
    Q_EMIT dataChanged(idx, idx, {TextRole, Qt::DisplayRole});
}

void BubbleItemModel::set_notice(int row, const QString& text, const QString& notice_kind) {
    if (row < 0 || row >= static_cast<int>(items_.size())) return;
    auto& item = items_[static_cast<std::size_t>(row)];
    item.text = text;
    item.notice_kind = notice_kind;
    const auto idx = index(row);
    Q_EMIT dataChanged(idx, idx, {TextRole, Qt::DisplayRole, NoticeKindRole});
}

// The view that was there before is not deleted. That is left to the caller, as on_tool_result
// does after the swap.
void BubbleItemModel::set_view(int row, QObject* view) {
    if (row < 0 || row >= static_cast<int>(items_.size())) return;
    items_[static_cast<std::size_t>(row)].view = view;
    const auto idx = index(row);
    Q_EMIT dataChanged(idx, idx, {ViewRole});
}

// Call this after changing a Group through groups(), since such a change bypasses the model and
// sends no signal of its own. The header needs the new arrow and the body rows their new
// visibility, so each row of the group is reported.
void BubbleItemModel::group_changed(int group) {
    for (int row = 0; row < static_cast<int>(items_.size()); ++row) {
        if (items_[static_cast<std::size_t>(row)].group != group) continue;
        const auto idx = index(row);
        Q_EMIT dataChanged(idx, idx, {VisibleRole, BorderColorRole, ArrowRole, ExpandedRole});
    }
}

// Callers insert at the result plus one, which keeps a step's rows together even when later rows
// follow them. The header row added by on_step_started ensures that a step's group has a row to
// find. Without one, -1 plus one would put the new row at the top of the list.
int BubbleItemModel::last_row_of_group(int group) const {
    for (int row = static_cast<int>(items_.size()) - 1; row >= 0; --row) {
        if (items_[static_cast<std::size_t>(row)].group == group) return row;
    }
    return -1;
}

// Gives the first match. That is enough for StepHeader and StepText, which a group holds at most
// once, but not for tool or skill cards, which can repeat.
int BubbleItemModel::row_of(int group, Kind kind) const {
    for (std::size_t row = 0; row < items_.size(); ++row) {
        if (items_[row].group == group && items_[row].kind == kind) return static_cast<int>(row);
    }
    return -1;
}

// Compares addresses, so pass a real object: null would match the first row that has no view.
int BubbleItemModel::row_of_view(const QObject* view) const {
    for (std::size_t row = 0; row < items_.size(); ++row) {
        if (items_[row].view == view) return static_cast<int>(row);
    }
    return -1;
}

// ---- TextBlockModel -------------------------------------------------------------------------------

TextBlockModel::TextBlockModel(QObject* parent) : QAbstractListModel(parent) {}

// The tail row, when there is one, comes last, at index blocks_.size(). The edits below rely on
// this: a change in blocks_ never has to step around the tail.
int TextBlockModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(blocks_.size()) + (has_tail_row_ ? 1 : 0);
}

QVariant TextBlockModel::data(const QModelIndex& index, int role) const {
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) return {};
    const auto row = static_cast<std::size_t>(index.row());
    const Piece& piece = row < blocks_.size() ? blocks_[row] : tail_;
    switch (role) {
        case Qt::DisplayRole:
        case TextRole: return piece.text;
        case ContinuesRole: return piece.continues;
        case GoesOnRole: return piece.goes_on;
        case KindRole: return piece.is_code ? QStringLiteral("code") : QStringLiteral("markdown");
        case CodeRole: return piece.code;
        case LanguageRole: return piece.language;
        // The row above is in blocks_ even when this row is the tail, since the tail comes last.
        // blocks_[row - 1] is therefore in range for any row above 0.
        case GapRole: {
            // Between two Markdown blocks, the space a reader expects (a code box keeps its own).
            if (row == 0 || piece.is_code || blocks_[row - 1].is_code) return 0;
            return markdown_block_gap(sstr(blocks_[row - 1].text), sstr(piece.text));
        }
        case TableColumnsRole: return piece.is_code ? 0 : markdown_table_columns(sstr(piece.text));
        // Just the drawn indent is capped. The piece keeps its real one, which also counts when
        // blocks are compared.
        case IndentRole: return std::min(piece.indent, kMostDrawnIndent);
        default: return {};
    }
}

QHash<int, QByteArray> TextBlockModel::roleNames() const {
    return {{TextRole, "blockText"},     {KindRole, "kind"},           {CodeRole, "code"},
            {LanguageRole, "language"}, {ContinuesRole, "continues"}, {GoesOnRole, "goesOn"}, {GapRole, "gap"},
            {TableColumnsRole, "tableColumns"}, {IndentRole, "indent"}};
}

// Leaves out the growing tail, so the result can be shorter than rowCount().
std::vector<QString> TextBlockModel::blocks() const {
    std::vector<QString> texts;
    texts.reserve(blocks_.size());
    for (const auto& piece : blocks_) texts.push_back(piece.text);
    return texts;
}

void TextBlockModel::row_changed(int row, const Piece& before, const Piece& after) {
    // Only the roles that read differently: the view of the growing block takes its text again on
    // every piece, but its kind, language and joins seldom change.
    QList<int> roles;
    // The gap and the table columns are worked out from the text in data(), so they go out along
    // with it.
    if (before.text != after.text) roles << TextRole << Qt::DisplayRole << GapRole << TableColumnsRole;
    if (before.is_code != after.is_code) roles << KindRole;
    if (before.code != after.code) roles << CodeRole;
    if (before.language != after.language) roles << LanguageRole;
    if (before.continues != after.continues) roles << ContinuesRole;
    if (before.goes_on != after.goes_on) roles << GoesOnRole;
    if (before.indent != after.indent) roles << IndentRole;
    // Qt reads an empty role list as "all roles changed", so without this return an unchanged row
    // would be drawn anew in full.
    if (roles.isEmpty()) return;
    const auto idx = index(row);
    Q_EMIT dataChanged(idx, idx, roles);
}

namespace {

// The values follow the order of Piece's fields, with is_code, code and language filled in below.
// A fenced block keeps its whole source in text as well, so comparing pieces still notices a
// changed fence.
TextBlockModel::Piece piece_of(const std::string& text, bool continues, bool goes_on, int indent) {
    TextBlockModel::Piece piece{QString::fromStdString(text), continues, goes_on, false, {}, {}, indent};
    if (const auto code = fenced_code(text)) {
        piece.is_code = true;
        piece.code = qstr(code->code);
        piece.language = qstr(code_language_label(code->language));
    }
    return piece;
}

TextBlockModel::Piece piece_of(const MarkdownBlock& block) {
    return piece_of(block.text, block.continues_code, block.code_goes_on, block.indent);
}

}  // namespace

// Takes the whole text so far, not just the new piece. With "One\n\n" committed, "One\n\nTwo"
// counts as grown and is split from tail_point_ on, while "Un\n\nTwo" counts as replaced and is
// split from the start. The first call finds nothing committed and so counts as grown. The return
// value is the full tail, even when show_tail holds part of it back.
std::string TextBlockModel::update(const std::string& text) {
    // A text that grew keeps every finished block: only what follows the last of them is split again
    // (splitting the whole answer on every piece costs in proportion to the answer).
    const bool grown = text.size() >= committed_text_.size() && text.compare(0, committed_text_.size(), committed_text_) == 0;
    // tail_point_ describes a place in the committed text, so it may be reused only while that
    // text is still the prefix.
    const MarkdownBlocks split = split_markdown_blocks(text, grown ? tail_point_ : MarkdownSplitPoint{});
    const auto& finished = split.finished;
    if (grown) {
        std::size_t next = 0;
        if (!finished.empty() && has_tail_row_) {
            // The growing block's row shows it finished.
            blocks_.push_back(piece_of(finished.front()));
            // One more block and one tail row fewer leave rowCount() unchanged, so a data change
            // is enough and the delegate is kept. tail_ still holds the old content, which
            // row_changed compares with the finished block.
            has_tail_row_ = false;
            row_changed(static_cast<int>(blocks_.size()) - 1, tail_, blocks_.back());
            next = 1;
        }
        // Further finished blocks get rows of their own. The tail row is gone by now, so they go
        // at the end: if three blocks finish at once and the first took over row 3, first is 4 and
        // rows 4 to 5 are announced, since Qt wants the last row inclusive.
        if (next < finished.size()) {
            const int first = static_cast<int>(blocks_.size());
            beginInsertRows({}, first, first + static_cast<int>(finished.size() - next) - 1);
            for (std::size_t i = next; i < finished.size(); ++i) blocks_.push_back(piece_of(finished[i]));
            endInsertRows();
        }
        // committed_text_ gathers the blocks' source, not their display text, because the next
        // call compares it byte for byte with the start of the new text.
        for (const auto& block : finished) committed_text_ += block.source;
    } else {
        // Replaced (a final text that differs, most often only trimmed): the blocks that still read
        // the same stay as they are, and only the others are laid out again.
        std::vector<Piece> wanted;
        wanted.reserve(finished.size());
        for (const auto& block : finished) wanted.push_back(piece_of(block));
        replace_blocks(wanted);
        // What is not tail is committed: a text of 100 bytes with a tail source of 30 commits the
        // first 70.
        committed_text_ = text.substr(0, text.size() - split.tail_source.size());
    }
    // The tail's state is stored before show_tail, which reads it from these fields, and it is
    // also what a later end() shows.
    tail_point_ = split.tail_point;
    whole_tail_ = split.tail;
    tail_continues_code_ = split.tail_continues_code;
    tail_indent_ = split.tail_indent;
    show_tail();
    return split.tail;
}

// With show false this just lifts the holding back, so that the next update() lays the tail out
// whole in one go instead of once in part and once in full.
void TextBlockModel::end(bool show) {
    ended_ = true;
    if (show) show_tail();
}

// While the text streams, streamed_part decides how much of the tail is shown. After end() the
// whole tail is. It is drawn again from whole_tail_, so nothing held back is lost.
void TextBlockModel::show_tail() {
    const std::string_view shown = ended_ ? std::string_view(whole_tail_) : streamed_part(whole_tail_);
    set_tail(piece_of(std::string(shown), tail_continues_code_, false, tail_indent_));
}

// Keeps the tail row in step with its text: an empty text has no row, a first text inserts one, a
// different one changes it in place, and an equal one sends no signal.
void TextBlockModel::set_tail(const Piece& tail) {
    const int row = static_cast<int>(blocks_.size());
    if (tail.text.isEmpty()) {
        if (!has_tail_row_) return;
        beginRemoveRows({}, row, row);
        // The flag counts in rowCount(), so it has to change between the begin and end calls, as
        // Qt requires of a model's row count.
        has_tail_row_ = false;
        tail_ = {};
        endRemoveRows();
    } else if (!has_tail_row_) {
        beginInsertRows({}, row, row);
        tail_ = tail;
        has_tail_row_ = true;
        endInsertRows();
    } else if (!(tail == tail_)) {
        const Piece before = std::exchange(tail_, tail);
        row_changed(row, before, tail_);
    }
}

// Turns blocks_ into wanted with as few row signals as a short look ahead can find. From A, B, C
// to A, C: A matches, C is found one place further on, so row 1 (B) is removed, and then C matches
// and keeps its row.
void TextBlockModel::replace_blocks(const std::vector<Piece>& wanted) {
    // A greedy diff: a block found again a few places on was preceded by removed (or new) blocks;
    // any other pair that differs is one block changed in place.
    constexpr std::size_t kLookAhead = 8;
    // 0 can stand for "not found" because both searches start at 1 or later. Only kLookAhead
    // places are tried, which keeps the cost of a long, very different text in proportion to its
    // length.
    const auto find = [](const std::vector<Piece>& list, std::size_t from, const Piece& block) -> std::size_t {
        for (std::size_t k = from; k < std::min(list.size(), from + kLookAhead); ++k)
            if (list[k] == block) return k;
        return 0;
    };
    std::size_t row = 0;
    std::size_t i = 0;
    while (i < wanted.size() && row < blocks_.size()) {
        if (blocks_[row] == wanted[i]) {
            ++row;
            ++i;
        } else if (const std::size_t k = find(blocks_, row + 1, wanted[i])) {
            beginRemoveRows({}, static_cast<int>(row), static_cast<int>(k) - 1);
            blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(row), blocks_.begin() + static_cast<std::ptrdiff_t>(k));
            endRemoveRows();
        } else if (const std::size_t n = find(wanted, i + 1, blocks_[row])) {
            // wanted[i] up to wanted[n - 1] are new blocks in front of the current one. With row
            // and i at 2 and n at 4, they become rows 2 and 3, the old row 2 moves to 4, and the
            // next round matches it with wanted[4].
            beginInsertRows({}, static_cast<int>(row), static_cast<int>(row + (n - i)) - 1);
            blocks_.insert(blocks_.begin() + static_cast<std::ptrdiff_t>(row), wanted.begin() + static_cast<std::ptrdiff_t>(i),
                           wanted.begin() + static_cast<std::ptrdiff_t>(n));
            endInsertRows();
            row += n - i;
            i = n;
        } else {
            const Piece before = std::exchange(blocks_[row], wanted[i]);
            row_changed(static_cast<int>(row), before, blocks_[row]);
            ++row;
            ++i;
        }
    }
    // One of the two lists has run out here, so at most one of these two steps runs: surplus old
    // blocks are removed, or missing ones are appended ahead of the tail row.
    if (row < blocks_.size()) {
        beginRemoveRows({}, static_cast<int>(row), static_cast<int>(blocks_.size()) - 1);
        blocks_.resize(row);
        endRemoveRows();
    }
    if (i < wanted.size()) {
        beginInsertRows({}, static_cast<int>(row), static_cast<int>(row + wanted.size() - i) - 1);
        blocks_.insert(blocks_.end(), wanted.begin() + static_cast<std::ptrdiff_t>(i), wanted.end());
        endInsertRows();
    }
}

// ---- MessageRenderer ------------------------------------------------------------------------------

MessageRenderer::MessageRenderer(double flush_interval, int page_width, Clock clock, QObject* parent)
    : QObject(parent), flush_interval_(flush_interval), clock_(std::move(clock)), items_(this), blocks_(this) {
    const int width = page_width > 0 ? page_width : 1200;
    // Takes 95% of the page less 400 pixels, kept between 500 and 900: a page of 1200 gives 760,
    // one of 800 gives 380 and so 500, and one of 1400 gives 950 and so 900.
    bubble_width_ = std::max(500, std::min(static_cast<int>((width - 280 - 120) * 0.95), 900));
    // Shows text that the throttle held back when no further piece arrives to push it out. Without
    // it, the last few characters before a pause would stay hidden until the next event.
    held_text_timer_.setSingleShot(true);
    connect(&held_text_timer_, &QTimer::timeout, this, [this]() {
        if (pending_text_.empty()) return;  // shown meanwhile by a later piece or the reply's end
        render_markdown();
        pending_text_.clear();
        flush(/*force=*/true);
    });
}

MessageRenderer::~MessageRenderer() = default;

double MessageRenderer::now() const { return clock_ ? clock_() : wall_clock(); }

// A second call changes nothing, so the message keeps the time of its first start.
void MessageRenderer::start(const std::string&) {
    if (started_) return;
    started_ = true;
    time_text_ = QDateTime::currentDateTime().toString(QStringLiteral("HH:mm"));
    mark_dirty();
}

void MessageRenderer::add_event(const ordered_json&) {}

// Appends to the item rows. The answer's text lives in a model of its own, so these rows never
// come between its blocks.
void MessageRenderer::place_before_content(BubbleItemModel::Item item) { items_.insert(-1, std::move(item)); }

// The item takes on the step's group, so it folds with the step, and it goes after the group's
// last row. With no step open it is appended as a row without a group.
void MessageRenderer::place_in_current_step(BubbleItemModel::Item item) {
    if (current_step_) {
        const auto it = steps_.find(*current_step_);
        if (it != steps_.end()) {
            item.group = it->second.group;
            items_.insert(items_.last_row_of_group(it->second.group) + 1, std::move(item));
            return;
        }
    }
    place_before_content(std::move(item));
}

void MessageRenderer::add_system_message(const std::string& message, const std::string& msg_type) {
    if (!started_) return;
    place_before_content({BubbleItemModel::Kind::Notice, -1, qstr(message), qstr(msg_type), {}, nullptr});
    mark_dirty();
}

void MessageRenderer::add_progress_notice(const std::string& message) {
    if (!started_) return;
    add_system_message(message, "system");
    // The notice is later found again by its text, so progress_notice_ must match what the row
    // shows.
    progress_notice_ = qstr(message);
}

void MessageRenderer::follow_status(const std::string& status) {
    const QString text = qstr(status);
    if (progress_notice_.isEmpty() || text.isEmpty() || text == progress_notice_) return;
    // turn_progress_notice forgets the notice once it has changed it, so the new text is
    // remembered here and the next status can find the row again.
    if (turn_progress_notice(text, QStringLiteral("system"))) progress_notice_ = text;
}

// Unlike follow_status, this leaves progress_notice_ empty, so later statuses no longer change the
// row.
bool MessageRenderer::end_progress_notice(const std::string& text, const std::string& kind) {
    return turn_progress_notice(qstr(text), qstr(kind));
}

// Looks the row up by kind and text instead of keeping its number, which an insert further up
// would make stale. Returns false when no notice is being followed or its row is not found, so
// that the caller can add a row of its own.
bool MessageRenderer::turn_progress_notice(const QString& text, const QString& notice_kind) {
    if (progress_notice_.isEmpty()) return false;
    const auto& items = items_.items();
    for (std::size_t row = 0; row < items.size(); ++row) {
        if (items[row].kind == BubbleItemModel::Kind::Notice && items[row].text == progress_notice_) {
            items_.set_notice(static_cast<int>(row), text, notice_kind);
            progress_notice_.clear();
            return true;
        }
    }
    return false;
}

// Until the step finishes, cards and streamed text go into its group. The header goes in right
// away and gives the group the row after which the others are placed.
void MessageRenderer::on_step_started(int step) {
    if (!started_) return;
    BubbleItemModel::Group group;
    group.step = step;
    const int id = items_.add_group(group);
    // A number that comes again opens a new group; the earlier one stays where it is.
    steps_[step] = StepState{id, {}, 0, false};
    current_step_ = step;
    place_before_content({BubbleItemModel::Kind::StepHeader, id,
                          qstr(t("chat.step_progress", std::nullopt, {{"step", step}})), {}, {}, nullptr});
    mark_dirty();
}

// An unknown or already folded group is left alone, so no needless change is reported.
void MessageRenderer::collapse(int group_id) {
    if (group_id < 0 || group_id >= static_cast<int>(items_.groups().size())) return;
    auto& group = items_.groups()[static_cast<std::size_t>(group_id)];
    if (!group.expanded) return;
    group.expanded = false;
    group.arrow = QStringLiteral("chevron_right");
    items_.group_changed(group_id);
}

// Leaves the step that finished last open and folds the one that finished before it: when step 2
// finishes, step 1 folds. A step finished with "finalize" folds at once.
void MessageRenderer::on_step_finished(int step, const std::string& status) {
    if (last_finished_step_ && *last_finished_step_ != step) {
        const auto prev = steps_.find(*last_finished_step_);
        if (prev != steps_.end()) collapse(prev->second.group);
    }
    const auto it = steps_.find(step);
    if (it != steps_.end()) {
        const int group_id = it->second.group;
        auto& group = items_.groups()[static_cast<std::size_t>(group_id)];
        const bool finalize = status == "finalize";
        group.border = finalize ? QStringLiteral("GREEN_400") : QStringLiteral("BLUE_300");
        // An empty arrow marks a step that is still running, and toggleStep and end_open_steps
        // both rely on that. An arrow already set is kept, so it goes on matching the group's open
        // or folded state.
        if (group.arrow.isEmpty()) group.arrow = finalize ? QStringLiteral("chevron_right") : QStringLiteral("expand_more");
        items_.set_text(items_.row_of(group_id, BubbleItemModel::Kind::StepHeader), qstr(t("chat.step_finalize", std::nullopt, {{"step", step}, {"status", status}})));
        items_.group_changed(group_id);
        if (finalize) collapse(group_id);
        // Its text is whole: a table's last row shows.
        if (it->second.blocks) it->second.blocks->end();
    }
    last_finished_step_ = step;
    // A late finish for an earlier step must not close the one that is running now.
    if (current_step_ == step) current_step_.reset();
    mark_dirty();
}

void MessageRenderer::toggleStep(int group_id) {
    if (group_id < 0 || group_id >= static_cast<int>(items_.groups().size())) return;
    auto& group = items_.groups()[static_cast<std::size_t>(group_id)];
    if (group.arrow.isEmpty()) return;  // only a finished step folds
    group.expanded = !group.expanded;
    group.arrow = group.expanded ? QStringLiteral("expand_more") : QStringLiteral("chevron_right");
    items_.group_changed(group_id);
    // Drawn at once and without scrolling, so the step the user clicked does not jump away.
    flush(/*force=*/true, /*scroll_to_bottom=*/false);
}

void MessageRenderer::on_tool_start(const std::string& tool_call_id, const std::string& tool_name,
                                    const ordered_json& arguments) {
    if (!started_) return;
    if (is_execute_skill_call(tool_name, arguments)) {
        // Stays "unknown" when skill_name is missing, empty or not a string.
        std::string skill = "unknown";
        if (arguments.is_object()) {
            const auto it = arguments.find("skill_name");
            if (it != arguments.end() && it->is_string() && !it->get<std::string>().empty()) skill = it->get<std::string>();
        }
        auto* card = new SkillExecutionView(this);
        card->setSkillName(qstr(skill));
        // Skill steps carry no call id, so they go to the card kept here, the one started last.
        // The map entry below lets on_tool_result recognise the call as a skill run.
        active_skill_execution_ = card;
        active_tool_widgets_[tool_call_id] = card;
        place_in_current_step({BubbleItemModel::Kind::Skill, -1, {}, {}, {}, card});
        // The agent's progress callback is registered on the agent's own loop by the reply's driver
        // (message_controller.cpp), so that no step of the skill can run before it.
    } else {
        auto* card = new SkillCallView(this);
        card->setSkillName(qstr(tool_name));
        card->setStatus(QStringLiteral("running"));
        QString params;
        // Empty objects, empty arrays and null give no parameter line, while a bare value such as
        // 5 does.
        if ((arguments.is_object() || arguments.is_array()) ? !arguments.empty() : !arguments.is_null()) {
            params = qstr(t("chat.skill_params", std::nullopt, {{"params", tool_params_text(arguments)}}));
        }
        active_tool_widgets_[tool_call_id] = card;
        place_in_current_step({BubbleItemModel::Kind::Tool, -1, {}, {}, params, card});
    }
    mark_dirty();
}

// This card is not entered under a tool call id, so its result comes through on_skill_finished and
// not through on_tool_result.
void MessageRenderer::on_skill_start(const std::string& skill_name) {
    if (!started_) return;
    auto* card = new SkillExecutionView(this);
    card->setSkillName(qstr(skill_name.empty() ? std::string("unknown") : skill_name));
    active_skill_execution_ = card;
    place_in_current_step({BubbleItemModel::Kind::Skill, -1, {}, {}, {}, card});
    mark_dirty();
}

void MessageRenderer::on_skill_step(int step_number, const std::string& tool_name, const std::string& status,
                                    const std::string& signal, const std::string& summary) {
    if (!active_skill_execution_) return;
    active_skill_execution_->add_step(step_number, tool_name, status, signal, summary);
    mark_dirty(/*force=*/true);
}

void MessageRenderer::on_skill_finished(const ordered_json& result) {
    if (!active_skill_execution_) return;
    active_skill_execution_->set_final_result(result);
    // The card stays on screen but is no longer the active one, so steps that arrive later are
    // ignored.
    active_skill_execution_.clear();
    mark_dirty();
}

// A skill run keeps its card, with its steps, and gets the result added, parsed first if it came
// as a JSON string. An ordinary tool's running card is replaced by a new one in the same row. A
// result with an unknown call id is ignored.
void MessageRenderer::on_tool_result(const std::string& tool_call_id, const std::string& tool_name,
                                     const ordered_json& result) {
    if (!started_) return;
    const auto it = active_tool_widgets_.find(tool_call_id);
    if (it == active_tool_widgets_.end() || it->second.isNull()) return;
    QObject* old = it->second.data();
    if (qobject_cast<SkillExecutionView*>(old)) {
        std::optional<ordered_json> parsed;
        if (result.is_string()) {
            parsed = utils::json_parse(result.get<std::string>());
        } else {
            parsed = result;
        }
        if (parsed) on_skill_finished(*parsed);
        return;
    }
    const ToolResultDisplay display = format_tool_result_for_display(tool_name, result);
    const bool failed = is_error_tool_result(result, display.parsed);
    auto* card = new SkillCallView(this);
    card->setSkillName(qstr(tool_name));
    card->setStatus(failed ? QStringLiteral("error") : QStringLiteral("success"));
    card->setResult(qstr(display.text));
    const int row = items_.row_of_view(old);
    if (row >= 0) {
        // Only the view of the row changes, so the parameter line from the start of the call
        // stays.
        items_.set_view(row, card);
    } else {
        place_before_content({BubbleItemModel::Kind::Tool, -1, {}, {}, {}, card});
    }
    // The row already points to the new card, so no delegate is handed the old one again.
    // deleteLater puts the deletion off until control is back in the event loop.
    old->deleteLater();
    // Keeps the id usable: a further result for the same call replaces this card in turn.
    it->second = card;
    mark_dirty();
}

// Text goes to the current step if there is one, otherwise to the answer. A delta that is empty
// once its control tokens are stripped leaves no trace, not even a text panel.
void MessageRenderer::on_text_delta(const std::string& delta) {
    if (delta.empty()) return;
    const std::string clean = llm::strip_control_tokens(delta);
    if (clean.empty()) return;
    bool taken = false;
    if (current_step_) {
        auto it = steps_.find(*current_step_);
        if (it != steps_.end()) {
            StepState& step = it->second;
            step.buffer += clean;
            pending_text_ += clean;
            // The panel is made with the step's first text, so a step that just calls tools has
            // none. Later text joins the same panel, even when a tool card came in between.
            if (!step.has_text_panel) {
                step.blocks = new TextBlockModel(this);
                BubbleItemModel::Item panel{BubbleItemModel::Kind::StepText, step.group, {}, {}, {}, step.blocks};
                items_.insert(items_.last_row_of_group(step.group) + 1, std::move(panel));
                step.has_text_panel = true;
            }
            taken = true;
        }
    }
    if (!taken) {
        if (!started_) return;
        full_response_ += clean;
        pending_text_ += clean;
    }
    dirty_ = true;
    const double t_now = now();
    // Laid out at once when enough characters wait or the interval has passed, which bounds the
    // number of layouts in a fast stream. Otherwise the timer takes over: an interval of 0.25
    // gives 250 ms. A running timer is not restarted, so a steady trickle of small pieces cannot
    // keep putting it off.
    if (utils::cp_length(pending_text_) >= kMinCharsPerFlush || t_now - last_flush_time_ >= flush_interval_) {
        render_markdown();
        pending_text_.clear();
        last_flush_time_ = t_now;
    } else if (!held_text_timer_.isActive()) {
        held_text_timer_.start(std::chrono::milliseconds(std::max(1, static_cast<int>(flush_interval_ * 1000))));
    }
}

// Lays out just the texts that changed. Step buffers only grow, so a different byte count is proof
// enough. The answer can be replaced by one of equal length, which is why text_replaced_ is
// checked as well.
void MessageRenderer::render_markdown() {
    bool changed = false;
    for (auto& [n, step] : steps_) {
        if (!step.has_text_panel || step.buffer.size() == step.shown_bytes) continue;
        const int row = items_.row_of(step.group, BubbleItemModel::Kind::StepText);
        if (row < 0) continue;
        step.shown_bytes = step.buffer.size();
        items_.set_text(row, qstr(step.buffer));
        if (step.blocks) step.blocks->update(step.buffer);
        changed = true;
    }
    if (!full_response_.empty() && (text_replaced_ || full_response_.size() != shown_bytes_)) {
        const bool had_text = shown_bytes_ > 0;
        // The new state is stored before the signals go out, so a slot that reads it back does not
        // see the old one.
        shown_bytes_ = full_response_.size();
        text_replaced_ = false;
        if (!had_text) Q_EMIT hasTextChanged();
        tail_text_ = qstr(blocks_.update(full_response_));
        Q_EMIT textChanged();
        changed = true;
    }
    if (changed && has_page_) {
        refresh();
        Q_EMIT scrollRequested();
    }
}

// Takes over the run's final text if it differs from what was streamed. A missing or empty final
// text keeps the streamed one, so an answer already on screen is not wiped.
void MessageRenderer::finalize_text(const std::optional<std::string>& final_text) {
    bool changed = false;
    if (final_text && !final_text->empty()) {
        if (*final_text != full_response_) {
            Q_EMIT debugNote(QStringLiteral("[FINALIZE] TEXT MISMATCH: %1")
                                 .arg(qstr(describe_text_change(full_response_, *final_text))));
            full_response_ = *final_text;
            text_replaced_ = true;
            changed = true;
        }
    }
    // Laid out whole by the last render, or at once when nothing is left to render.
    end_texts(/*show=*/false);
    // Either reason alone is enough: a replaced answer may have nothing waiting, and an unchanged
    // one may still have its last characters held back.
    if (changed || !pending_text_.empty()) {
        render_markdown();
        pending_text_.clear();
    }
    end_texts();
    current_step_.reset();
    // With no answer text at all, the text area is hidden instead of staying as an empty box.
    if (full_response_.empty() && content_visible_) {
        content_visible_ = false;
        Q_EMIT contentVisibleChanged();
    }
}

// on_step_finished leaves the last step open, and here it folds too, so that the answer stands
// out. The reset makes a second call fold nothing.
void MessageRenderer::finalize_message_bubble() {
    if (last_finished_step_) {
        const auto it = steps_.find(*last_finished_step_);
        if (it != steps_.end()) collapse(it->second.group);
        last_finished_step_.reset();
    }
    mark_dirty();
    Q_EMIT scrollRequested();
}

void MessageRenderer::show_error(const std::string& message) {
    if (!started_) return;
    // The order matters: the texts are first marked as ended, then the waiting text is laid out
    // whole, and the second end_texts shows what was still held back in texts with nothing
    // waiting.
    end_texts(/*show=*/false);
    show_pending_text();
    end_texts();
    end_open_steps(t("chat.step_failed"));
    // In the readable grey of a system notice: the error box below carries the red.
    turn_progress_notice(qstr(t("chat.reply_failed")), QStringLiteral("system"));
    place_before_content({BubbleItemModel::Kind::Error, -1, qstr(t("chat.error_box", std::nullopt, {{"error", message}})), {}, {}, nullptr});
    mark_dirty(/*force=*/true);
}

void MessageRenderer::show_stopped() {
    if (!started_) return;
    end_texts(/*show=*/false);
    show_pending_text();
    end_texts();
    end_open_steps(t("chat.step_stopped"));
    // A progress notice turns into the stopped notice, so the message does not show both. Without
    // one, a row of its own is added.
    if (!turn_progress_notice(qstr(t("chat.reply_stopped")), QStringLiteral("system")))
        place_before_content({BubbleItemModel::Kind::Notice, -1, qstr(t("chat.reply_stopped")), QStringLiteral("warning"), {}, nullptr});
    mark_dirty(/*force=*/true);
}

// Closes the steps the run left open. They stay unfolded, so partial work can be seen, and the
// arrow they get lets the user fold them from now on.
void MessageRenderer::end_open_steps(const std::string& status) {
    for (auto& [number, step] : steps_) {
        auto& group = items_.groups()[static_cast<std::size_t>(step.group)];
        if (!group.arrow.isEmpty()) continue;  // finished
        group.border = QStringLiteral("GREY_500");
        group.arrow = QStringLiteral("expand_more");
        items_.set_text(items_.row_of(step.group, BubbleItemModel::Kind::StepHeader),
                        qstr(t("chat.step_finalize", std::nullopt, {{"step", number}, {"status", status}})));
        items_.group_changed(step.group);
    }
    current_step_.reset();
}

void MessageRenderer::end_texts(bool show) {
    blocks_.end(show);
    for (auto& [number, step] : steps_) {
        if (step.blocks) step.blocks->end(show);
    }
}

void MessageRenderer::show_pending_text() {
    // A reply that ends without its final text keeps what it streamed on screen, the last few
    // characters that were still waiting for the throttle included.
    if (pending_text_.empty()) return;
    render_markdown();
    // Cleared so that the held text timer, which may still be running, finds nothing left to do.
    pending_text_.clear();
}

// Deletion needs both the release and the last view gone, in either order: this covers a release
// that came first, and release() covers views that left first. A view still attached thus never
// loses its renderer through this path.
void MessageRenderer::viewDetached() {
    views_ = std::max(views_ - 1, 0);
    if (released_ && views_ == 0) deleteLater();
}

void MessageRenderer::release() {
    if (released_) return;
    released_ = true;
    if (views_ == 0) deleteLater();
}

// Without force this just notes that something changed, and the refresh waits for a later flush().
void MessageRenderer::mark_dirty(bool force) {
    dirty_ = true;
    if (force) flush(/*force=*/true);
}

// Only counts. The row changes themselves have already gone out through the models' own signals.
void MessageRenderer::refresh() { ++refresh_count_; }

// With an interval of 0.25 and the last flush at 10.0, an unforced call at 10.1 does nothing, and
// one at 10.25 refreshes if something is dirty. Without a page it returns early and dirty_ stays
// set, so the change is not forgotten.
void MessageRenderer::flush(bool force, bool scroll_to_bottom) {
    if (!has_page_) return;
    const double t_now = now();
    if (!force && !(dirty_ && t_now - last_flush_time_ >= flush_interval_)) return;
    refresh();
    dirty_ = false;
    last_flush_time_ = t_now;
    if (scroll_to_bottom) Q_EMIT scrollRequested();
}

}  // namespace tovalin::gui

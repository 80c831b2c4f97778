#pragma once
// One reply of the agent drawn inside one assistant bubble while its run events arrive: notices,
// collapsible step groups with their own streamed text, tool cards and skill cards with live step
// rows, all above the reply's main text. The bubble is a flat list of items (BubbleItemModel); a step
// group's body items follow its header and show while the group is expanded.
//
// Text reaches the views throttled: a view takes new text at most once per 12 received characters or
// per flush interval, and only when its text changed. The clock is injectable for tests.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <QAbstractListModel>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QtQml/qqmlregistration.h>

#include <nlohmann/json.hpp>

#include "gui/widgets/chat_content.h"

namespace tovalin::gui {

class SkillCallView;

// How a text changed, short enough for a log line: both lengths in characters, where they first
// differ and up to 40 characters of each from there (line ends written as \\n).
std::string describe_text_change(const std::string& before, const std::string& after);
class SkillExecutionView;

// A call of the agent's execute_skill tool: the run events name such a call by its skill, so it is
// one when the tool name is "execute_skill", or when the arguments are non-empty and their
// `skill_name` equals the tool name.
bool is_execute_skill_call(const std::string& tool_name, const nlohmann::ordered_json& arguments);
// The card's parameter line: the arguments as JSON (non-ASCII kept, ", " and ": "), cut to 220
// characters; their plain text form when they cannot be written.
std::string tool_params_text(const nlohmann::ordered_json& arguments);

class BubbleItemModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by MessageRenderer")

public:
    enum class Kind { Notice, StepHeader, StepText, Tool, Skill, Error };
    struct Item {
        Kind kind = Kind::Notice;
        int group = -1;      // the step group this item belongs to (header or body), -1 for none
        QString text;        // notice text, header label, step text as shown, error text
        QString notice_kind; // notices: info, success, warning, error, system
        QString params;      // tool cards: the parameter line ("" for none)
        QPointer<QObject> view;  // tool and skill cards
    };
    enum Roles {
        KindRole = Qt::UserRole + 1,
        TextRole,
        NoticeKindRole,
        ParamsRole,
        ViewRole,
        InBodyRole,
        VisibleRole,
        BorderColorRole,
        ArrowRole,
        ExpandedRole,
        GroupRole,
    };

    explicit BubbleItemModel(QObject* parent = nullptr);
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // A step header's look, kept per group.
    struct Group {
        int step = 0;
        QString border = QStringLiteral("BLUE_400");
        QString arrow;  // "" until the step finished
        bool expanded = true;
    };

    const std::vector<Item>& items() const { return items_; }
    std::vector<Group>& groups() { return groups_; }
    const std::vector<Group>& groups() const { return groups_; }

    int add_group(Group group);
    // Inserts at `row` (appends when row is out of range); answers the row.
    int insert(int row, Item item);
    void set_text(int row, const QString& text);
    void set_notice(int row, const QString& text, const QString& notice_kind);
    void set_view(int row, QObject* view);
    // Every row of the group (header and body) tells its look again.
    void group_changed(int group);
    int last_row_of_group(int group) const;
    int row_of_view(const QObject* view) const;
    int row_of(int group, Kind kind) const;

private:
    std::vector<Item> items_;
    std::vector<Group> groups_;
};

// The main text of a streaming reply as Markdown blocks (split_markdown_blocks): finished blocks
// never change while the text grows, so only the last one is laid out again as text arrives (a whole
// long answer re-laid out per piece stalls the window). A text that is replaced instead (a final text
// that differs) changes only the blocks that read differently. The growing block is the model's last
// row: when it is finished, the same row shows it finished (its view reads its text again, where a new
// view beside it would lay out a whole table or code piece a second time in the same turn).
class TextBlockModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by MessageRenderer")

public:
    // `kind` is "code" for a fenced code block (drawn as a code box, `code` and `language` its
    // content), "markdown" otherwise; `continues` and `goesOn` join the pieces of one long code block
    // into one box.
    // `indent`: the list levels a block inside list items is drawn in by (MarkdownLevel).
    enum Roles { TextRole = Qt::UserRole + 1, KindRole, CodeRole, LanguageRole, ContinuesRole, GoesOnRole, GapRole, TableColumnsRole, IndentRole };
    struct Piece {
        QString text;
        bool continues = false;
        bool goes_on = false;
        // The text read as a fenced code block, once when the piece is made: the view reads these
        // roles again on every change of the growing block.
        bool is_code = false;
        QString code;
        QString language;
        int indent = 0;
        bool operator==(const Piece& other) const {
            return text == other.text && continues == other.continues && goes_on == other.goes_on && indent == other.indent;
        }
    };
    explicit TextBlockModel(QObject* parent = nullptr);
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // Follows `text`, which either grew or was replaced; answers the unfinished tail. While the text
    // may still grow, a table's row that is still arriving is not shown (streamed_part).
    std::string update(const std::string& text);
    // The text grows no more: the tail shows whole, at once or (`show` false) from the next update on.
    void end(bool show = true);
    // The finished blocks' texts, in order.
    std::vector<QString> blocks() const;

private:
    void replace_blocks(const std::vector<Piece>& wanted);
    void set_tail(const Piece& tail);
    void show_tail();
    void row_changed(int row, const Piece& before, const Piece& after);

    std::vector<Piece> blocks_;
    Piece tail_;
    bool has_tail_row_ = false;  // the row after the finished blocks shows `tail_`
    std::string whole_tail_;     // the unfinished tail, of which `tail_` may show a part
    bool tail_continues_code_ = false;
    int tail_indent_ = 0;
    bool ended_ = false;
    std::string committed_text_;  // the text the finished blocks hold, in order
    MarkdownSplitPoint tail_point_;  // where the tail starts: a grown text is split from here on only
};

class MessageRenderer : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the message controller")
    Q_PROPERTY(tovalin::gui::BubbleItemModel* items READ items CONSTANT)
    Q_PROPERTY(QString text READ text NOTIFY textChanged)
    Q_PROPERTY(tovalin::gui::TextBlockModel* blocks READ blocks CONSTANT)
    Q_PROPERTY(QString tailText READ tailText NOTIFY textChanged)
    // Whether the main text has begun. Views test this rather than the text's length: reading `text`
    // from QML copies the whole answer into the script engine's heap at every render, garbage that
    // makes its collections long on a long conversation.
    Q_PROPERTY(bool hasText READ hasText NOTIFY hasTextChanged)
    Q_PROPERTY(bool contentVisible READ contentVisible NOTIFY contentVisibleChanged)
    Q_PROPERTY(int bubbleWidth READ bubbleWidth CONSTANT)
    Q_PROPERTY(QString timeText READ timeText CONSTANT)

public:
    using Clock = std::function<double()>;  // seconds
    explicit MessageRenderer(double flush_interval = 0.03, int page_width = 0, Clock clock = {},
                             QObject* parent = nullptr);
    ~MessageRenderer() override;

    // Opens the bubble; the operations that need it do nothing before.
    void start(const std::string& user_text);
    bool started() const { return started_; }
    void add_event(const nlohmann::ordered_json& event);
    void add_system_message(const std::string& message, const std::string& msg_type = "system");
    // The notice that says the reply is under way: a reply that is stopped or fails turns it into
    // the notice of how it ended, so it never says "thinking" about an answer that will not come.
    void add_progress_notice(const std::string& message);
    // The notice says what the status line says while the reply goes on ("Writing the answer...").
    void follow_status(const std::string& status);
    // The reply has ended: the notice says how (`kind` "success", "warning"...); false when there is
    // none to turn.
    bool end_progress_notice(const std::string& text, const std::string& kind);
    void on_step_started(int step);
    void on_step_finished(int step, const std::string& status);
    Q_INVOKABLE void toggleStep(int group);
    void on_tool_start(const std::string& tool_call_id, const std::string& tool_name,
                       const nlohmann::ordered_json& arguments);
    void on_tool_result(const std::string& tool_call_id, const std::string& tool_name,
                        const nlohmann::ordered_json& result);
    void on_text_delta(const std::string& delta);
    void on_skill_start(const std::string& skill_name);
    void on_skill_step(int step_number, const std::string& tool_name, const std::string& status,
                       const std::string& signal, const std::string& summary);
    void on_skill_finished(const nlohmann::ordered_json& result);
    void finalize_text(const std::optional<std::string>& final_text = std::nullopt);
    void finalize_message_bubble();
    void show_error(const std::string& message);
    // A reply the user stopped: what it streamed stays, marked as stopped, and so do its open steps.
    void show_stopped();
    // Shows the text still held back by the throttle (a stopped or failed reply).
    void show_pending_text();
    // No more text comes: each text shows its tail whole (TextBlockModel::end), at once or from its
    // next update on.
    void end_texts(bool show = true);
    void flush(bool force = false, bool scroll_to_bottom = true);

    // Whether the window has a page to refresh; without one refreshes do nothing.
    void set_has_page(bool has_page) { has_page_ = has_page; }

    // The bubble stays on screen until the finished message that replaces it has laid itself out,
    // so the renderer lives on until its reply is over (release) and no view shows it: a view
    // calls viewAttached when it is made and viewDetached when it goes.
    Q_INVOKABLE void viewAttached() { ++views_; }
    Q_INVOKABLE void viewDetached();
    void release();

    BubbleItemModel* items() { return &items_; }
    QString text() const { return QString::fromUtf8(full_response_.data(), static_cast<qsizetype>(shown_bytes_)); }
    TextBlockModel* blocks() { return &blocks_; }
    QString tailText() const { return tail_text_; }
    bool hasText() const { return shown_bytes_ > 0; }
    bool contentVisible() const { return content_visible_; }
    int bubbleWidth() const { return bubble_width_; }
    QString timeText() const { return time_text_; }
    const std::string& full_response() const { return full_response_; }
    bool has_active_skill() const { return !active_skill_execution_.isNull(); }
    std::optional<int> current_step() const { return current_step_; }
    int refresh_count() const { return refresh_count_; }

Q_SIGNALS:
    void textChanged();
    void hasTextChanged();
    void contentVisibleChanged();
    // The chat list should scroll to its end (50 ms later, 100 ms animation).
    void scrollRequested();
    // A note for the log at DEBUG level (a final text that differs from the streamed one).
    void debugNote(const QString& message);

private:
    void place_before_content(BubbleItemModel::Item item);
    bool turn_progress_notice(const QString& text, const QString& notice_kind);
    void place_in_current_step(BubbleItemModel::Item item);
    void mark_dirty(bool force = false);
    void render_markdown();
    void collapse(int group);
    // Steps still in progress when the reply ended early say how it ended instead.
    void end_open_steps(const std::string& status);
    void refresh();
    double now() const;

    struct StepState {
        int group = -1;
        std::string buffer;
        std::size_t shown_bytes = 0;  // of `buffer`, which only grows
        bool has_text_panel = false;  // the panel joins the body with the step's first text
        // The panel's text as Markdown blocks (the panel item's view): tables and code apart from the
        // prose, as in the main text.
        TextBlockModel* blocks = nullptr;
    };

    double flush_interval_;
    static constexpr std::size_t kMinCharsPerFlush = 12;
    Clock clock_;
    bool has_page_ = true;
    bool started_ = false;
    QString progress_notice_;  // its text while it shows, empty once it was turned
    int views_ = 0;
    bool released_ = false;
    bool dirty_ = false;
    double last_flush_time_ = 0;
    int refresh_count_ = 0;
    int bubble_width_ = 0;
    QString time_text_;

    BubbleItemModel items_;
    std::string full_response_;
    std::string pending_text_;
    // Text held back by the throttle is shown when its interval is over even if nothing follows it:
    // a model that pauses after a short piece must not leave that piece off the screen.
    QTimer held_text_timer_;
    // The main text shown is the first `shown_bytes_` of `full_response_`, which grows by appending
    // and is replaced only by a final text that differs (`text_replaced_` until it is shown): a flush
    // neither copies nor converts the whole answer.
    std::size_t shown_bytes_ = 0;
    bool text_replaced_ = false;
    TextBlockModel blocks_;
    QString tail_text_;
    bool content_visible_ = true;

    std::map<int, StepState> steps_;  // by step number; a repeated number takes the new group
    std::optional<int> current_step_;
    std::optional<int> last_finished_step_;
    std::map<std::string, QPointer<QObject>> active_tool_widgets_;
    QPointer<SkillExecutionView> active_skill_execution_;
};

}  // namespace tovalin::gui

#pragma once
// What the user types into the window: the command-hint pop-up while the input starts with "/"
// (CommandHints) and the slash commands themselves (CommandController). Text that starts with "/"
// never reaches the agent; the send path hands it to handle_command.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <boost/asio/awaitable.hpp>

namespace tovalin::gui {

class TovalinRGUIImproved;
class ConversationController;
class IMBridgeBase;

// The pop-up of commands whose text starts with the whole input.
class CommandHints : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("owned by the window")
    Q_PROPERTY(bool visible READ visible NOTIFY changed)
    Q_PROPERTY(QVariantList items READ items NOTIFY changed)
    Q_PROPERTY(int selectedIndex READ selectedIndex NOTIFY selectionChanged)
    // Where the list scrolls to show the highlighted row (32 per row).
    Q_PROPERTY(int scrollOffset READ scrollOffset NOTIFY selectionChanged)

public:
    using Table = std::vector<std::pair<std::string, std::string>>;
    // `table` answers the command table in the current language.
    explicit CommandHints(std::function<Table()> table, QObject* parent = nullptr);

    Q_INVOKABLE void on_input_change(const QString& text);
    void hide();
    void move_up();
    void move_down();
    const std::vector<std::string>& filtered_commands() const { return filtered_; }
    std::string selected_command() const;

    bool visible() const { return visible_; }
    QVariantList items() const;
    int selectedIndex() const { return selected_; }
    int scrollOffset() const { return selected_ < 0 ? 0 : 32 * selected_; }

Q_SIGNALS:
    void changed();
    void selectionChanged();
    // A row was clicked or chosen with Enter.
    void chosen(const QString& command);

public Q_SLOTS:
    void choose(const QString& command) { Q_EMIT chosen(command); }

private:
    void set_selected(int index);

    std::function<Table()> table_;
    std::vector<std::string> filtered_;
    std::vector<std::string> descriptions_;
    bool visible_ = false;
    int selected_ = -1;
};

// The result of compacting a session's context now: the token counts before and after and a preview
// of the summary.
struct CompactResult {
    std::int64_t old_tokens = 0;
    std::int64_t new_tokens = 0;
    std::string preview;
    bool has_context = true;  // false: the agent keeps no context to compact
};
// Compacts the context of one session on the agent loop.
using ContextCompactor = std::function<boost::asio::awaitable<CompactResult>(std::string session_id)>;

class CommandController : public QObject {
    Q_OBJECT

public:
    struct Hooks {
        std::function<void()> exit_app;       // the one way the program ends itself
        ContextCompactor compactor;           // none: the agent's own context of the session
    };
    CommandController(TovalinRGUIImproved& app, ConversationController& conversations, Hooks hooks,
                      QObject* parent = nullptr);

    // Carries out one command typed in the input (its text starts with "/").
    void handle_command(const std::string& cmd);
    std::string _build_help_text() const;
    void _handle_feishu_command(const std::string& sub);

    // True while this controller holds the Feishu bridge it started.
    bool holds_feishu_bridge() const { return static_cast<bool>(feishu_bridge_); }

Q_SIGNALS:
    // Work a command started on the agent loop has ended (for tests).
    void commandFinished(const QString& command);

private:
    void add(const std::string& text);
    void context_command();
    void compress_command();
    void skills_command();
    void reload_command();
    void feishu_stop();

    TovalinRGUIImproved& app_;
    ConversationController& conversations_;
    Hooks hooks_;
    std::shared_ptr<IMBridgeBase> feishu_bridge_;
};

// The text of `/skills` for these skill names.
std::string skills_text(const std::vector<std::string>& names);

}  // namespace tovalin::gui

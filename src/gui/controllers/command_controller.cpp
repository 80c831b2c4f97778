/*
 * Handles the slash commands of the chat window: a pop-up that offers matching commands while the
 * user types, and a controller that parses an entered command and carries it out. Short commands
 * act at once on the window or the conversations. Those that need the skill gateway, the context
 * compaction or a bridge stop start a coroutine on the agent loop, and the result comes back to
 * the GUI thread as a queued call. Answers mostly appear as system messages in the chat, and
 * commandFinished is emitted after an asynchronous result has been handled.
 */
#include "gui/controllers/command_controller.h"

#include <QMetaObject>
#include <QPointer>
#include <QVariantMap>

#include <boost/asio/co_spawn.hpp>

#include "bootstrap.h"
#include "gui/controllers/conversation_controller.h"
#include "gui/controllers/main_window.h"
#include "gui/i18n/i18n.h"
#include "gui/modules/agent_thread.h"
#include "gui/modules/im_services.h"
#include "gui/modules/qt_json.h"
#include "utils/logger.h"
#include "utils/text.h"

namespace tovalin::gui {

namespace asio = boost::asio;
using ordered_json = nlohmann::ordered_json;

namespace {

auto command_log() { return tovalin::get_logger("gui.controllers.command_controller"); }

// Runs `work` on the agent loop and hands its result (or its error) to `done` on the GUI thread,
// dropped when `context` is gone.
template <typename T, typename Work, typename Done>
void on_agent_loop(TovalinRGUIImproved& app, QObject* context, Work work, Done done) {
    // The completion handler runs on the agent loop while `context` belongs to the GUI, so the
    // pointer is checked again inside the queued call, just before `done` runs. This is what lets
    // callers capture a plain `this` in `done`.
    QPointer<QObject> guard(context);
    asio::co_spawn(app.agent_thread().executor(), std::move(work),
                   [guard, done = std::move(done)](std::exception_ptr error, T value) mutable {
                       // An empty message stands for success. After an exception `value` is only a
                       // default-constructed T, so `done` has to look at the message before it
                       // uses the value; T must therefore be default-constructible.
                       std::string message = error ? utils::exception_text(error) : std::string();
                       QMetaObject::invokeMethod(
                           guard.data(),
                           [guard, done = std::move(done), value = std::move(value), message]() mutable {
                               if (guard) done(std::move(value), message);
                           },
                           Qt::QueuedConnection);
                   });
}

}  // namespace

// ---- hints -----------------------------------------------------------------------------------------

CommandHints::CommandHints(std::function<Table()> table, QObject* parent)
    : QObject(parent), table_(std::move(table)) {}

void CommandHints::on_input_change(const QString& text) {
    // The selection is dropped before the lists change, so an index from the previous matches
    // never points into the new ones.
    set_selected(-1);
    filtered_.clear();
    descriptions_.clear();
    const std::string input = sstr(text);
    if (!input.empty() && input.front() == '/') {
        // Case-sensitive, against the whole text: an argument closes the pop-up.
        for (const auto& [command, description] : table_()) {
            // "/" alone matches each command that begins with a slash, "/re" would keep "/reset"
            // and "/reload", and "/load x" is longer than "/load" and so matches nothing.
            if (command.starts_with(input)) {
                filtered_.push_back(command);
                descriptions_.push_back(description);
            }
        }
    }
    visible_ = !filtered_.empty();
    Q_EMIT changed();
}

void CommandHints::hide() {
    // Read before the lists are cleared, so that hiding a pop-up that is already empty and hidden
    // emits no `changed`.
    const bool was = visible_ || !filtered_.empty();
    visible_ = false;
    filtered_.clear();
    descriptions_.clear();
    set_selected(-1);
    if (was) Q_EMIT changed();
}

void CommandHints::set_selected(int index) {
    // Setting the same index again emits nothing; -1 means that no row is selected.
    if (index == selected_) return;
    selected_ = index;
    Q_EMIT selectionChanged();
}

void CommandHints::move_up() {
    if (filtered_.empty()) return;
    const int n = static_cast<int>(filtered_.size());
    // Wraps around at the top: with three rows, both -1 (nothing selected) and 0 go to 2, and 2
    // goes to 1.
    set_selected(selected_ <= 0 ? n - 1 : selected_ - 1);
}

void CommandHints::move_down() {
    if (filtered_.empty()) return;
    const int n = static_cast<int>(filtered_.size());
    // The counterpart of move_up: with three rows, -1 and 2 both go to 0, and 0 goes to 1.
    set_selected(selected_ < 0 || selected_ >= n - 1 ? 0 : selected_ + 1);
}

// Gives an empty string when no row is selected, so a caller can tell that there is nothing to
// take over.
std::string CommandHints::selected_command() const {
    if (selected_ < 0 || selected_ >= static_cast<int>(filtered_.size())) return {};
    return filtered_[static_cast<std::size_t>(selected_)];
}

QVariantList CommandHints::items() const {
    QVariantList out;
    // The two lists are filled and cleared together, so one index gives a command and its own
    // description.
    for (std::size_t i = 0; i < filtered_.size(); ++i) {
        out.push_back(QVariantMap{{QStringLiteral("command"), qstr(filtered_[i])},
                                  {QStringLiteral("description"), qstr(descriptions_[i])}});
    }
    return out;
}

// ---- commands ----------------------------------------------------------------------------------------

std::string skills_text(const std::vector<std::string>& names) {
    std::string text = "**" + t("commands.help_title") + " (" + std::to_string(names.size()) + ")**\n\n";
    // At most 30 names are listed: with 35 names, 30 lines are followed by a closing line that
    // counts the other 5, while the heading still shows 35.
    for (std::size_t i = 0; i < names.size() && i < 30; ++i) text += "• " + names[i] + "\n";
    if (names.size() > 30) {
        text += "\n... " + t("chat.item_count", std::nullopt, {{"count", names.size() - 30}});
    } else if (!names.empty()) {
        // Removes the line break after the last name. An empty list skips this, as the text then
        // ends with the heading's own blank line.
        text.pop_back();
    }
    return text;
}

CommandController::CommandController(TovalinRGUIImproved& app, ConversationController& conversations, Hooks hooks,
                                     QObject* parent)
    : QObject(parent), app_(app), conversations_(conversations), hooks_(std::move(hooks)) {}

// Each plain answer of this controller goes through here; errors of /skills and /reload use
// _show_error instead.
void CommandController::add(const std::string& text) { app_._add_system_message(qstr(text)); }

// Splits the input at its first blank and picks the action by the first word. Input that matches
// no branch, with or without a slash, is answered with the unknown-command message.
void CommandController::handle_command(const std::string& cmd) {
    const std::string trimmed(utils::trim(cmd));
    const auto split = trimmed.find_first_of(" \t\r\n\f\v");
    // Only the command word is lower-cased; the argument keeps its case and inner blanks. "
    // /Rename  My Chat " gives "/rename" and "My Chat". With no blank, substr takes the whole
    // text.
    const std::string command = utils::ascii_lower(trimmed.substr(0, split));
    const std::string arg = split == std::string::npos ? std::string() : std::string(utils::trim(trimmed.substr(split)));

    if (command == "/clear") {
        app_.clearChat();
        add(t("commands.feedback.cleared"));
    } else if (command == "/context") {
        context_command();
    } else if (command == "/compress") {
        compress_command();
    } else if (command == "/reset") {
        // Goes further than /clear: the message list and the token count, which /context reports,
        // are emptied as well, and the token display is set to match.
        app_.messages.clear();
        app_.total_tokens = 0;
        app_._update_token_display(0);
        app_.clearChat();
        add(t("commands.feedback.reset"));
    } else if (command == "/skills") {
        skills_command();
    } else if (command == "/reload") {
        reload_command();
    } else if (command == "/new") {
        conversations_.on_new_chat();
        add(t("commands.feedback.new_created"));
    } else if (command == "/save") {
        // No save is started here; the command only answers with a notice.
        add(t("commands.feedback.auto_saved"));
    } else if (command == "/load") {
        if (!arg.empty()) {
            conversations_.on_select_session(arg);
        } else {
            add(t("commands.feedback.load_usage"));
        }
    } else if (command == "/rename") {
        // The missing name is checked first, so the usage hint also appears when no conversation
        // is open. When rename_session returns false, nothing is added here.
        if (arg.empty()) {
            add(t("commands.feedback.rename_usage"));
        } else if (!app_.current_session_id) {
            add(t("commands.feedback.no_conversation"));
        } else if (conversations_.rename_session(*app_.current_session_id, arg)) {
            add(t("commands.feedback.renamed", std::nullopt, {{"name", arg}}));
        }
    } else if (command == "/delete") {
        if (!arg.empty()) {
            conversations_.on_delete_conversation(arg);
        } else {
            add(t("commands.feedback.delete_usage"));
        }
    } else if (command == "/feishu") {
        _handle_feishu_command(arg);
    } else if (command == "/exit") {
        // The hook is optional; without one the command does nothing.
        if (hooks_.exit_app) hooks_.exit_app();
    } else if (command == "/help") {
        add(_build_help_text());
    } else {
        add(t("commands.feedback.unknown", std::nullopt, {{"cmd", command}}));
    }
}

// Builds the text by hand, apart from the branches of handle_command, so a new command has to be
// added in both places to work and be listed.
std::string CommandController::_build_help_text() const {
    std::string text = "**" + t("commands.help_title") + "**\n\n";
    auto line = [&](const std::string& command, const std::string& description) {
        text += "• `" + command + "` - " + description + "\n";
    };
    // Each name serves twice: "clear" gives the command "/clear" and the text key
    // "commands.descriptions.clear". The commands below have sub-commands or keys of another
    // shape, or close the list, and are written out.
    for (const char* name : {"clear", "context", "compress", "reset", "skills", "reload", "new", "save", "load",
                             "rename", "delete"}) {
        line(std::string("/") + name, t(std::string("commands.descriptions.") + name));
    }
    line("/feishu start", t("commands.descriptions.feishu_start"));
    line("/feishu stop", t("commands.descriptions.feishu_stop"));
    line("/feishu status", t("commands.descriptions.feishu_status"));
    line("/exit", t("commands.descriptions.exit"));
    line("/help", t("commands.descriptions.help"));
    text += "\n**" + t("commands.shortcuts_title") + "**\n\n";
    bool first = true;
    for (const char* key : {"enter_send", "shift_enter", "esc_interrupt", "ctrl_new", "ctrl_clear", "ctrl_exit"}) {
        // The line break goes in front of each entry but the first, so the text ends without one.
        text += (first ? "" : "\n") + std::string("• ") + t(std::string("commands.shortcuts.") + key);
        first = false;
    }
    return text;
}

void CommandController::context_command() {
    std::string model = app_._get_current_model();
    if (model.empty()) model = "Unknown";
    // Model, tokens, message count and session are copied now, because the skill count may arrive
    // later; the report then shows the state at the time of the command.
    const std::int64_t tokens = app_.total_tokens;
    const std::size_t count = app_.messages.size();
    const std::string session = app_.current_session_id.value_or("None");
    auto finish = [this, model, tokens, count, session](std::size_t skills, const std::string&) {
        std::string text = "**" + t("context.info_title") + "**\n\n";
        text += "• " + t("context.tokens", std::nullopt, {{"current", tokens}}) + "\n";
        text += "• " + t("context.messages", std::nullopt, {{"count", count}}) + "\n";
        text += "• " + t("context.model", std::nullopt, {{"model", model}}) + "\n";
        text += "• " + t("context.skills", std::nullopt, {{"count", skills}}) + "\n";
        text += "• " + t("context.session", std::nullopt, {{"id", session}});
        add(text);
        Q_EMIT commandFinished(QStringLiteral("/context"));
    };
    auto gateway = app_.skill_gateway();
    if (!gateway) {
        // Without a gateway the report is made at once, on this thread, with a skill count of 0.
        finish(0, {});
        return;
    }
    // A failed discovery does not spoil the report: the count falls back to 0 and the other lines
    // are shown as usual.
    on_agent_loop<std::size_t>(
        app_, this,
        [gateway]() -> asio::awaitable<std::size_t> { co_return (co_await gateway->discover()).size(); },
        [finish](std::size_t n, const std::string& error) { finish(error.empty() ? n : 0, error); });
}

// Compresses the context of the current session in the background. A notice appears first, then
// exactly one outcome: the error, no context, no history, or the token counts before and after.
void CommandController::compress_command() {
    auto agent = app_.agent();
    if (!agent || !app_.current_session_id) {
        add(t("commands.feedback.compress_no_session"));
        return;
    }
    // A compactor given in the hooks replaces the agent's own; both deliver the same
    // CompactResult, so the code below does not care which one ran.
    ContextCompactor compactor = hooks_.compactor;
    if (!compactor) {
        compactor = [agent](std::string session) -> asio::awaitable<CompactResult> {
            auto compacting = agent->compact_context(std::move(session));
            std::optional<ContextCompaction> r = co_await std::move(compacting);
            CompactResult result;
            if (!r) {
                // No value from the agent means there is no context to compress, which the user
                // sees as the same message as having no session.
                result.has_context = false;
            } else {
                result.old_tokens = r->old_tokens;
                result.new_tokens = r->new_tokens;
                result.preview = std::move(r->preview);
            }
            co_return result;
        };
    }
    add(t("context.compressing"));
    // Copied before the work starts, so switching to another conversation meanwhile does not
    // change which session is compressed.
    const std::string session = *app_.current_session_id;
    on_agent_loop<CompactResult>(
        app_, this, [compactor, session]() -> asio::awaitable<CompactResult> { co_return co_await compactor(session); },
        [this](CompactResult r, const std::string& error) {
            // The error comes first because `r` holds only defaults after a failure. The token
            // counts are looked at last, as they mean something only when a context was found.
            if (!error.empty()) {
                add(t("context.compress_failed") + ": " + error);
            } else if (!r.has_context) {
                add(t("commands.feedback.compress_no_session"));
            } else if (r.old_tokens == 0) {
                // A count of 0 before compression is taken as having nothing to compress, so
                // neither the meter nor the summary is touched.
                add(t("commands.feedback.compress_no_history"));
            } else {
                // The meter counts the next request as it now is, summary in place.
                app_.conversations().count_meter();
                std::string text = t("status.context_compressed_tokens", std::nullopt,
                                     {{"old_tokens", r.old_tokens}, {"new_tokens", r.new_tokens}});
                // The preview is optional and is cut with a limit of 500, so a long summary does
                // not fill the chat.
                if (!r.preview.empty()) text += "\n\n" + t("commands.feishu_texts.summary_preview") + "\n" + utils::cp_cut(r.preview, 500);
                add(text);
            }
            Q_EMIT commandFinished(QStringLiteral("/compress"));
        });
}

// Lists the skills that discover() returns. The gateway is captured by value, which keeps the
// handle with the coroutine while it waits on the agent loop.
void CommandController::skills_command() {
    auto gateway = app_.skill_gateway();
    if (!gateway) {
        // Without a gateway there is nothing to list, so the command's description is shown in its
        // place.
        add(t("commands.descriptions.skills"));
        return;
    }
    on_agent_loop<std::vector<std::string>>(
        app_, this, [gateway]() -> asio::awaitable<std::vector<std::string>> { co_return co_await gateway->discover(); },
        [this](std::vector<std::string> names, const std::string& error) {
            if (!error.empty()) {
                // A failure is both logged and shown as an error, and no list is added;
                // commandFinished is still emitted below.
                command_log()->error("[CMD] /skills failed: {}", error);
                app_._show_error(qstr(error));
            } else {
                add(skills_text(names));
            }
            Q_EMIT commandFinished(QStringLiteral("/skills"));
        });
}

// Has the gateway reload its skills and reports how many names came back. The check for a gateway
// comes before the notice, so "reloading" never appears without a reload being started.
void CommandController::reload_command() {
    auto gateway = app_.skill_gateway();
    if (!gateway) {
        add(t("commands.feedback.reload_unavailable"));
        return;
    }
    add(t("commands.feedback.reloading"));
    on_agent_loop<std::vector<std::string>>(
        app_, this, [gateway]() -> asio::awaitable<std::vector<std::string>> { co_return co_await gateway->reload(); },
        [this](std::vector<std::string> names, const std::string& error) {
            if (!error.empty()) {
                command_log()->error("[CMD] /reload failed: {}", error);
                app_._show_error(qstr(error));
            } else {
                add(t("commands.feedback.reloaded_count", std::nullopt, {{"count", names.size()}}));
            }
            Q_EMIT commandFinished(QStringLiteral("/reload"));
        });
}

void CommandController::_handle_feishu_command(const std::string& argument) {
    std::string sub = utils::ascii_lower(utils::trim(argument));
    // A bare "/feishu" asks for the status.
    if (sub.empty()) sub = "status";
    const FeishuBridgeModule& module = im_services().feishu;
    // Checked ahead of availability, so a mistyped sub-command is named as such even where the
    // bridge is not available.
    if (sub != "start" && sub != "stop" && sub != "status") {
        add(t("commands.feishu_texts.unknown", std::nullopt, {{"sub", sub}}));
        return;
    }
    if (!module.available()) {
        add(t("commands.feishu_texts.not_available"));
        return;
    }
    if (sub == "start") {
        // Two marks are kept: feishu_bridge_ holds a bridge started by this command, while the
        // flag is shared with the rest of the program. Either one blocks a second start.
        if (feishu_bridge_ || app::_feishu_bridge_started.load()) {
            add(t("commands.feishu_texts.already_running"));
            return;
        }
        try {
            // Looked at before the start, while the only connection of this app can be someone else's.
            const std::string shared_app = module.other_connection_app_id ? module.other_connection_app_id() : "";
            // If the start throws, neither the member nor the flag has been set, so the next
            // "/feishu start" is not turned away as already running.
            feishu_bridge_ = module.start_feishu_bridge_background();
            app::_feishu_bridge_started.store(true);
            std::string text = t("commands.feishu_texts.started");
            if (!shared_app.empty()) text += "\n" + t("commands.feishu_texts.shared_app", std::nullopt, {{"app", shared_app}});
            add(text);
        } catch (const std::exception& e) {
            add(t("commands.feishu_texts.start_failed", std::nullopt, {{"error", e.what()}}));
        }
    } else if (sub == "stop") {
        // The flag alone is enough to go on, so a bridge that was not started by this command can
        // be stopped here too.
        if (!feishu_bridge_ && !app::_feishu_bridge_started.load()) {
            add(t("commands.feishu_texts.not_running"));
            return;
        }
        feishu_stop();
    } else {
        auto bridge = module.get_feishu_bridge();
        // The bridge itself is asked as well as the flag, so one that runs without the flag being
        // set still counts as running.
        const bool running = (bridge && bridge->is_running()) || app::_feishu_bridge_started.load();
        if (running) {
            // A held feishu_bridge_ tells a start by this command from a start elsewhere in the
            // program.
            add(t(feishu_bridge_ ? "commands.feishu_texts.status_running_command" : "commands.feishu_texts.status_running_startup"));
        } else {
            add(t("commands.feishu_texts.status_stopped"));
        }
    }
}

// Stops the bridge on the agent loop and clears both marks only when that has succeeded.
void CommandController::feishu_stop() {
    auto stop = im_services().feishu.stop_feishu_bridge;
    on_agent_loop<bool>(
        app_, this,
        [stop]() -> asio::awaitable<bool> {
            co_await stop();
            // The value carries nothing; on_agent_loop needs a result type, and the callback
            // ignores it.
            co_return true;
        },
        [this](bool, const std::string& error) {
            if (!error.empty()) {
                // After a failed stop the member and the flag stay as they were, so the status
                // still says running and the stop can be tried again.
                add(t("commands.feishu_texts.stop_failed", std::nullopt, {{"error", error}}));
            } else {
                feishu_bridge_.reset();
                app::_feishu_bridge_started.store(false);
                add(t("commands.feishu_texts.stopped"));
            }
            Q_EMIT commandFinished(QStringLiteral("/feishu stop"));
        });
}

}  // namespace tovalin::gui

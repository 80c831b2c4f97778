#pragma once
// The desktop application object: one per process. It owns the window's state (the shown session,
// its messages, the token count, the busy flag), the agent and its loop, and the controllers that do
// the window's work; QML reaches it as the singleton `App`. It builds the window, initialises the
// agent behind a start-up overlay and offers the other parts of the interface one object through
// which they reach each other.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <nlohmann/json.hpp>

#include "gui/controllers/model_selector.h"
#include "gui/controllers/ui_feedback_controller.h"
#include "gui/i18n/i18n.h"
#include "gui/modules/chat_agent.h"
#include "gui/modules/desktop_services.h"
#include "gui/widgets/chat_list_model.h"

class QQmlEngine;
class QJSEngine;

namespace tovalin::config {
class ConfigManager;
}

namespace tovalin::gui {

class AgentThread;
class ConversationBackend;
class MessageController;
struct WindowInitResult;

// What the window is made with. Empty factories fail the start-up step that needs them.
struct WindowServices {
    AgentFactories factories;
    // The start-up sequence, run off the GUI thread when the configuration is not loaded yet.
    std::function<void()> bootstrap;
    config::ConfigManager* config = nullptr;  // g_config when none
    // Makes the conversation side; ChatStoreConversations when none.
    std::function<std::unique_ptr<ConversationBackend>(class TovalinRGUIImproved&)> make_conversations;
    // The settings, account, update and market side; empty while that side is not built.
    DialogServices dialogs;
};

// The command-hint table in its fixed order: command and description.
std::vector<std::pair<std::string, std::string>> build_commands();

class TovalinRGUIImproved : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(App)
    QML_SINGLETON
    Q_PROPERTY(tovalin::gui::UIFeedbackController* feedback READ feedback CONSTANT)
    Q_PROPERTY(tovalin::gui::ChatListModel* chat READ chat CONSTANT)
    Q_PROPERTY(tovalin::gui::ModelSelector* modelSelector READ modelSelector CONSTANT)
    Q_PROPERTY(bool overlayVisible READ overlayVisible NOTIFY overlayChanged)
    Q_PROPERTY(QString overlayStatus READ overlayStatus NOTIFY overlayChanged)
    Q_PROPERTY(bool isProcessing READ isProcessing NOTIFY processingChanged)
    Q_PROPERTY(QString inputText READ inputText WRITE setInputText NOTIFY inputTextChanged)
    Q_PROPERTY(int pageWidth READ pageWidth WRITE setPageWidth NOTIFY pageSizeChanged)
    Q_PROPERTY(int pageHeight READ pageHeight WRITE setPageHeight NOTIFY pageSizeChanged)
    Q_PROPERTY(QVariantList commands READ commands NOTIFY commandsChanged)
    // Whether the settings, market and sign-in dialogs exist in this build; their buttons are disabled
    // otherwise.
    Q_PROPERTY(bool settingsAvailable READ settingsAvailable CONSTANT)
    Q_PROPERTY(bool marketAvailable READ marketAvailable CONSTANT)
    Q_PROPERTY(bool accountAvailable READ accountAvailable CONSTANT)

public:
    // Not default-constructible on purpose: QML takes the process's window through create().
    TovalinRGUIImproved(WindowServices services, QObject* parent);
    ~TovalinRGUIImproved() override;

    // The process's window for QML; a plain one when none was set (QML files loaded on their own).
    static void set_instance(TovalinRGUIImproved* window);
    // The window icon's file name on this system ("icon.png" here) and the first existing copy of it:
    // <resources>/assets, then assets beside the executable; none when there is no icon.
    static std::string _get_runtime_icon_name();
    static std::optional<std::filesystem::path> _resolve_window_icon_path();
    static TovalinRGUIImproved* create(QQmlEngine* qml, QJSEngine* js);

    // The page exists: toasts may show, and the initialisation starts (without waiting for it).
    Q_INVOKABLE void build();
    void initialize();

    // ---- the window's operations used by the controllers and QML -----------------------------------
    Q_INVOKABLE void send();                 // the send button and Ctrl+Enter
    Q_INVOKABLE void stop();                 // the stop button
    Q_INVOKABLE void clearChat();            // the toolbar's clear action
    void _set_status(const QString& text);
    void _add_system_message(const QString& text);
    // Without max_tokens the active profile's input budget (std::runtime_error without one).
    void _update_token_display(std::optional<std::int64_t> current = std::nullopt,
                               std::optional<std::int64_t> max_tokens = std::nullopt);
    void _update_toolbar_title(const QString& title = {});
    void _show_error(const QString& message);
    void _show_snackbar(const QString& message, const QString& type = QStringLiteral("info"), int duration = 3000);
    void _on_model_changed(const std::string& profile_name);
    void _on_settings_saved();
    void _on_language_changed(const std::string& new_lang);
    // The active profile's model, "" without one.
    std::string _get_current_model() const;
    std::string current_model_name() const { return _get_current_model(); }
    // Slash commands go here; the command handler is set by whoever provides the commands.
    void _handle_command(const std::string& text);
    void set_command_handler(std::function<void(const std::string&)> handler) { command_handler_ = std::move(handler); }

    // ---- state the controllers share (GUI thread only) -----------------------------------------------
    std::optional<std::string> current_session_id;
    std::vector<nlohmann::ordered_json> messages;
    std::int64_t total_tokens = 0;
    bool is_processing = false;

    void set_processing(bool busy);
    std::shared_ptr<ChatAgent> agent() const { return agent_; }
    void set_agent(std::shared_ptr<ChatAgent> agent) { agent_ = std::move(agent); }
    std::shared_ptr<SkillCatalog> skill_gateway() const { return skill_gateway_; }
    AgentThread& agent_thread() { return *agent_thread_; }
    ConversationBackend& conversations() { return *conversations_; }
    MessageController& message_controller() { return *message_controller_; }
    config::ConfigManager& config() { return *config_; }
    const std::vector<std::pair<std::string, std::string>>& COMMANDS() const { return commands_; }

    UIFeedbackController* feedback() { return feedback_; }
    ChatListModel* chat() { return chat_; }
    ModelSelector* modelSelector() { return model_selector_; }
    bool overlayVisible() const { return overlay_visible_; }
    QString overlayStatus() const { return overlay_status_; }
    bool isProcessing() const { return is_processing; }
    QString inputText() const { return input_text_; }
    void setInputText(const QString& text);
    // Reads the token counter's table on the agent loop, once: the first message stored counts its
    // tokens on the GUI thread, and the table takes a quarter of a second and 4 MiB to read.
    void warm_up_token_counter();
    // The meter's count over the active profile's input budget (nothing without a profile).
    void show_meter_scale();
    int pageWidth() const { return page_width_; }
    void setPageWidth(int width);
    int pageHeight() const { return page_height_; }
    void setPageHeight(int height);
    QVariantList commands() const;
    bool settingsAvailable() const { return static_cast<bool>(services_.dialogs.make_settings_panel); }
    bool marketAvailable() const { return static_cast<bool>(services_.dialogs.make_market_dialog); }
    bool accountAvailable() const { return auth_service_ != nullptr; }

    // ---- the dialogs -------------------------------------------------------------------------------
    Q_INVOKABLE void _show_settings();
    Q_INVOKABLE void _show_settings_with_category(const QString& category);
    Q_INVOKABLE void _on_markket();
    Q_INVOKABLE void _on_export_chat();
    // The selector's add button: the settings dialog's profile form.
    Q_INVOKABLE void _add_model_profile();
    SettingsPanel* settings_panel() const { return settings_panel_.get(); }
    // The process's one update manager (none in a build without updates); it lives on the agent loop.
    AutoUpdateManager* update_manager() const { return update_manager_.get(); }
    AuthService* auth_service() const { return auth_service_.get(); }
    bool initialized() const { return initialized_; }

Q_SIGNALS:
    void overlayChanged();
    void processingChanged();
    void inputTextChanged();
    void pageSizeChanged();
    void commandsChanged();
    // New content at the chat's end. For the user's own action (a message sent, a command answered)
    // the chat list scrolls to its end with an animation of that many milliseconds and follows it
    // again; otherwise it stays at its end only if it was following it (the user may have scrolled
    // up to read).
    void scrollToEnd(int animationMs, bool userAction);
    // The initialisation ended (true) or failed (false).
    void initializationFinished(bool ok);

private:
    void _set_startup_status(const QString& message);
    void _hide_startup_overlay();
    void finish_initialize(std::shared_ptr<WindowInitResult> result);
    void fail_initialize(const std::string& error);
    // One line in the chat when the active model profile has no API key (the first start's).
    void notice_missing_api_key();

    std::unique_ptr<AgentThread> agent_thread_;  // first made, last gone: nothing runs after the window
    WindowServices services_;
    config::ConfigManager* config_;
    // Made with the window, gone after every dialog that listens to it, before the agent loop.
    std::unique_ptr<AutoUpdateManager> update_manager_;
    ChatListModel* chat_;
    UIFeedbackController* feedback_;
    ModelSelector* model_selector_;
    std::unique_ptr<ConversationBackend> conversations_;
    std::unique_ptr<MessageController> message_controller_;
    std::shared_ptr<ModelClient> llm_;
    std::shared_ptr<SkillCatalog> skill_gateway_;
    std::shared_ptr<ChatAgent> agent_;
    std::unique_ptr<AuthService> auth_service_;
    std::unique_ptr<UserInfoBar> user_info_bar_;
    std::unique_ptr<SettingsPanel> settings_panel_;
    std::unique_ptr<UpdateNotifierSeam> update_notifier_;
    std::unique_ptr<MarkketDialog> market_dialog_;
    std::vector<std::pair<std::string, std::string>> commands_;
    std::function<void(const std::string&)> command_handler_;
    ObserverRegistration language_observer_;
    bool overlay_visible_ = true;
    QString overlay_status_;
    QString input_text_;
    int page_width_ = 0;
    int page_height_ = 0;
    bool built_ = false;
    bool initialized_ = false;
    bool tokens_warmed_ = false;  // the token counter's table is read (or being read) on the agent loop
};

}  // namespace tovalin::gui

/*
 * Runs the chat window from start-up to shutdown. build() starts initialize(), which sends
 * initialize_agent to the agent loop; its result or exception returns through a queued call to
 * finish_initialize or fail_initialize on the window's thread, so the window's members are set
 * there and not on the loop. Later calls from the interface are passed on to the message,
 * conversation, feedback and model controllers, with exceptions turned into log lines or error
 * dialogs. Changes of model or settings reload the window's own client directly and the agent's
 * client by a task posted to its loop.
 */
#include "gui/controllers/main_window.h"

#include <cstdio>
#include <stdexcept>

#include <QJSEngine>
#include <QMetaObject>
#include <QPointer>
#include <QVariantMap>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "bootstrap.h"
#include "gui/controllers/conversation_backend.h"
#include "gui/controllers/message_controller.h"
#include "gui/controllers/model_selector.h"
#include "gui/controllers/ui_feedback_controller.h"
#include "gui/modules/auto_update_manager.h"
#include "gui/modules/qt_boundary.h"
#include "gui/modules/agent_thread.h"
#include "gui/modules/qt_json.h"
#include "gui/widgets/chat_list_model.h"
#include "middleware/config/config_manager.h"
#include "shared/chat/chat_manager.h"
#include "utils/logger.h"
#include "utils/resources.h"
#include "utils/text.h"
#include "utils/token_counter.h"

namespace tovalin::gui {

namespace asio = boost::asio;

namespace {

auto main_window_log() { return tovalin::get_logger("gui.app"); }

// Returns a reference to one function-local pointer, so set_instance, create and the destructor
// all read and write the same slot. The slot doesn't own the window and is null until set_instance
// fills it.
TovalinRGUIImproved*& registered_instance() {
    static TovalinRGUIImproved* instance = nullptr;
    return instance;
}

// Formats names for the log: {"a", "b"} becomes ['a', 'b'] and an empty list becomes []. Quotes
// inside a name are not escaped, so the text is for reading and not for parsing back.
std::string join_names(const std::vector<std::string>& names) {
    std::string out = "[";
    for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", '" : "'") + names[i] + "'";
    return out + "]";
}

}  // namespace

// Pairs a slash command with its translated description: the key "clear" gives "/clear" and the
// text of "commands.clear". The texts are looked up here and stored, so the list has to be built
// again when the language changes, as _on_language_changed does.
std::vector<std::pair<std::string, std::string>> build_commands() {
    static constexpr const char* kKeys[] = {"clear", "context", "compress", "reset", "skills", "reload", "history",
                                            "save",  "new",     "load",     "rename", "delete", "exit"};
    std::vector<std::pair<std::string, std::string>> out;
    for (const char* key : kKeys) out.emplace_back(std::string("/") + key, t(std::string("commands.") + key));
    out.emplace_back("/feishu", t("commands.feishu"));
    out.emplace_back("/help", t("commands.help"));
    return out;
}

// Carries what start-up made from the agent loop to the window's thread. initialize_agent fills
// it, and finish_initialize reads it after the coroutine has ended, so the two don't touch it at
// the same time. After a successful start agent is set, while gateway may be null.
struct WindowInitResult {
    std::shared_ptr<ModelClient> llm;
    std::shared_ptr<SkillCatalog> gateway;
    std::shared_ptr<ChatAgent> agent;
};

// Steps 2 to 6 of the start-up, on the agent loop. `status` shows the text of a translation key in the
// overlay (with a count, its plural form); the text is looked up on the window's thread.
using StartupStatus = std::function<void(std::string key, std::optional<long long> count)>;
// The factories, the callback and the result are taken by value because the coroutine goes on
// after initialize() has returned; config is a plain pointer and has to outlive it. A failure of
// the configuration, the model client or the agent is thrown on and ends start-up, while a gateway
// that can't be created only leaves the window without skills.
asio::awaitable<void> initialize_agent(AgentFactories factories, std::function<void()> bootstrap,
                                   config::ConfigManager* config, std::shared_ptr<WindowInitResult> result,
                                   StartupStatus status) {
    main_window_log()->info("[INIT] Step 2: Verifying bootstrap status...");
    if (config->is_loaded()) {
        main_window_log()->info("[INIT] Bootstrap already completed");
    } else {
        main_window_log()->info("[INIT] Running bootstrap...");
        // An unloaded configuration and no bootstrap to load it ends start-up here, before the
        // paths below are read from it.
        if (!bootstrap) throw std::runtime_error("configuration not loaded");
        bootstrap();
        main_window_log()->info("[INIT] Bootstrap completed");
    }
    main_window_log()->info("[INIT] Workspace path: {}", config->get_workspace_dir().string());
    main_window_log()->info("[INIT] Skills directory: {}", config->get_skills_path().string());

    status("app.init_llm", std::nullopt);
    main_window_log()->info("[INIT] Step 3: Initializing LLM...");
    // The catch adds a log line that names the failed step, then rethrows, so that the completion
    // handler in initialize() still receives the error.
    try {
        if (!factories.make_llm) throw std::runtime_error("no model client available");
        result->llm = factories.make_llm();
        main_window_log()->info("[INIT] LLM initialized successfully");
    } catch (const std::exception& e) {
        main_window_log()->error("[INIT] Failed to initialize LLM: {}", e.what());
        throw;
    }

    main_window_log()->info("[INIT] Step 4: Creating skill gateway...");
    status("app.init_skills", std::nullopt);
    try {
        // The awaited factory wins when both are set. While it is suspended the agent loop can do
        // other work, which the plain make_skill_gateway call doesn't allow.
        if (factories.build_skill_gateway) {
            auto building = factories.build_skill_gateway();
            // The awaitable is kept in a local first and then moved into co_await, since an
            // awaitable can't be copied.
            result->gateway = co_await std::move(building);
        } else {
            if (!factories.make_skill_gateway) throw std::runtime_error("no skill gateway available");
            result->gateway = factories.make_skill_gateway();
        }
        main_window_log()->info("[INIT] Skill gateway created successfully");
    } catch (const std::exception& e) {
        main_window_log()->warn("[INIT] Failed to create skill provider: {}", e.what());
        // An empty gateway is the sign for "no skills": the check below tests for it, and
        // make_agent is handed the null pointer.
        result->gateway.reset();
    }
    // Both conditions matter: without a gateway the else branch runs even while a sync is pending,
    // so the warning is logged and the overlay reports 0 skills.
    if (result->gateway && app::skill_sync_pending()) {
        // The skill sync lists the skills once it has put them in place, after the window's first frame,
        // and logs their count and names; a listing here would read every skill before that frame, only
        // for the sync to list them again.
        main_window_log()->info("[INIT] Skills are listed by the skill sync after the first frame");
    } else {
        std::vector<std::string> skills;
        if (!result->gateway)
            main_window_log()->warn("[INIT] Skill gateway unavailable, continue with no skills");
        else
            skills = co_await result->gateway->discover();
        main_window_log()->info("[INIT] Skills loaded: {} skills", skills.size());
        main_window_log()->info("[INIT] Skill names: {}", join_names(skills));
        status("app.skills_ready", static_cast<long long>(skills.size()));
    }

    main_window_log()->info("[INIT] Step 6: Initializing TovalinRAgent...");
    try {
        if (!factories.make_agent) throw std::runtime_error("no agent available in this build");
        result->agent = factories.make_agent(result->gateway);
        // A factory that returns null is treated like one that throws, so finish_initialize isn't
        // reached with a null agent.
        if (!result->agent) throw std::runtime_error("no agent available in this build");
        main_window_log()->info("[INIT] TovalinRAgent initialized successfully");
    } catch (const std::exception& e) {
        main_window_log()->error("[INIT] Failed to initialize TovalinRAgent: {}", e.what());
        throw;
    }
}

// Wires the window without starting anything long; the start-up itself waits for build(). Without
// a configuration in the services the global one is used. The order in the body counts: feedback_
// needs chat_, and show_meter_scale needs feedback_.
TovalinRGUIImproved::TovalinRGUIImproved(WindowServices services, QObject* parent)
    : QObject(parent),
      agent_thread_(std::make_unique<AgentThread>()),
      services_(std::move(services)),
      config_(services_.config ? services_.config : &config::g_config) {
    chat_ = new ChatListModel(this);
    // The width is asked for through a callback, so a later setPageWidth is seen without telling
    // the feedback controller.
    feedback_ = new UIFeedbackController(chat_, [this]() { return page_width_; }, this);
    // The meter's scale is the active profile's from the first frame (not a stand-in until the first
    // count).
    show_meter_scale();
    ModelSelector::Callbacks callbacks;
    callbacks.on_model_changed = [this](const std::string& name) { _on_model_changed(name); };
    // The window's client is reloaded at once, the agent's on its own loop. The task holds its own
    // copy of the agent pointer, so the agent lives until the task has run even if agent_ is
    // replaced meanwhile.
    callbacks.reload_llm_clients = [this]() {
        if (llm_) llm_->reload_config();
        if (auto agent = agent_) agent_thread_->post([agent]() { agent->reload_llm_config(); });
    };
    callbacks.show_snackbar = [this](const QString& m) { _show_snackbar(m); };
    callbacks.show_error = [this](const QString& m) { _show_error(m); };
    model_selector_ = new ModelSelector(*config_, std::move(callbacks), this);
    // The chat store is the default backend; a factory in the services replaces it.
    conversations_ = services_.make_conversations ? services_.make_conversations(*this)
                                                  : std::make_unique<ChatStoreConversations>(*this);
    message_controller_ = std::make_unique<MessageController>(*this);
    // The account, user bar and update services are optional. A missing factory leaves the member
    // null, which is why their users test it first.
    if (services_.dialogs.make_auth_service) auth_service_ = services_.dialogs.make_auth_service();
    if (services_.dialogs.make_user_info_bar) user_info_bar_ = services_.dialogs.make_user_info_bar(*this);
    if (services_.dialogs.make_update_manager) {
        // Its start-up check waits for the last initialisation step; the settings dialogs use it at once.
        try {
            // If this throws, update_manager_ stays null and finish_initialize skips the update
            // step; the window opens all the same.
            update_manager_ = services_.dialogs.make_update_manager(agent_thread_->executor());
        } catch (const std::exception& e) {
            main_window_log()->warn("[INIT] Update manager unavailable: {}", e.what());
        }
    }
    if (auth_service_ && user_info_bar_ && auth_service_->is_logged_in()) {
        user_info_bar_->update_user_area(true, auth_service_->display_name());
    }
    commands_ = build_commands();
    overlay_status_ = qstr(t("app.startup_subtitle"));
    // Registered after the command list and the feedback controller exist, because the callback
    // uses both. Its exceptions end here, so they don't reach the code that switched the language.
    language_observer_ = ObserverRegistration(I18n::instance(), [this](const std::string& lang) {
        try {
            _on_language_changed(lang);
        } catch (const std::exception& e) {
            main_window_log()->error("[App] Language change failed: {}", e.what());
        }
    });
}

TovalinRGUIImproved::~TovalinRGUIImproved() {
    // The slot is cleared only when it still names this window, so that destroying an older window
    // doesn't unregister a newer one.
    if (registered_instance() == this) registered_instance() = nullptr;
    // A running reply is cancelled with the loop; nothing of it reaches the window afterwards.
    message_controller_->stop_generation();
    // Stopped in the destructor's body, before the members are destroyed: coroutines on the loop
    // use objects the window holds, such as the update notifier started through a raw pointer.
    agent_thread_->stop();
}

void TovalinRGUIImproved::set_instance(TovalinRGUIImproved* window) { registered_instance() = window; }

// Hands QML the window that C++ registered. CppOwnership keeps the JavaScript engine from deleting
// an object it didn't make. With none registered, a new window with empty services is returned,
// and its ownership is left as it is.
TovalinRGUIImproved* TovalinRGUIImproved::create(QQmlEngine*, QJSEngine*) {
    if (auto* window = registered_instance()) {
        QJSEngine::setObjectOwnership(window, QJSEngine::CppOwnership);
        return window;
    }
    return new TovalinRGUIImproved(WindowServices{}, nullptr);
}

void TovalinRGUIImproved::build() {
    if (built_) return;
    // Set before the work starts, so that a second or nested call returns above and start-up runs
    // once.
    built_ = true;
    feedback_->set_has_page(true);
    // initialize() only hands its work to the agent loop and returns: started here, that work runs while
    // the window's QML loads, and the first frame can already show the chat.
    initialize();
}

// ---- initialisation -------------------------------------------------------------------------------

void TovalinRGUIImproved::initialize() {
    main_window_log()->info("[INIT] Step 1: Starting GUI initialization...");
    _set_startup_status(qstr(t("app.init_core")));

    // The queued calls below may be delivered after the window is gone. The QPointer turns null
    // when the window is destroyed, and they test it before using the window.
    QPointer<TovalinRGUIImproved> self(this);
    // Called on the agent loop, so it doesn't touch the window itself but queues a call to the
    // window's thread. A count selects the plural form through tp, even when it is 0; without one
    // the plain text is taken.
    StartupStatus status = [self](std::string key, std::optional<long long> count) {
        QMetaObject::invokeMethod(
            self.data(),
            [self, key = std::move(key), count]() {
                if (self) self->_set_startup_status(qstr(count ? tp(key, *count) : t(key)));
            },
            Qt::QueuedConnection);
    };
    auto factories = services_.factories;
    auto bootstrap = services_.bootstrap;
    config::ConfigManager* config = config_;
    // Shared between the coroutine and its completion handler, so it lives until the queued call
    // has passed it to finish_initialize.
    auto result = std::make_shared<WindowInitResult>();

    // Everything that can take long (the start-up sequence, the model client, the skill listing, the
    // agent) runs on the agent loop; the overlay follows through queued calls.
    asio::co_spawn(agent_thread_->executor(), initialize_agent(factories, bootstrap, config, result, status), [self, result](std::exception_ptr error) {
        std::string message;
        // An exception_ptr can't be read directly: it is rethrown to get its text. Something
        // thrown that isn't a std::exception has no what(), hence the fixed text.
        if (error) {
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                message = e.what();
            } catch (...) {
                message = "unknown error";
            }
        }
        // Still on the agent loop here; the queued call brings the outcome to the window's thread.
        // One of the two outcomes follows: fail_initialize when there was an error, else
        // finish_initialize.
        QMetaObject::invokeMethod(
            self.data(),
            [self, result, error, message]() {
                if (!self) return;
                // The configuration may have been loaded by the start-up only now.
                self->model_selector_->refresh();
                if (error) {
                    self->fail_initialize(message);
                } else {
                    self->finish_initialize(result);
                }
            },
            Qt::QueuedConnection);
    });
}

// The second half of start-up, on the window's thread. The three pointers are set before the
// session is opened because the meter's count is made the way the agent assembles a request. Until
// this point they are null, so other methods check llm_ and agent_ before use.
void TovalinRGUIImproved::finish_initialize(std::shared_ptr<WindowInitResult> result) {
    llm_ = result->llm;
    skill_gateway_ = result->gateway;
    agent_ = result->agent;

    main_window_log()->info("[INIT] Step 7: Loading recent session...");
    _set_startup_status(qstr(t("app.init_session")));
    try {
        // Without a stored session the window starts as a new chat, whose meter counts the prompt.
        if (!conversations_->load_most_recent_session()) conversations_->count_meter();
        main_window_log()->info("[INIT] Recent session loaded successfully");
    } catch (const std::exception& e) {
        // A session that can't be opened is logged and no more; the overlay still goes away and
        // the window is usable.
        main_window_log()->error("[INIT] Failed to load recent session: {}", e.what());
    }

    main_window_log()->info("[INIT] Step 8: Finalizing...");
    _hide_startup_overlay();
    // After the session load has been started: the notice is added by _add_system_message, which
    // settles the opening first, so it stands below the loaded history.
    notice_missing_api_key();
    main_window_log()->info("[INIT] GUI initialized successfully!");
    // Set before the update step, whose failure therefore doesn't keep the window from counting as
    // initialised.
    initialized_ = true;

    main_window_log()->info("[INIT] Step 9: Initializing auto-update...");
    try {
        // Both parts are needed: the manager from the constructor and a factory for the notifier
        // that works with it.
        if (!update_manager_ || !services_.dialogs.make_update_notifier) {
            main_window_log()->info("[INIT] Auto-update not available in this build, skipped");
        } else {
            // Detached: start-up doesn't wait for it, and its outcome, an exception included, is
            // dropped.
            asio::co_spawn(agent_thread_->executor(), update_manager_->log_runtime_environment_info(), asio::detached);
            update_notifier_ = services_.dialogs.make_update_notifier(*this, *update_manager_);
            // The check waits out its start-up delay on the agent loop, never on the GUI thread.
            UpdateNotifierSeam* notifier = update_notifier_.get();
            // The coroutine runs on the raw pointer, so update_notifier_ has to stay in place
            // while it is under way. Its errors come to the handler below, on the loop, as the
            // surrounding try has long been left by then.
            asio::co_spawn(agent_thread_->executor(), notifier->initialize(), [](std::exception_ptr error) {
                if (!error) {
                    main_window_log()->info("[INIT] Auto-update initialized");
                    return;
                }
                try {
                    std::rethrow_exception(error);
                } catch (const std::exception& e) {
                    main_window_log()->warn("[INIT] Auto-update init failed: {}", e.what());
                } catch (...) {
                    main_window_log()->warn("[INIT] Auto-update init failed: unknown error");
                }
            });
        }
    } catch (const std::exception& e) {
        main_window_log()->warn("[INIT] Auto-update init failed: {}", e.what());
    }
    // True here means that the agent is ready. It is sent even when the recent session or the
    // update step failed.
    Q_EMIT initializationFinished(true);
}

void TovalinRGUIImproved::notice_missing_api_key() {
    // The first start has a profile without a key; without a word here the first message would be the
    // first to say so. A local server (Ollama, or any base_url on this machine) needs no key.
    try {
        const auto llm = config_->llm();
        const auto profile = llm.current();
        // An empty key counts as missing, just like an absent one. With no active profile at all
        // there is nothing to name in the notice, so none is shown.
        if (!profile || (profile->api_key && !profile->api_key->empty())) return;
        const std::string model = utils::ascii_lower(profile->model);
        const std::string url = utils::ascii_lower(profile->base_url.value_or(""));
        // Both texts were lowercased above, so a model "Ollama/x" is matched as "ollama/x", and a
        // base_url with "LocalHost" in it as "localhost". The model is tested at its start, the
        // address anywhere in the text.
        if (model.starts_with("ollama") || url.find("localhost") != std::string::npos ||
            url.find("127.0.0.1") != std::string::npos)
            return;
        _add_system_message(qstr(t("chat.no_api_key_notice", std::nullopt, {{"profile", llm.active_profile}})));
    } catch (const std::exception& e) {
        main_window_log()->warn("[INIT] Could not read the active profile: {}", e.what());
    }
}

// Shows the failure as an error and leaves it on the start-up overlay, which isn't hidden on this
// path. initialized_ is not set, and listeners are told with false.
void TovalinRGUIImproved::fail_initialize(const std::string& error) {
    const QString message = qstr(t("error.init_failed", std::nullopt, {{"error", error}}));
    main_window_log()->error("[INIT] Failed to initialize: {}", error);
    _show_error(message);
    _set_startup_status(message);
    Q_EMIT initializationFinished(false);
}

void TovalinRGUIImproved::_set_startup_status(const QString& message) {
    // A status that arrives after the overlay was hidden is dropped, so a late queued call changes
    // nothing.
    if (!overlay_visible_) return;
    overlay_status_ = message;
    Q_EMIT overlayChanged();
}

void TovalinRGUIImproved::_hide_startup_overlay() {
    overlay_visible_ = false;
    Q_EMIT overlayChanged();
}

// ---- forwarding operations ------------------------------------------------------------------------

void TovalinRGUIImproved::send() {
    try {
        // Exceptions thrown by this call are caught here and shown with their text, so they don't
        // travel up into the caller, which may be Qt.
        message_controller_->send_current_message();
    } catch (const std::exception& e) {
        main_window_log()->error("[MSG] Error sending message: {}", e.what());
        _show_error(qstr(t("status.send_message_failed", std::nullopt, {{"error", e.what()}})));
    }
}

void TovalinRGUIImproved::stop() {
    // run_guarded catches what the call throws and hands the text to the second function, which
    // shows it as an error.
    run_guarded("Stop", [this]() { message_controller_->stop_generation(); },
                [this](const std::string& m) { _show_error(qstr(m)); });
}

void TovalinRGUIImproved::clearChat() {
    run_guarded("Clearing the chat",
                [this]() {
                    // Settled before the list is cleared: records still being read for a session
                    // could otherwise be shown in the chat just emptied.
                    if (conversations_) conversations_->settle_loading();
                    feedback_->on_clear_chat();
                },
                [this](const std::string& m) { _show_error(qstr(m)); });
}

void TovalinRGUIImproved::_set_status(const QString& text) { feedback_->set_status(text); }

void TovalinRGUIImproved::_add_system_message(const QString& text) {
    // After the conversation being opened, not under it.
    if (conversations_) conversations_->settle_loading();
    feedback_->add_system_message(text);
    // A command's answer (the end of /help, say) is scrolled into view.
    Q_EMIT scrollToEnd(100, /*userAction=*/true);
}

// Changes the meter's maximum to the active profile's input budget and keeps the current count.
// Without a profile, or when the configuration can't be read, the meter stays as it was.
void TovalinRGUIImproved::show_meter_scale() {
    try {
        const auto profile = config_->llm().current();
        if (profile) feedback_->update_token_display(total_tokens, profile->input_budget());
    } catch (const std::exception& e) {
        main_window_log()->warn("[App] Token meter scale unknown: {}", e.what());
    }
}

void TovalinRGUIImproved::_update_token_display(std::optional<std::int64_t> current,
                                                std::optional<std::int64_t> max_tokens) {
    // A missing value is filled in: the count from total_tokens, the maximum from the active
    // profile. With a budget of 8000, a call with 1200 and no maximum shows 1200 of 8000. Unlike
    // show_meter_scale, this throws when no profile is active and no maximum was given.
    if (!max_tokens) {
        const auto profile = config_->llm().current();
        if (!profile) throw std::runtime_error("no active model profile");
        max_tokens = profile->input_budget();
    }
    feedback_->update_token_display(current.value_or(total_tokens), *max_tokens);
}

std::string TovalinRGUIImproved::_get_runtime_icon_name() {
#if defined(_WIN32)
    return "icon.ico";
#elif defined(__APPLE__)
    return "icon.icns";
#else
    return "icon.png";
#endif
}

std::optional<std::filesystem::path> TovalinRGUIImproved::_resolve_window_icon_path() {
    const std::string name = _get_runtime_icon_name();
    // The resources folder is tried first, then the one beside the executable; the first that
    // holds the file wins.
    for (const auto& folder : {utils::resources_dir() / "assets", utils::executable_dir() / "assets"}) {
        // With an error_code the check reports a path it can't read as "not a file" instead of
        // throwing, and the search goes on.
        std::error_code ec;
        if (std::filesystem::is_regular_file(folder / name, ec)) return folder / name;
    }
    main_window_log()->warn("[App] Window icon not found, skipping runtime icon setup");
    return std::nullopt;
}

void TovalinRGUIImproved::_update_toolbar_title(const QString& title) { feedback_->update_toolbar_title(title); }

void TovalinRGUIImproved::_show_error(const QString& message) { feedback_->show_error(message); }

void TovalinRGUIImproved::_show_snackbar(const QString& message, const QString& type, int duration) {
    feedback_->show_snackbar(message, type, duration);
}

// Empty when no profile is active or the configuration can't be read, so callers needn't catch
// anything for a failed read.
std::string TovalinRGUIImproved::_get_current_model() const {
    try {
        const auto profile = config_->llm().current();
        return profile ? profile->model : std::string();
    } catch (const std::exception&) {
        return {};
    }
}

void TovalinRGUIImproved::_handle_command(const std::string& text) {
    if (command_handler_) {
        command_handler_(text);
    } else {
        main_window_log()->info("[CMD] No command handler for: {}", text);
    }
}

// Brings everything that depends on the profile into line: both clients, the selector, the meter's
// maximum and the toolbar title. The agent's reload is merely posted, so it may finish after this
// method has returned.
void TovalinRGUIImproved::_on_model_changed(const std::string& profile_name) {
    try {
        main_window_log()->info("[App] Model changed to: {}", profile_name);
        if (llm_) {
            llm_->reload_config();
            main_window_log()->info("[App] LLM client reloaded with new config");
        }
        if (auto agent = agent_) {
            // The agent's client belongs to its loop.
            agent_thread_->post([agent]() {
                // The task needs a try of its own: it runs later on the agent loop, where the
                // outer catch no longer applies.
                try {
                    agent->reload_llm_config();
                    main_window_log()->info("[App] Agent LLM reinitialized with new config");
                } catch (const std::exception& e) {
                    main_window_log()->error("[App] Error handling model change: {}", e.what());
                }
            });
        }
        model_selector_->refresh();
        show_meter_scale();
        // The shown session keeps its title; a window without one shows the default.
        QString title;
        if (current_session_id) {
            // When the store has no such session, the title stays empty and the toolbar gets the
            // same value as with no session shown.
            if (const auto session = chat::ChatManager::get_session(*current_session_id)) title = qstr(session->title);
        }
        _update_toolbar_title(title);
    } catch (const std::exception& e) {
        main_window_log()->error("[App] Error handling model change: {}", e.what());
        _show_error(qstr(t("settings.model_change_failed", std::nullopt, {{"error", e.what()}})));
    }
}

// Does the same reloads as _on_model_changed but leaves the toolbar title alone. The "saved"
// message can appear before the agent has reloaded, since that work is only posted, and a failure
// there reaches the log but not the user.
void TovalinRGUIImproved::_on_settings_saved() {
    try {
        model_selector_->refresh();
        show_meter_scale();
        if (llm_) {
            llm_->reload_config();
            main_window_log()->info("[App] LLM config reloaded after settings saved");
        }
        if (auto agent = agent_) {
            agent_thread_->post([agent]() {
                try {
                    agent->reload_llm_config();
                    main_window_log()->info("[App] Agent LLM reinitialized after settings saved");
                } catch (const std::exception& e) {
                    main_window_log()->error("Error updating model selector in UI: {}", e.what());
                }
            });
        }
        _show_snackbar(qstr(t("settings.saved")));
    } catch (const std::exception& e) {
        main_window_log()->error("Error updating model selector in UI: {}", e.what());
        _show_error(qstr(t("settings.update_failed")));
    }
}

void TovalinRGUIImproved::_on_language_changed(const std::string& new_lang) {
    std::printf("[App] Language changed to: %s\n", new_lang.c_str());
    // Rebuilt before the signal, because listeners answer commandsChanged by reading commands()
    // again.
    commands_ = build_commands();
    Q_EMIT commandsChanged();
    feedback_->retranslate();
}

void TovalinRGUIImproved::_show_settings() { _show_settings_with_category(QString()); }

void TovalinRGUIImproved::_show_settings_with_category(const QString& category) {
    if (!services_.dialogs.make_settings_panel) return;
    try {
        // Every call makes a new dialog object.
        settings_panel_ = services_.dialogs.make_settings_panel(*this);
        settings_panel_->show(sstr(category));
    } catch (const std::exception& e) {
        main_window_log()->error("[App] Failed to open settings: {}", e.what());
        _show_error(QString::fromUtf8(e.what()));
    }
}

void TovalinRGUIImproved::_add_model_profile() {
    model_selector_->closeMenu();
    if (!services_.dialogs.make_settings_panel) return;
    try {
        // The new panel is made before the old one is replaced; if the factory throws, the former
        // panel stays in settings_panel_.
        settings_panel_ = services_.dialogs.make_settings_panel(*this);
        settings_panel_->_show_add_profile_dialog();
    } catch (const std::exception& e) {
        main_window_log()->error("[App] Failed to open the profile form: {}", e.what());
        _show_error(QString::fromUtf8(e.what()));
    }
}

void TovalinRGUIImproved::_on_markket() {
    if (!services_.dialogs.make_market_dialog) return;
    try {
        // Held in a local until show() has succeeded. If show() throws, the new dialog is dropped
        // and market_dialog_ keeps what it had.
        auto dialog = services_.dialogs.make_market_dialog(*this);
        dialog->show();
        market_dialog_ = std::move(dialog);
    } catch (const std::exception& e) {
        main_window_log()->error("[App] Failed to open the market: {}", e.what());
        _show_error(QString::fromUtf8(e.what()));
    }
}

void TovalinRGUIImproved::_on_export_chat() { _add_system_message(qstr(t("status.export_not_implemented"))); }

void TovalinRGUIImproved::set_processing(bool busy) {
    // An unchanged value sends no signal, so bindings aren't evaluated for nothing. The setters
    // below follow the same rule.
    if (busy == is_processing) return;
    is_processing = busy;
    Q_EMIT processingChanged();
}

void TovalinRGUIImproved::setInputText(const QString& text) {
    if (text == input_text_) return;
    // Stored before the signal goes out, so that a handler reading the property gets the new text.
    input_text_ = text;
    // The table is read once the user starts writing a message, well before it is sent, rather than
    // at start: a window may idle for long before its first message.
    if (!text.isEmpty()) warm_up_token_counter();
    Q_EMIT inputTextChanged();
}

void TovalinRGUIImproved::warm_up_token_counter() {
    if (tokens_warmed_) return;
    // Set when the work is posted, not when it is done, so further typing doesn't queue it again.
    // The count runs on the agent loop to keep the first keystroke from waiting, and its result is
    // thrown away because the loading is what matters.
    tokens_warmed_ = true;
    asio::post(agent_thread_->executor(), [] { (void)utils::count_tokens("warm up"); });
}

void TovalinRGUIImproved::setPageWidth(int width) {
    if (width == page_width_) return;
    page_width_ = width;
    Q_EMIT pageSizeChanged();
}

void TovalinRGUIImproved::setPageHeight(int height) {
    if (height == page_height_) return;
    page_height_ = height;
    Q_EMIT pageSizeChanged();
}

// Copies the list into maps with the keys "command" and "description", which QML reads by name.
// The copy doesn't follow later changes; commandsChanged tells QML to fetch a new one.
QVariantList TovalinRGUIImproved::commands() const {
    QVariantList out;
    for (const auto& [command, description] : commands_) {
        out.push_back(QVariantMap{{QStringLiteral("command"), qstr(command)},
                                  {QStringLiteral("description"), qstr(description)}});
    }
    return out;
}

}  // namespace tovalin::gui

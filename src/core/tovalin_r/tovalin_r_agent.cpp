/*
 * Answers one user message of a session and streams the run's events to a sink. reply_stream
 * claims the agent, prepares the session and turns failures into closing events, while run_phases
 * recognises the intent and then replies directly, asks back, or plans and executes. Sessions are
 * kept as bundles in a list ordered by last use, with a map of iterators into it. The dispatcher,
 * profile and current context manager are members shared by all sessions, so running_ admits one
 * run at a time and token counting gives way to it. Set-up comes before a bundle is fetched,
 * because a new bundle takes gateway_ as it is at that moment.
 */
#include "core/tovalin_r/tovalin_r_agent.h"

#include <algorithm>
#include <functional>
#include <set>
#include <stdexcept>

#include <boost/asio/post.hpp>

#include <boost/asio/this_coro.hpp>

#include "core/skill/skill_gateway.h"
#include "core/tovalin_r/core/context/block_store.h"
#include "core/tovalin_r/core/protocol/adapter.h"
#include "core/tovalin_r/core/protocol/pipeline.h"
#include "core/tovalin_r/phases/cancellation.h"
#include "core/tovalin_r/phases/event_out.h"
#include "core/tovalin_r/phases/final_answer.h"
#include "core/tovalin_r/phases/judging.h"
#include "core/tovalin_r/phases/phase_log.h"
#include "core/tovalin_r/phases/plan_execution.h"
#include "core/tovalin_r/tools/skill_gateway_port.h"
#include "core/tovalin_r/tools/agent_tools.h"
#include "middleware/config/config_manager.h"
#include "middleware/llm/llm_client.h"
#include "middleware/storage/vector_storage.h"
#include "middleware/llm/embedding_client.h"
#include "shared/chat/chat_manager.h"
#include "utils/debug_trace.h"
#include "utils/logger.h"
#include "utils/text.h"
#include "utils/token_counter.h"

namespace tovalin::agent {

namespace asio = boost::asio;

namespace {

// The logger is fetched at the first call and kept, so nothing here depends on the order in which
// static objects of the program are built.
const auto& agent_log() {
    static const auto instance = get_logger("core.tovalin_r.tovalin_r_agent");
    return instance;
}

// The session's stored messages as the context manager reads them.
asio::awaitable<Json> load_stored_history(std::string session_id, std::int64_t limit) {
    Json out = Json::array();
    for (const auto& record : chat::ChatManager::get_conversation_history(session_id, static_cast<int>(limit))) {
        Json message = Json::object();
        message["role"] = record.value("role", std::string{});
        auto content = record.find("content");
        // A missing or null content becomes "", so every message handed on has the key.
        message["content"] = content != record.end() && !content->is_null() ? *content : Json("");
        // Optional fields are copied only when they carry something: null, empty text, empty
        // containers and the number 0 are left out. A record with tokens 0 yields a message
        // without "tokens"; one with tokens 12 keeps it.
        for (const char* key : {"conversation_id", "tokens", "tool_call_id", "tool_calls"}) {
            auto it = record.find(key);
            if (it == record.end() || it->is_null()) continue;
            if ((it->is_string() || it->is_array() || it->is_object()) && it->empty()) continue;
            // Json::empty() is false for a string, even for "", so empty text needs this check of
            // its own.
            if (it->is_string() && it->get<std::string>().empty()) continue;
            if (it->is_number() && *it == 0) continue;
            message[key] = *it;
        }
        out.push_back(std::move(message));
    }
    co_return out;
}

// Mind the order of the last two arguments: create_conversation takes tool_calls before
// tool_call_id, the reverse of the order here.
void store_transcript_record(const std::string& session_id, std::string role, std::string title, std::string content,
                             std::optional<std::string> tool_call_id, std::optional<Json> tool_calls) {
    chat::ChatManager::create_conversation(session_id, role, title, content, std::nullopt, 0, std::move(tool_calls),
                                           std::move(tool_call_id));
}

// Names are sorted before they are mixed, so {b, a} and {a, b} give the same value and a listing
// in another order is no change. Only names count: a new description under an old name leaves the
// value as it was. No skills give 0. std::hash may differ between program runs, so the value is
// for comparison in memory, not for storage.
std::size_t fingerprint_of(const std::vector<skill::SkillManifest>& skills) {
    std::vector<std::string> names;
    for (const auto& s : skills) names.push_back(s.name);
    std::sort(names.begin(), names.end());
    std::size_t seed = 0x9e3779b9;
    for (const auto& n : names) seed ^= std::hash<std::string>{}(n) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    return names.empty() ? 0 : seed;
}

// Plan-execution events pass the run's tool transcript before they reach the consumer.
asio::awaitable<void> through_transcript(ToolTranscriptSink* transcript, const RunEventSink* downstream, Event event) {
    // The transcript goes first, while the event still has its content: the next line moves it
    // away. If recording throws, the consumer does not get this event.
    co_await transcript->handle(event);
    co_await (*downstream)(std::move(event));
}

std::string planning_environment(const SessionContext& session_ctx) {
    return "Project: " + session_ctx.environment.project_type + ", OS: " + session_ctx.environment.os_info;
}

std::vector<SkillBrief> briefs_of(const std::vector<skill::SkillManifest>& skills) {
    std::vector<SkillBrief> briefs;
    for (const auto& s : skills) briefs.push_back(SkillBrief{s.name, s.description, s.parameters});
    return briefs;
}

// Joins the step actions into one line: steps "read" and "write" give "read; write", and a plan
// without steps gives empty text.
std::string plan_block_text(const TaskPlan& plan) {
    std::string text;
    for (std::size_t i = 0; i < plan.steps.size(); ++i) text += (i ? "; " : "") + plan.steps[i].action;
    return text;
}

// Takes the first text that is not empty, so the user gets a question even when the intent carries
// neither a question nor an ambiguity.
std::string confirm_question(const IntentResult& intent) {
    if (!intent.clarification_question.empty()) return intent.clarification_question;
    if (!intent.ambiguity.empty()) return intent.ambiguity;
    return "Could you please clarify?";
}

// The text is passed as an argument of "{}" and not as the format itself, so braces in an error
// message or a JSON fragment are printed as they are.
void log_text(spdlog::level::level_enum level, const std::string& text) { log_at(agent_log(), level, "{}", text); }

// What a user can act on when the model cannot be reached or refuses the key: which profile, which
// address, and the provider's own words. The key itself never appears, even if a provider echoes it.
std::string model_failure_text(const llm::LLMClient& client, const llm::LLMException& error) {
    const auto profile = client.profile();
    // The pointer form of the cast gives null for other errors instead of throwing; the result
    // picks the closing advice.
    const bool auth = dynamic_cast<const llm::LLMAuthenticationError*>(&error) != nullptr;
    std::string text = "The model of profile \"" + profile->name + "\" (" +
                       (profile->base_url.empty() ? std::string("the provider's default address") : profile->base_url) +
                       ") could not be used: " + error.message();
    if (!error.provider_message().empty()) text += ": " + error.provider_message();
    text += auth ? ". Check the API key of this profile." : ". Check that the server runs and the base URL is right.";
    // An empty key must not enter the loop: find matches it at every position, so the replacing
    // would not end. Keys of one to three characters are left out too, since they would also match
    // ordinary parts of the sentence.
    if (profile->api_key.size() >= 4) {
        // The search resumes where the mask was put. With a key of at least four characters and a
        // mask of three, each replacement shortens the text, so the loop ends even for a key that
        // contains asterisks.
        for (auto at = text.find(profile->api_key); at != std::string::npos; at = text.find(profile->api_key, at))
            text.replace(at, profile->api_key.size(), "***");
    }
    return text;
}

// Holds the flag true for its own lifetime, so an exception or a destroyed coroutine clears it as
// well as a normal return. Copying is forbidden because the copy's destructor would clear the flag
// while the run still goes on.
struct RunningFlag {
    explicit RunningFlag(bool& flag) : flag_(flag) { flag_ = true; }
    ~RunningFlag() { flag_ = false; }
    RunningFlag(const RunningFlag&) = delete;
    RunningFlag& operator=(const RunningFlag&) = delete;
    bool& flag_;
};

}  // namespace

TovalinRAgent::TovalinRAgent(TovalinRAgentOptions options) : options_(std::move(options)) {
    if (options_.limits) limits_ = *options_.limits;
    limits_.validate();
    llm = options_.llm ? options_.llm : std::make_shared<llm::LLMClient>();
    // With a gateway handed in, the dispatcher exists from the start and initialize() returns at
    // once. The profile is then still missing and is built by the first refresh_profile().
    if (options_.skill_gateway) {
        gateway_ = options_.skill_gateway;
        dispatcher_ = std::make_shared<ToolDispatcher>(gateway_);
    }
}

TovalinRAgent::~TovalinRAgent() = default;

void TovalinRAgent::set_on_skill_step(SkillStepCallback callback) {
    // Kept here as well, because the dispatcher may not exist until initialize() has run;
    // reply_stream passes it on at the start of each run.
    on_skill_step_ = std::move(callback);
    if (dispatcher_) dispatcher_->set_on_skill_step(on_skill_step_);
}

void TovalinRAgent::reload_llm_config() {
    if (llm) llm->reload_config();
    // Skill runs call the model through the gateway's own client: it follows the same profile.
    if (gateway_) gateway_->reload_llm_config();
}

// Counts as a use of the session: it creates the bundle if needed, moves it to the recent end and
// may push out the oldest one. The caller shares ownership, so the manager stays alive even if the
// session is evicted later. Set-up errors reach the caller.
asio::awaitable<std::shared_ptr<ContextManager>> TovalinRAgent::session_context_manager(std::string session_id) {
    co_await initialize();
    SessionBundle bundle = co_await bundle_for(std::move(session_id));
    co_return bundle.context_mgr;
}

void TovalinRAgent::prepare_embedding(const asio::any_io_executor& executor) {
    if (embedding_prepared_) return;
    // Set before the checks, so there is one attempt per agent: after a failed one, later sessions
    // go without embedding until a new agent is made.
    embedding_prepared_ = true;
    try {
        if (!storage::SQLITE_VEC_AVAILABLE()) {
            log_text(spdlog::level::warn, "sqlite-vec not available, embedding disabled");
            return;
        }
        auto client = std::make_shared<llm::EmbeddingClient>(llm::EmbeddingClientConfig::from_config());
        if (client->config().base_url.empty()) {
            log_text(spdlog::level::warn, "Embedding service not configured, embedding disabled");
            return;
        }
        const std::filesystem::path data_dir = config::g_config.get_data_dir();
        if (data_dir.empty()) {
            log_text(spdlog::level::warn, "No data folder, embedding disabled");
            return;
        }
        auto store = std::make_shared<storage::VectorStorage>(data_dir / "tovalin.db", std::nullopt,
                                                              "conversation_embeddings", "conversation_id");
        // Opened on the loop, without waiting for it: the first searches find it ready or skip it.
        asio::post(executor, [store]() {
            // Errors are caught inside the handler, since one that left it would come out of the
            // event loop's run call. The captured pointer keeps the store alive until the handler
            // has run.
            try {
                store->init();
            } catch (const std::exception& e) {
                log_text(spdlog::level::warn, std::string("Conversation vector store not opened: ") + e.what());
            }
        });
        // The chat store keeps its database and embeds each new conversation from now on.
        chat::ChatManager::_conversation_manager()->set_embedding(client, store, executor);
        // Assigned last and together: each early return above leaves both members null, and
        // bundle_for then passes null for both.
        embedding_client_ = std::move(client);
        vector_storage_ = std::move(store);
    } catch (const std::exception& e) {
        embedding_client_.reset();
        vector_storage_.reset();
        log_text(spdlog::level::warn, std::string("Conversation embedding disabled: ") + e.what());
    }
}

// Builds the lines in a fixed order: the path rule, the project type if it is known, then up to
// three of the latest messages, each cut to 100. An empty history, or one that is no array, adds
// no conversation heading.
std::vector<std::string> planning_context_lines(const SessionContext& session_ctx, const Json& history) {
    std::vector<std::string> lines{"Path policy: avoid absolute paths in planning; prefer session-root relative paths or aliases."};
    const std::string& project = session_ctx.environment.project_type;
    if (!project.empty() && project != "unknown") lines.push_back("Project type: " + project);
    if (history.is_array() && !history.empty()) {
        lines.push_back("Recent conversation:");
        // Five messages give start 2, so 2, 3 and 4 are taken; two messages give 0. The comparison
        // comes first because the size is unsigned and 2 - 3 would wrap to a huge number.
        const std::size_t start = history.size() > 3 ? history.size() - 3 : 0;
        for (std::size_t i = start; i < history.size(); ++i) {
            const Json& m = history[i];
            // An entry that is no object, or whose role is no string, gives an empty role instead
            // of an exception.
            const std::string role = m.is_object() && m.contains("role") && m["role"].is_string() ? m["role"].get<std::string>() : "";
            std::string content;
            if (m.is_object() && m.contains("content")) content = utils::content_text(m["content"]);
            lines.push_back(role + ": " + utils::cp_cut(content, 100));
        }
    }
    return lines;
}

// A plain look-up: unlike bundle_for it creates nothing and leaves the order of use alone. The
// pointer leads into the list node, so it holds while other sessions come, go or move, but ends
// when this session is evicted.
const SessionBundle* TovalinRAgent::find_session(const std::string& session_id) const {
    auto it = sessions_.find(session_id);
    return it == sessions_.end() ? nullptr : &it->second->second;
}

// The callback from the options wins over the configuration. A configured value that is no
// integer, such as "50" or 50.0, falls back to 100, as does a failing read.
std::int64_t TovalinRAgent::max_iterations() const {
    if (options_.max_iterations) return options_.max_iterations();
    try {
        auto value = config::g_config.get("agent.max_iterations", 100);
        if (value.is_number_integer()) return value.get<std::int64_t>();
    } catch (const std::exception& e) {
        log_text(spdlog::level::warn, std::string("agent.max_iterations unreadable, using 100: ") + e.what());
    }
    return 100;
}

asio::awaitable<void> TovalinRAgent::initialize() {
    // dispatcher_ is the mark of a finished set-up, so later calls cost nothing. A factory that
    // yields no gateway leaves it null without an exception, which is why callers check it
    // afterwards.
    if (dispatcher_) co_return;
    utils::log_agent_phase("AGENT_INIT", "", "Creating SkillGateway...");
    std::shared_ptr<SkillGatewayPort> gateway;
    if (options_.gateway_factory) {
        gateway = co_await options_.gateway_factory();
    } else {
        // Named arguments: g++ 12 destroys default arguments of a coroutine call twice.
        std::optional<skill::SkillConfig> config;
        skill::SkillGatewayOptions gateway_options;
        std::shared_ptr<skill::SkillGateway> real =
            co_await skill::SkillGateway::from_config(std::move(config), std::move(gateway_options));
        gateway = std::make_shared<SkillGatewayAdapter>(std::move(real));
    }
    if (!gateway) co_return;
    auto dispatcher = std::make_shared<ToolDispatcher>(gateway);
    // Only a complete set-up counts: a failure above leaves the agent to try again on the next run.
    gateway_ = std::move(gateway);
    // Both members are in place before the listing: list_skills returns an empty list without
    // gateway_.
    dispatcher_ = std::move(dispatcher);
    // One listing serves the profile and the fingerprint the next refresh compares with.
    std::vector<skill::SkillManifest> skills = co_await list_skills();
    profile_ = AgentProfile::from_skills(skills);
    skill_fingerprint_ = fingerprint_of(skills);
}

// An ordinary failure is logged and becomes an empty list, so a run goes on without skills.
// Callers therefore cannot tell "none installed" from "listing failed" or "no gateway".
asio::awaitable<std::vector<skill::SkillManifest>> TovalinRAgent::list_skills() {
    std::vector<skill::SkillManifest> skills;
    if (!gateway_) co_return skills;
    try {
        skills = co_await gateway_->discover();
    } catch (const boost::system::system_error& e) {
        // Cancellation has to pass through, or a stopped run would carry on as if there were no
        // skills. This handler stands before the one for std::exception, its base class, which
        // would otherwise catch it.
        if (is_cancellation(e)) throw;
        log_text(spdlog::level::warn, std::string("Skill listing failed: ") + e.what());
        skills.clear();
    } catch (const std::exception& e) {
        log_text(spdlog::level::warn, std::string("Skill listing failed: ") + e.what());
        skills.clear();
    }
    co_return skills;
}

asio::awaitable<SessionBundle> TovalinRAgent::bundle_for(std::string session_id) {
    if (auto it = sessions_.find(session_id); it != sessions_.end()) {
        // splice moves the node to the recent end without invalidating iterators, so the one
        // stored in sessions_ stays right. The front is the next to be evicted.
        lru_.splice(lru_.end(), lru_, it->second);
        utils::log_debug_marker("SESSION_BUNDLE_HIT", Json{{"session_id", session_id}});
        co_return it->second->second;
    }
    ProbeOptions probe = options_.probe;
    EnvironmentSnapshot environment = co_await EnvironmentSnapshot::capture(std::move(probe));
    auto session_ctx = std::make_shared<SessionContext>();
    session_ctx->session_id = session_id;
    session_ctx->environment = std::move(environment);
    // A copy per session; the gateway, history loader and delivery marks set below replace
    // whatever the agent's options held for them.
    ContextManagerOptions cm_options = options_.context_options;
    cm_options.skill_gateway = gateway_;
    cm_options.history_loader = load_stored_history;
    cm_options.delivery_marks = [](const std::string& session) { return chat::ChatManager::answer_delivery_marks(session); };
    if (limits_.context.embedding_enabled) {
        auto executor = co_await asio::this_coro::executor;
        // The first session that needs embedding does the preparation; later calls return at once.
        // Both members may be null afterwards.
        prepare_embedding(executor);
        cm_options.embedding_client = embedding_client_;
        cm_options.vector_storage = vector_storage_;
    }
    auto context_mgr = std::make_shared<ContextManager>(session_id, limits_.context, std::move(cm_options));
    SessionBundle bundle{std::move(session_ctx), std::move(context_mgr)};
    // The list gets a copy of the bundle that shares the same two objects, so what a run changes
    // through the returned bundle is seen by the next run of the session.
    lru_.emplace_back(session_id, bundle);
    sessions_[session_id] = std::prev(lru_.end());
    utils::log_debug_marker("SESSION_BUNDLE_CREATED", Json{{"session_id", session_id}});
    // With a limit of 2 and sessions A and B, adding C makes three entries and drops A, the one
    // unused for longest. A holder of A's bundle keeps its objects alive.
    while (sessions_.size() > limits_.max_session_contexts) {
        // Dropped without saving: the session's files already hold everything a new bundle reads.
        utils::log_debug_marker("SESSION_BUNDLE_EVICTED", Json{{"session_id", lru_.front().first}});
        // The map entry goes first, because its key is read from the list node that the next line
        // destroys.
        sessions_.erase(lru_.front().first);
        lru_.pop_front();
    }
    co_return bundle;
}

asio::awaitable<void> TovalinRAgent::refresh_profile() {
    std::vector<skill::SkillManifest> skills = co_await list_skills();
    std::size_t fingerprint = fingerprint_of(skills);
    // The profile is rebuilt when the set of names changed or when there is none yet. The second
    // case is an agent built with a ready gateway, where initialize() made no profile.
    if (profile_ && fingerprint == skill_fingerprint_) co_return;
    utils::log_agent_phase("PROFILE_REBUILD", "",
                           "hash changed: " + std::to_string(skill_fingerprint_) + " -> " + std::to_string(fingerprint));
    profile_ = AgentProfile::from_skills(skills);
    skill_fingerprint_ = fingerprint;
}

// Works on context_manager_, which reply_stream sets, so it may be called only within a run.
// Counting outside a run uses assemble_with and names its manager.
asio::awaitable<Json> TovalinRAgent::assemble(std::string user_content, std::string mode, bool intent_shifted,
                                              const SessionContext* session_ctx, const Json& history) {
    co_return co_await assemble_with(*context_manager_, std::move(user_content), std::move(mode), intent_shifted,
                                     session_ctx, history);
}

// history and session_ctx are not copied into the coroutine, so the caller must keep both alive
// until the await is over.
asio::awaitable<Json> TovalinRAgent::assemble_with(ContextManager& ctx, std::string user_content, std::string mode,
                                                   bool intent_shifted, const SessionContext* session_ctx,
                                                   const Json& history) {
    AssemblyOptions assembly;
    assembly.mode = std::move(mode);
    assembly.intent_shifted = intent_shifted;
    assembly.agent_profile_section = profile_ ? profile_->to_prompt_section() : std::string{};
    assembly.session_context = session_ctx;
    assembly.effective_context_window = llm->context_window();
    std::optional<std::vector<std::filesystem::path>> no_media;
    // In bounded mode the given history is not passed on at all, so callers need not load one.
    if (ctx.bounded_prompt_enabled())
        co_return co_await ctx.assemble_messages_bounded(std::move(user_content), std::move(no_media), std::move(assembly));
    std::optional<Json> given_history = history;
    co_return co_await ctx.assemble_messages(std::move(given_history), std::move(user_content), std::move(no_media),
                                             std::move(assembly));
}

// Counts the tokens of what would precede the next user message, by assembling a direct request
// with empty text. Gives nullopt when there is no model or a run is active.
asio::awaitable<std::optional<std::int64_t>> TovalinRAgent::next_request_tokens(std::string session_id) {
    if (running_ || !llm) co_return std::nullopt;
    // A set-up made by this count has just listed the skills: no second listing for the profile.
    const bool set_up_before = dispatcher_ != nullptr;
    try {
        co_await initialize();
    } catch (const boost::system::system_error& e) {
        if (is_cancellation(e)) throw;
        // Without skills the prompt is still counted, as a run without them would send it.
    } catch (const std::exception&) {
    }
    SessionBundle bundle = co_await bundle_for(session_id);
    // Skipped in just one case: initialize() set the dispatcher up during this call and so listed
    // the skills already. If the set-up failed, the refresh still runs and finds an empty list.
    if (set_up_before || !dispatcher_) co_await refresh_profile();
    // Asked again after the awaits, since a run may have started in the meantime and the session's
    // manager then belongs to it. The same holds after loading the history below.
    if (running_) co_return std::nullopt;
    ContextManager& ctx = *bundle.context_mgr;
    Json history;
    if (!ctx.bounded_prompt_enabled()) history = co_await ctx.load_history();
    if (running_) co_return std::nullopt;
    Json messages = co_await assemble_with(ctx, std::string(), "direct", false, bundle.session_ctx.get(), history);
    // The empty user message stands for the one not written yet: the count is of what goes before it.
    if (messages.is_array() && !messages.empty() && messages.back().is_object() &&
        messages.back().contains("role") && messages.back()["role"] == "user") {
        messages.erase(messages.size() - 1);
    }
    co_return static_cast<std::int64_t>(utils::count_tokens_messages(messages, ctx.model_name()));
}

// Errors before the run_started event reach the caller as exceptions; later ones become a
// run_error and a run_finished event. Cancellation is rethrown in either case, without closing
// events.
asio::awaitable<void> TovalinRAgent::reply_stream(std::string session_id, std::string user_content, RunEventSink sink,
                                                  std::optional<Json> history) {
    // One run at a time: the dispatcher, the context manager and the session objects belong to it.
    if (running_) throw std::runtime_error("Agent is already running a reply");
    RunningFlag running(running_);

    co_await initialize();
    // initialize() returns quietly when it got no gateway, so a missing dispatcher has to be
    // caught here, before it is used.
    if (!dispatcher_) throw std::runtime_error("Agent initialisation failed: dispatcher unavailable");
    // The dispatcher serves all sessions, so session id and callbacks are set anew for each run.
    dispatcher_->set_session_id(session_id);
    dispatcher_->set_on_skill_step(on_skill_step_);

    SessionBundle bundle = co_await bundle_for(session_id);
    context_manager_ = bundle.context_mgr;
    // Whichever way the run ends, what it wrote to the session's files is on disk when it has ended.
    struct FlushFilesAtEnd {
        std::shared_ptr<ContextManager> ctx;
        // Sits in a destructor so that it also runs when an exception or cancellation unwinds the
        // run. flush_files must keep its errors to itself: an exception leaving a destructor ends
        // the program.
        ~FlushFilesAtEnd() { ctx->flush_files(); }
    } flush_at_end{bundle.context_mgr};
    // The dispatcher keeps this callback after the run. A weak pointer lets an evicted session's
    // manager be freed; the callback then does nothing.
    std::weak_ptr<ContextManager> weak_ctx = bundle.context_mgr;
    dispatcher_->set_on_skills_changed([weak_ctx] {
        if (auto ctx = weak_ctx.lock()) ctx->invalidate_skills_cache();
    });

    Json loaded_history;
    if (history) {
        loaded_history = std::move(*history);
    } else {
        std::optional<std::string> current = user_content;
        loaded_history = co_await bundle.context_mgr->load_history(std::move(current));
    }
    bundle.session_ctx->update_goal(user_content);
    Block& block = bundle.context_mgr->start_new_block(user_content);
    bundle.context_mgr->runtime_state().on_user_input(user_content, block.block_id());
    co_await refresh_profile();

    // Read once per run, so a changed setting applies from the next run on.
    const std::int64_t max_iter = max_iterations();
    RunEmitter emitter(new_run_id(), session_id, std::make_shared<AGUIProtocolAdapter>());
    {
        Event started = emitter.run_started(user_content);
        co_await sink(std::move(started));
    }

    // co_await is not allowed inside a catch handler, so the handlers only fill in this text and
    // the events are sent after them.
    std::string failure;
    try {
        co_await run_phases(session_id, user_content, std::move(loaded_history), bundle, sink, emitter, max_iter);
        co_return;
    } catch (const boost::system::system_error& e) {
        // A cancelled run ends here without error events, and the caller sees the cancellation
        // itself.
        if (is_cancellation(e)) throw;
        failure = e.what();
    } catch (const llm::LLMException& e) {
        // The server's own reason (why the context did not fit, for one) is what the user can act on.
        failure = ends_the_run(e)                    ? model_failure_text(*llm, e)
                  : e.provider_message().empty() ? std::string(e.what())
                                                 : std::string(e.what()) + ": " + e.provider_message();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    utils::log_agent_phase("RUN_ERROR", "", "error: " + utils::cp_cut(failure, 100));
    log_text(spdlog::level::err, "Agent run error: " + failure);
    EventOut out(sink);
    out.push(emitter.run_error(failure));
    // run_finished follows run_error, so a consumer that waits for the end of the run gets it
    // after a failure too.
    out.push(emitter.run_finished("Error: " + failure, AgentFinishReason::ERROR, std::nullopt,
                                  bundle.context_mgr->total_tokens()));
    co_await out.flush();
}

// Three ways lead on from the intent: DIRECT and INTERRUPT stream one answer, CONFIRM sends a
// fixed question without a further model call, and the other modes are planned and executed.
// Exceptions are left to reply_stream.
asio::awaitable<void> TovalinRAgent::run_phases(std::string session_id, std::string user_content, Json history,
                                                SessionBundle bundle, RunEventSink sink, RunEmitter emitter,
                                                std::int64_t max_iter) {
    ContextManager& ctx = *bundle.context_mgr;
    SessionContext& session_ctx = *bundle.session_ctx;
    EventOut out(sink);

    IntentResult intent = co_await recognize_intent(user_content, history, llm, &ctx, &session_ctx, limits_);
    log_text(spdlog::level::info, "Intent: mode=" + std::string(to_string(intent.mode)) + ", task=" + intent.task +
                                      ", shifted=" + (intent.intent_shifted ? "True" : "False"));
    out.push(emitter.intent_recognized(to_string(intent.mode), intent.task));
    co_await out.flush();

    if (intent.mode == IntentMode::DIRECT || intent.mode == IntentMode::INTERRUPT) {
        Json messages = co_await assemble(user_content, std::string(to_string(intent.mode)), intent.intent_shifted,
                                          &session_ctx, history);
        // Read right after assembling, which brings the count up to date.
        const std::int64_t tokens = ctx.total_tokens();
        out.push(emitter.step_started(1, "direct_reply"));
        // The next phase writes to sink directly, so what is queued in out must be sent first or
        // step_started would arrive after the answer.
        co_await out.flush();
        FinalAnswerOptions fa;
        fa.step = 1;
        fa.session_ctx = &session_ctx;
        fa.context_manager = &ctx;
        fa.context_tokens = tokens;
        co_await stream_and_finalize(std::move(messages), llm, emitter, sink, std::move(fa));
        ctx.runtime_state().on_run_finished();
        // No plan was run, so there is no outcome to save and null is passed for it.
        ctx.sync_and_save_runtime_state(nullptr, &session_ctx);
        co_return;
    }

    if (intent.mode == IntentMode::CONFIRM) {
        const std::string question = confirm_question(intent);
        Json messages = co_await assemble(user_content, "direct", false, &session_ctx, history);
        (void)messages;  // only the token count is wanted; no model call follows
        const std::int64_t tokens = ctx.total_tokens();
        const std::string message_id = emitter.new_message_id();
        out.push(emitter.step_started(1, "confirm_question"));
        out.push(emitter.text_message_start(message_id));
        out.push(emitter.text_delta(message_id, question));
        out.push(emitter.text_message_end(message_id));
        out.push(emitter.step_finished(1, StepStatus::DONE));
        out.push(emitter.run_finished(question, AgentFinishReason::FINAL_ANSWER, std::nullopt, tokens));
        co_await out.flush();
        // Recorded after the flush: if the sink fails, the question is not noted as said in the
        // session's block.
        ctx.append_block_event(make_event("assistant", {.text = question, .extra = Json{{"run_id", emitter.run_id()}}}));
        co_return;
    }

    // A planned run.
    session_ctx.session_goal = intent.task;
    std::vector<skill::SkillManifest> skills = co_await list_skills();
    PlanContext plan_context;
    plan_context.environment_summary = planning_environment(session_ctx);
    plan_context.available_skills = briefs_of(skills);
    plan_context.history_summary =
        ctx.build_history_summary(history, limits_.history_summary_max_rounds, limits_.history_summary_max_tokens);
    std::variant<PlanContext, std::string> planning = std::move(plan_context);
    TaskPlan plan = co_await generate_plan(intent.task, std::move(planning), llm);
    std::set<std::string> installed;
    for (const auto& s : skills) installed.insert(s.name);
    // The plan is checked against the installed names before it is written to the block, shown to
    // the consumer or executed.
    validate_plan(plan, installed);
    log_text(spdlog::level::info, "Plan generated with " + std::to_string(plan.steps.size()) + " steps");

    ctx.runtime_state().on_plan_generated(static_cast<std::int64_t>(plan.steps.size()));
    ctx.append_block_event(make_event("plan", {.text = plan_block_text(plan)}));
    {
        Json payload = plan.to_event_payload();
        out.push(emitter.plan_generated(plan.goal, payload["steps"]));
        co_await out.flush();
    }

    Json messages = co_await assemble(user_content, std::string(to_string(intent.mode)), intent.intent_shifted,
                                      &session_ctx, history);
    // Listed again after the planning call, so the names looked for in the user's text are the
    // ones installed now, not those the plan was made with.
    std::vector<skill::SkillManifest> named = co_await list_skills();
    std::vector<std::string> names;
    for (const auto& s : named) names.push_back(s.name);

    AgentRunState state(limits_);
    state.mode = intent.mode;
    // plan is empty from here on, so its uses for the step count, the block text and the event
    // have to stay above. sync_plan_state comes after this line because it needs the plan in the
    // state.
    state.task_plan = std::move(plan);
    state.messages = std::move(messages);
    state.explicit_skill_name = extract_explicit_skill_name(user_content, names);
    state.sync_plan_state(session_ctx);

    const std::int64_t tokens = ctx.total_tokens();
    ToolTranscriptSink transcript(
        transcript_persister_sync([session_id](std::string role, std::string title, std::string content,
                                               std::optional<std::string> tool_call_id, std::optional<Json> tool_calls) {
            store_transcript_record(session_id, std::move(role), std::move(title), std::move(content),
                                    std::move(tool_call_id), std::move(tool_calls));
        }));
    // These pointers lead to locals of this coroutine. That holds because the execution is awaited
    // below; the sink must not be kept beyond that call.
    ToolTranscriptSink* transcript_ptr = &transcript;
    const RunEventSink* downstream = &sink;
    RunEventSink execution_sink = [transcript_ptr, downstream](Event event) {
        // The lambda is no coroutine itself: it hands its captures as arguments to one, which
        // copies them into its own frame. The returned awaitable therefore does not depend on the
        // lambda object.
        return through_transcript(transcript_ptr, downstream, std::move(event));
    };

    // The tool callback owns a share of the dispatcher, so it does not reach back through the
    // agent's member.
    std::shared_ptr<ToolDispatcher> dispatcher = dispatcher_;
    PlanExecutionOptions execution;
    execution.llm = llm;
    execution.execute_tool = [dispatcher](std::string name, Json args) {
        return dispatcher->execute(std::move(name), std::move(args));
    };
    execution.tool_schemas = AGENT_TOOL_SCHEMAS();
    execution.session_ctx = &session_ctx;
    execution.context_manager = &ctx;
    execution.user_content = user_content;
    execution.max_iter = max_iter;
    execution.context_tokens = tokens;
    co_await run_plan_execution(&state, emitter, std::move(execution_sink), std::move(execution));

    ctx.runtime_state().on_run_finished();
    // Taken after the execution, which works on state through the pointer. If the execution
    // throws, neither the finish mark nor this save happens, and reply_stream reports the error.
    RunOutcome outcome = state.outcome();
    ctx.sync_and_save_runtime_state(&outcome, &session_ctx);
}

}  // namespace tovalin::agent

#pragma once
// The agent: turns one user message of one session into one run, a stream of run events handed to the
// caller's sink in order. A run is staged: intent, then a direct answer, a clarifying question, or a
// plan whose steps are executed, reflected on and summed up in a final answer.
//
// Everything runs on the caller's event loop. A run is cancelled through the cancellation slot bound
// where it was spawned: the model call, any tool or skill run and the run itself end at once, and no
// further event is handed to the sink.

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/tovalin_r/agent_profile.h"
#include "core/tovalin_r/core/context/context_manager.h"
#include "core/tovalin_r/core/context/session_context.h"
#include "core/tovalin_r/core/protocol/events.h"
#include "core/tovalin_r/core/protocol/run_emitter.h"
#include "core/tovalin_r/phases/run_state.h"
#include "core/tovalin_r/tools/skill_gateway_port.h"
#include "core/tovalin_r/tools/tool_dispatcher.h"

namespace tovalin::llm {
class LLMClient;
class EmbeddingClient;
}
namespace tovalin::storage {
class VectorStorage;
}

namespace tovalin::agent {

using GatewayFactory = std::function<boost::asio::awaitable<std::shared_ptr<SkillGatewayPort>>()>;

struct TovalinRAgentOptions {
    // A gateway given here makes the agent ready at once; without one it is built on the first run.
    std::shared_ptr<SkillGatewayPort> skill_gateway{};
    // None: the skill gateway of the loaded configuration.
    GatewayFactory gateway_factory{};
    // None: a client for the active model profile.
    std::shared_ptr<llm::LLMClient> llm{};
    // The base of every session's context-manager options (context folder, model settings, clock);
    // the agent adds the gateway and the history loader.
    ContextManagerOptions context_options{};
    ProbeOptions probe{};
    // None: the configuration's `agent.max_iterations` (100 when unset), read at each run.
    std::function<std::int64_t()> max_iterations{};
    // None: the agent limits with their defaults (conversation embedding off, for one).
    std::optional<AgentConfig> limits{};
};

// One session's context objects, kept and evicted together.
struct SessionBundle {
    std::shared_ptr<SessionContext> session_ctx;
    std::shared_ptr<ContextManager> context_mgr;
};

// Lines a planner prompt may carry: the path policy, the project type when known, and the last three
// history messages as "role: first 100 characters".
std::vector<std::string> planning_context_lines(const SessionContext& session_ctx, const Json& history);

class TovalinRAgent {
public:
    explicit TovalinRAgent(TovalinRAgentOptions options = {});
    ~TovalinRAgent();
    TovalinRAgent(const TovalinRAgent&) = delete;
    TovalinRAgent& operator=(const TovalinRAgent&) = delete;

    // The model client every phase reads afresh; the window may replace it between runs.
    std::shared_ptr<llm::LLMClient> llm;

    // One run for one user message. Failures before RUN_STARTED (set-up, history load, a run already in
    // progress on this agent) are raised with no event; after it, an error ends the run with RUN_ERROR
    // and RUN_FINISHED. `history` replaces loading the stored history.
    boost::asio::awaitable<void> reply_stream(std::string session_id, std::string user_content, RunEventSink sink,
                                              std::optional<Json> history = std::nullopt);

    // The live progress callback of skill runs; none clears it.
    void set_on_skill_step(SkillStepCallback callback);
    void reload_llm_config();

    // The context manager of the run in progress or of the most recent run (null before the first).
    ContextManager* context_manager() const { return context_manager_.get(); }
    bool initialized() const { return dispatcher_ != nullptr; }
    bool running() const { return running_; }
    const AgentConfig& limits() const { return limits_; }
    std::size_t session_count() const { return sessions_.size(); }
    // The session's bundle when the agent keeps one (tests, diagnostics).
    const SessionBundle* find_session(const std::string& session_id) const;
    // The context manager of `session_id`: the one the agent keeps, or one made as a run makes it (a
    // stored session shown after start-up has had no run yet). For "/compress".
    boost::asio::awaitable<std::shared_ptr<ContextManager>> session_context_manager(std::string session_id);
    // The tokens the next request of `session_id` would carry before the user's new message: the
    // system prompt and the history a direct answer would send, assembled and counted as a run does
    // it. Nullopt while a run is in progress (it assembles its own request).
    boost::asio::awaitable<std::optional<std::int64_t>> next_request_tokens(std::string session_id);

private:
    boost::asio::awaitable<void> initialize();
    boost::asio::awaitable<SessionBundle> bundle_for(std::string session_id);
    boost::asio::awaitable<void> refresh_profile();
    boost::asio::awaitable<std::vector<skill::SkillManifest>> list_skills();
    boost::asio::awaitable<Json> assemble(std::string user_content, std::string mode, bool intent_shifted,
                                          const SessionContext* session_ctx, const Json& history);
    boost::asio::awaitable<Json> assemble_with(ContextManager& ctx, std::string user_content, std::string mode,
                                               bool intent_shifted, const SessionContext* session_ctx,
                                               const Json& history);
    boost::asio::awaitable<void> run_phases(std::string session_id, std::string user_content, Json history,
                                            SessionBundle bundle, RunEventSink sink, RunEmitter emitter,
                                            std::int64_t max_iter);
    std::int64_t max_iterations() const;
    // The embedding client and vector store the context managers get when the context settings turn
    // conversation embedding on (made once; none when the feature is off or cannot run).
    void prepare_embedding(const boost::asio::any_io_executor& executor);

    TovalinRAgentOptions options_;
    AgentConfig limits_{};
    std::shared_ptr<SkillGatewayPort> gateway_;
    std::shared_ptr<ToolDispatcher> dispatcher_;
    std::shared_ptr<ContextManager> context_manager_;
    std::optional<AgentProfile> profile_;
    std::size_t skill_fingerprint_ = 0;
    SkillStepCallback on_skill_step_;
    bool running_ = false;
    bool embedding_prepared_ = false;
    std::shared_ptr<llm::EmbeddingClient> embedding_client_;
    std::shared_ptr<storage::VectorStorage> vector_storage_;

    std::list<std::pair<std::string, SessionBundle>> lru_;  // most recent last
    std::unordered_map<std::string, std::list<std::pair<std::string, SessionBundle>>::iterator> sessions_;
};

}  // namespace tovalin::agent

#pragma once
// What the window needs of the agent: one reply at a time as a stream of run events, the live
// progress of a skill run, and a way to follow a new model profile. The agent runs on the "agent"
// loop (agent_thread.h); everything here is called on that loop, never on the GUI thread.

#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/tovalin_r/core/protocol/events.h"

namespace tovalin::gui {

// One executed tool call inside a running skill, as the skill loop reports it.
struct SkillStep {
    int step_number = 0;
    std::string tool_name;
    std::string status;   // "success", "error" or "unknown"
    std::string signal;   // none, weak, medium, strong
    std::string summary;  // at most 200 characters
};

// The outcome of compacting a session's context now ("/compress"): the token counts before and after
// and the summary's opening.
struct ContextCompaction {
    std::int64_t old_tokens = 0;
    std::int64_t new_tokens = 0;
    std::string preview;
};

class ChatAgent {
public:
    // Receives each run event on the agent loop and is awaited before the agent goes on. Throwing
    // from it ends the run: the agent stops producing and the error leaves reply_stream.
    using EventSink = std::function<boost::asio::awaitable<void>(agent::Event event)>;
    // Awaited by the skill loop after each tool call; its errors are ignored by the caller.
    using SkillStepCallback = std::function<boost::asio::awaitable<void>(SkillStep step)>;

    virtual ~ChatAgent() = default;

    // Streams the run for one stored user message of `session_id`. Errors before RUN_STARTED are
    // thrown; later ones become RUN_ERROR then RUN_FINISHED. Cancelled through the cancellation slot
    // of the awaiting coroutine: the model call, any skill run and its child processes end.
    virtual boost::asio::awaitable<void> reply_stream(std::string session_id, std::string user_content,
                                                      EventSink sink) = 0;
    // Registers the skill-progress callback for every skill run that starts after the call; an empty
    // function clears it.
    virtual void set_on_skill_step(SkillStepCallback callback) = 0;
    // Makes the agent's model client follow the active profile again.
    virtual void reload_llm_config() = 0;
    // Compacts the stored context of `session_id` now; nullopt when the agent keeps no context.
    virtual boost::asio::awaitable<std::optional<ContextCompaction>> compact_context(std::string session_id) {
        (void)session_id;
        co_return std::nullopt;
    }
    // Whether the agent keeps each session's context itself (what it sends is its own assembly, not
    // the messages the window shows).
    virtual bool keeps_context() const { return false; }
    // The tokens the next request of `session_id` would carry before the user's new message (the
    // figure of the token meter); nullopt when it cannot say now (a run is under way).
    virtual boost::asio::awaitable<std::optional<std::int64_t>> next_request_tokens(std::string session_id) {
        (void)session_id;
        co_return std::nullopt;
    }
};

// The installed skills as the window's start-up lists them.
class SkillCatalog {
public:
    virtual ~SkillCatalog() = default;
    virtual boost::asio::awaitable<std::vector<std::string>> discover() = 0;
    // Reads the skill folders again (skills added, changed or removed since the start) and lists the
    // skills then installed.
    virtual boost::asio::awaitable<std::vector<std::string>> reload() { co_return co_await discover(); }
};

// The window's own model client (its profile follows settings changes and model switches).
class ModelClient {
public:
    virtual ~ModelClient() = default;
    virtual void reload_config() = 0;
};

// How the window makes its agent and what it needs for it; each factory may throw, which the
// start-up reports as a failure of its own step.
struct AgentFactories {
    std::function<std::shared_ptr<ModelClient>()> make_llm;
    std::function<std::shared_ptr<SkillCatalog>()> make_skill_gateway;
    // The same, for a gateway that is built asynchronously; preferred when set.
    std::function<boost::asio::awaitable<std::shared_ptr<SkillCatalog>>()> build_skill_gateway;
    std::function<std::shared_ptr<ChatAgent>(std::shared_ptr<SkillCatalog> gateway)> make_agent;
};

}  // namespace tovalin::gui

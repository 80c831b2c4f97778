#pragma once
// The agent core behind the window's agent interface: the skill gateway of the configuration as the
// window's skill catalogue, and the agent as the window's ChatAgent. Made and used on the agent loop.

#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "gui/modules/chat_agent.h"

namespace tovalin::skill {
class SkillGateway;
}
namespace tovalin::agent {
class TovalinRAgent;
}

namespace tovalin::gui {

class CoreSkillCatalog : public SkillCatalog {
public:
    explicit CoreSkillCatalog(std::shared_ptr<skill::SkillGateway> gateway);
    boost::asio::awaitable<std::vector<std::string>> discover() override;
    boost::asio::awaitable<std::vector<std::string>> reload() override;
    const std::shared_ptr<skill::SkillGateway>& gateway() const { return gateway_; }

private:
    std::shared_ptr<skill::SkillGateway> gateway_;
};

class CoreChatAgent : public ChatAgent {
public:
    // With the window's gateway the agent is ready at once; without one it builds its own on its
    // first run. Fails as the agent fails (no model profile, for one).
    explicit CoreChatAgent(std::shared_ptr<SkillCatalog> catalog);
    ~CoreChatAgent() override;
    boost::asio::awaitable<void> reply_stream(std::string session_id, std::string user_content, EventSink sink) override;
    void set_on_skill_step(SkillStepCallback callback) override;
    void reload_llm_config() override;
    boost::asio::awaitable<std::optional<ContextCompaction>> compact_context(std::string session_id) override;
    bool keeps_context() const override { return true; }
    boost::asio::awaitable<std::optional<std::int64_t>> next_request_tokens(std::string session_id) override;
    agent::TovalinRAgent& agent() { return *agent_; }

private:
    std::unique_ptr<agent::TovalinRAgent> agent_;
};

// The factories of the real agent core.
AgentFactories core_agent_factories();

}  // namespace tovalin::gui

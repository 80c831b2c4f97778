#pragma once
// The real agent and skill gateway behind the window's narrow interfaces (chat_agent.h). Everything
// here runs on the "agent" loop, as those interfaces require.

#include <memory>

#include "gui/modules/chat_agent.h"

namespace tovalin::skill {
class SkillGateway;
}
namespace tovalin::agent {
class TovalinRAgent;
}

namespace tovalin::gui {

// The skill gateway of the loaded configuration, built on first use on the agent loop.
class GatewaySkillCatalog : public SkillCatalog {
public:
    boost::asio::awaitable<std::vector<std::string>> discover() override;
    // The gateway, built when first asked for.
    boost::asio::awaitable<std::shared_ptr<skill::SkillGateway>> gateway();

private:
    std::shared_ptr<skill::SkillGateway> gateway_;
};

// TovalinRAgent as the window's chat agent.
class TovalinRChatAgent : public ChatAgent {
public:
    // Uses the catalog's gateway when it is a GatewaySkillCatalog; otherwise the agent builds the
    // configured gateway itself on its first run.
    explicit TovalinRChatAgent(std::shared_ptr<SkillCatalog> catalog);
    ~TovalinRChatAgent() override;

    boost::asio::awaitable<void> reply_stream(std::string session_id, std::string user_content,
                                              EventSink sink) override;
    void set_on_skill_step(SkillStepCallback callback) override;
    void reload_llm_config() override;

private:
    std::shared_ptr<agent::TovalinRAgent> agent_;
};

}  // namespace tovalin::gui

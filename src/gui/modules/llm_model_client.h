#pragma once
// The window's own model client over the LLM client: made from the active profile, it re-reads the
// profile after a settings save or a model switch.

#include <memory>

#include "gui/modules/chat_agent.h"

namespace tovalin::llm {
class LLMClient;
}

namespace tovalin::gui {

class LLMModelClient : public ModelClient {
public:
    // Fails as the LLM client fails (no active profile, for one).
    LLMModelClient();
    ~LLMModelClient() override;
    void reload_config() override;
    llm::LLMClient& client() { return *client_; }

private:
    std::unique_ptr<llm::LLMClient> client_;
};

}  // namespace tovalin::gui

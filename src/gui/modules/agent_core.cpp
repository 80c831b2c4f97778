#include "gui/modules/agent_core.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <atomic>

#include "bootstrap.h"

#include "core/skill/skill_gateway.h"
#include "core/skill/skill_store.h"
#include "core/tovalin_r/tovalin_r_agent.h"
#include "gui/modules/llm_model_client.h"

namespace tovalin::gui {

namespace asio = boost::asio;

CoreSkillCatalog::CoreSkillCatalog(std::shared_ptr<skill::SkillGateway> gateway) : gateway_(std::move(gateway)) {}

asio::awaitable<std::vector<std::string>> CoreSkillCatalog::discover() {
    auto listing = gateway_->discover();
    const auto manifests = co_await std::move(listing);
    std::vector<std::string> names;
    names.reserve(manifests.size());
    for (const auto& m : manifests) names.push_back(m.name);
    co_return names;
}

asio::awaitable<std::vector<std::string>> CoreSkillCatalog::reload() {
    auto refreshing = gateway_->skill_store()->refresh_from_disk();
    co_await std::move(refreshing);
    auto listing = discover();
    co_return co_await std::move(listing);
}

CoreChatAgent::CoreChatAgent(std::shared_ptr<SkillCatalog> catalog) {
    agent::TovalinRAgentOptions options;
    if (auto* core = dynamic_cast<CoreSkillCatalog*>(catalog.get())) {
        options.skill_gateway = std::make_shared<agent::SkillGatewayAdapter>(core->gateway());
    } else {
        // Built on the first run, as the agent would, with the call made before it is awaited: g++ 12
        // may destroy the temporaries of a co_await operand (here the defaulted configuration
        // argument) twice.
        options.gateway_factory = []() -> asio::awaitable<std::shared_ptr<agent::SkillGatewayPort>> {
            auto building = skill::SkillGateway::from_config();
            std::shared_ptr<skill::SkillGateway> gateway = co_await std::move(building);
            co_return std::make_shared<agent::SkillGatewayAdapter>(std::move(gateway));
        };
    }
    agent_ = std::make_unique<agent::TovalinRAgent>(std::move(options));
}

CoreChatAgent::~CoreChatAgent() = default;

asio::awaitable<void> CoreChatAgent::reply_stream(std::string session_id, std::string user_content, EventSink sink) {
    // At the first start the skills are still being put in place when the window is ready: a message
    // sent at once is run once they are.
    co_await app::wait_for_skill_sync();
    auto run = agent_->reply_stream(std::move(session_id), std::move(user_content), std::move(sink));
    co_await std::move(run);
}

void CoreChatAgent::set_on_skill_step(SkillStepCallback callback) {
    if (!callback) {
        agent_->set_on_skill_step({});
        return;
    }
    agent_->set_on_skill_step([callback = std::move(callback)](skill::SkillStep step) {
        return callback(SkillStep{step.step_number, std::move(step.tool_name), std::move(step.status),
                                  std::move(step.signal), std::move(step.summary)});
    });
}

void CoreChatAgent::reload_llm_config() { agent_->reload_llm_config(); }

asio::awaitable<std::optional<ContextCompaction>> CoreChatAgent::compact_context(std::string session_id) {
    auto finding = agent_->session_context_manager(std::move(session_id));
    std::shared_ptr<agent::ContextManager> context = co_await std::move(finding);
    if (!context) co_return std::nullopt;
    auto compacting = context->force_compact_now();
    agent::ForceCompactResult r = co_await std::move(compacting);
    co_return ContextCompaction{r.old_tokens, r.new_tokens, std::move(r.preview)};
}

asio::awaitable<std::optional<std::int64_t>> CoreChatAgent::next_request_tokens(std::string session_id) {
    // A new chat (no session yet) is counted as a session with no history: the agent's prompt, memory
    // and skills, which its first request carries. The name is no chat store id (those are UUIDs).
    if (session_id.empty()) session_id = "new-chat-count";
    // At the first start the count waits for the skills being put in place, as the first message
    // does: it is of the skills that message carries, and the listing reads what the copy read.
    co_await app::wait_for_skill_sync();
    auto counting = agent_->next_request_tokens(std::move(session_id));
    std::optional<std::int64_t> tokens = co_await std::move(counting);
#ifdef __GLIBC__
    // The first count read every skill and the tokenizer's table: what it freed goes back to the
    // system, not kept by the allocator for a thread that does this once.
    static std::atomic<bool> trimmed{false};
    if (!trimmed.exchange(true)) malloc_trim(0);
#endif
    co_return tokens;
}

AgentFactories core_agent_factories() {
    AgentFactories f;
    f.make_llm = []() { return std::make_shared<LLMModelClient>(); };
    f.build_skill_gateway = []() -> asio::awaitable<std::shared_ptr<SkillCatalog>> {
        auto building = skill::SkillGateway::from_config();
        std::shared_ptr<skill::SkillGateway> gateway = co_await std::move(building);
        co_return std::make_shared<CoreSkillCatalog>(std::move(gateway));
    };
    f.make_agent = [](std::shared_ptr<SkillCatalog> catalog) -> std::shared_ptr<ChatAgent> {
        return std::make_shared<CoreChatAgent>(std::move(catalog));
    };
    return f;
}

}  // namespace tovalin::gui

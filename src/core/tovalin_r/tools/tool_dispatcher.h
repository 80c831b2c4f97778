#pragma once
// Carries out the agent's skill tools (search_skill, execute_skill, download_skill, create_skill) and
// direct calls of installed skills over the skill gateway; every answer is the agent tool result, one
// JSON object as text. The calls of one model reply arrive concurrently, so no call keeps state here.

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/tovalin_r/tools/skill_gateway_port.h"

namespace tovalin::agent {

using SkillsChangedCallback = std::function<void()>;

class ToolDispatcher {
public:
    explicit ToolDispatcher(std::shared_ptr<SkillGatewayPort> skill_gateway, std::string session_id = {},
                            SkillsChangedCallback on_skills_changed = nullptr, SkillStepCallback on_skill_step = nullptr);

    void set_session_id(std::string session_id) { session_id_ = std::move(session_id); }
    void set_on_skills_changed(SkillsChangedCallback callback) { on_skills_changed_ = std::move(callback); }
    void set_on_skill_step(SkillStepCallback callback) { on_skill_step_ = std::move(callback); }
    const std::string& session_id() const { return session_id_; }

    // The agent tool result text. Errors of the skill run itself and malformed argument values (a `k`
    // that is no number) are raised, after the trace has recorded the failure.
    boost::asio::awaitable<std::string> execute(std::string tool_name, Json args);

private:
    boost::asio::awaitable<std::string> dispatch(std::string tool_name, Json args);
    boost::asio::awaitable<std::string> search_skill(Json args);
    boost::asio::awaitable<std::string> execute_skill(Json args);
    boost::asio::awaitable<std::string> download_skill(Json args);
    boost::asio::awaitable<std::string> create_skill(Json args);
    boost::asio::awaitable<std::string> direct_call(std::string tool_name, Json args);
    void notify_skills_changed();

    std::shared_ptr<SkillGatewayPort> gateway_;
    std::string session_id_;
    SkillsChangedCallback on_skills_changed_;
    SkillStepCallback on_skill_step_;
};

// {ok false, status "failed", error_code, summary} as text.
std::string tool_failure(std::string_view error_code, std::string_view summary, const Json& diagnostics = nullptr);

}  // namespace tovalin::agent

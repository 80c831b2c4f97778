#pragma once
// The agent's identity: who it is, the rules it keeps and the voice it answers in, rendered as the
// "## Agent Soul" section of the system prompt.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace tovalin::skill {
struct SkillManifest;
}

namespace tovalin::agent {

class SkillGatewayPort;

struct AgentProfile {
    std::string name = "Tovalin-R";
    std::string role = "AI assistant with skill-based task execution";
    std::vector<std::string> core_truths{};
    std::vector<std::string> boundaries{};
    std::string vibe{};
    std::vector<std::pair<std::string, std::string>> tone_examples{};  // (flat, alive)
    // Built but not rendered: installed skills, model information and tool names.
    std::vector<std::string> capabilities{};
    std::string model_info{};
    std::vector<std::string> available_tools{};

    // The fixed rules and voice, the agent tools' names and one line per installed skill (none when the
    // listing fails or there is no gateway).
    static boost::asio::awaitable<AgentProfile> build_from_context(std::shared_ptr<SkillGatewayPort> skill_gateway);
    // The same from a listing of the skills taken before.
    static AgentProfile from_skills(const std::vector<skill::SkillManifest>& skills);

    std::string to_prompt_section() const;
};

}  // namespace tovalin::agent

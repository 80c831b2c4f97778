/*
 * Declares an implementation of SkillGatewayPort that holds a shared gateway and overrides the
 * port's four asynchronous calls, so code written against the port can run on the real gateway.
 */
#pragma once
// The real skill gateway seen through the narrow interface the agent's tools and context use.

#include <memory>

#include "core/tovalin_r/tools/skill_gateway_port.h"

namespace tovalin::skill {
class SkillGateway;
}

namespace tovalin::agent {

class SkillGatewayAdapter : public SkillGatewayPort {
public:
    explicit SkillGatewayAdapter(std::shared_ptr<skill::SkillGateway> gateway);

    boost::asio::awaitable<std::vector<skill::SkillManifest>> discover() override;
    boost::asio::awaitable<std::vector<skill::SkillManifest>> search(std::string query, int k, bool cloud_only) override;
    boost::asio::awaitable<skill::SkillExecutionResponse> execute(std::string skill_name, Json params,
                                                                 std::optional<std::string> session_id,
                                                                 SkillStepCallback on_step) override;
    boost::asio::awaitable<std::optional<skill::Skill>> install(std::string skill_name) override;

    // The reference is to the member itself and is valid only while the adapter lives; copy the
    // pointer to keep the gateway longer.
    const std::shared_ptr<skill::SkillGateway>& gateway() const { return gateway_; }

private:
    // Shared ownership keeps the gateway alive at least as long as the adapter.
    std::shared_ptr<skill::SkillGateway> gateway_;
};

}  // namespace tovalin::agent

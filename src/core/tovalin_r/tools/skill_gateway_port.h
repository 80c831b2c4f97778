#pragma once
// The part of the skill gateway the agent uses: listing, searching, installing and running skills. The
// agent's tools and its context manager reach the gateway only through this, so a fake stands in for
// it in tests and the real gateway is adapted to it in one place.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/skill/skill_gateway.h"
#include "core/skill/skill_records.h"

namespace tovalin::agent {

using Json = nlohmann::ordered_json;

// One executed tool call of a skill run, as the live progress callback receives it.
using SkillStepReport = skill::SkillStep;
using SkillStepCallback = skill::SkillStepCallback;

class SkillGatewayPort {
public:
    virtual ~SkillGatewayPort() = default;

    // Every installed skill, by name.
    virtual boost::asio::awaitable<std::vector<skill::SkillManifest>> discover() = 0;
    // Local skills first, then catalogue skills (governance.source "local" or "cloud").
    virtual boost::asio::awaitable<std::vector<skill::SkillManifest>> search(std::string query, int k, bool cloud_only) = 0;
    virtual boost::asio::awaitable<skill::SkillExecutionResponse> execute(std::string skill_name, Json params,
                                                                         std::optional<std::string> session_id,
                                                                         SkillStepCallback on_step) = 0;
    // Makes a catalogue skill local; nullopt when it is neither local nor obtainable.
    virtual boost::asio::awaitable<std::optional<skill::Skill>> install(std::string skill_name) = 0;
    // Makes the model client of skill runs follow the active model profile again.
    virtual void reload_llm_config() {}
};

// The real gateway behind the interface.
class SkillGatewayAdapter : public SkillGatewayPort {
public:
    explicit SkillGatewayAdapter(std::shared_ptr<skill::SkillGateway> gateway);

    boost::asio::awaitable<std::vector<skill::SkillManifest>> discover() override;
    boost::asio::awaitable<std::vector<skill::SkillManifest>> search(std::string query, int k, bool cloud_only) override;
    boost::asio::awaitable<skill::SkillExecutionResponse> execute(std::string skill_name, Json params,
                                                                 std::optional<std::string> session_id,
                                                                 SkillStepCallback on_step) override;
    boost::asio::awaitable<std::optional<skill::Skill>> install(std::string skill_name) override;
    void reload_llm_config() override;

    const std::shared_ptr<skill::SkillGateway>& gateway() const { return gateway_; }

private:
    std::shared_ptr<skill::SkillGateway> gateway_;
};

}  // namespace tovalin::agent

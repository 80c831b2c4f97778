/*
 * Stands in for SkillGatewayPort, so a test can put answers or errors in public fields, run a tool
 * and then read back what arrived. Each coroutine notes its arguments first, then rethrows the
 * matching exception_ptr if one is set, and hands out its canned answer last, so a failing call
 * still leaves its record. A run also plays the scripted steps through the caller's callback
 * before it answers. The fields keep their values until the test changes them.
 */
#pragma once
// A scripted skill gateway: records every call and answers what the test set up.

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "core/tovalin_r/tools/skill_gateway_port.h"

namespace tovalin::agent::test {

// The default source makes the skill count as installed; tests pass "cloud" for one that still has
// to be downloaded.
inline skill::SkillManifest manifest(std::string name, std::string source = "local", std::string description = {}) {
    skill::SkillManifest m;
    m.name = std::move(name);
    m.description = std::move(description);
    m.governance.source = std::move(source);
    return m;
}

struct ExecuteCall {
    std::string skill_name;
    Json params;
    std::optional<std::string> session_id;
    bool had_step_callback = false;
};

class FakeSkillGateway : public SkillGatewayPort {
public:
    std::vector<skill::SkillManifest> installed{};
    std::vector<skill::SkillManifest> search_results{};
    // A null pointer means no failure, and std::rethrow_exception must not be given null, hence
    // the guard before each use.
    std::exception_ptr discover_error{};
    std::exception_ptr search_error{};
    std::exception_ptr execute_error{};
    std::exception_ptr install_error{};
    std::optional<skill::Skill> install_answer{};
    skill::SkillExecutionResponse execute_answer{};
    // Steps reported to the callback during each run.
    std::vector<SkillStepReport> steps{};

    int discover_calls = 0;
    std::vector<std::pair<std::string, int>> searches{};
    std::vector<ExecuteCall> executes{};
    std::vector<std::string> installs{};

    boost::asio::awaitable<std::vector<skill::SkillManifest>> discover() override {
        ++discover_calls;
        if (discover_error) std::rethrow_exception(discover_error);
        co_return installed;
    }
    boost::asio::awaitable<std::vector<skill::SkillManifest>> search(std::string query, int k, bool) override {
        searches.emplace_back(query, k);
        if (search_error) std::rethrow_exception(search_error);
        co_return search_results;
    }
    boost::asio::awaitable<skill::SkillExecutionResponse> execute(std::string skill_name, Json params,
                                                                 std::optional<std::string> session_id,
                                                                 SkillStepCallback on_step) override {
        executes.push_back({skill_name, params, session_id, static_cast<bool>(on_step)});
        if (execute_error) std::rethrow_exception(execute_error);
        if (on_step) {
            // Each step is awaited in turn, so the callback has seen them all before the answer is
            // returned.
            for (const auto& step : steps) co_await on_step(step);
        }
        auto answer = execute_answer;
        // The fill-in works on a copy, so a later run under another name gets its own name instead
        // of this one.
        if (answer.skill_name.empty()) answer.skill_name = skill_name;
        co_return answer;
    }
    boost::asio::awaitable<std::optional<skill::Skill>> install(std::string skill_name) override {
        installs.push_back(skill_name);
        if (install_error) std::rethrow_exception(install_error);
        co_return install_answer;
    }
};

}  // namespace tovalin::agent::test

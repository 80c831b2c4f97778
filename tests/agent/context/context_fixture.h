/*
 * Lets a test drive a context manager with no real model, skill service or chat store behind it.
 * `make` builds the manager from `options()`, whose callbacks reach back into the fixture's
 * members. A test can therefore change `settings`, `stored` or the scripted replies after
 * construction and see the effect on the next call, and the fixture must outlive its managers.
 * Requests and loader calls are recorded on the way, for the test to check afterwards.
 */
#pragma once
// A context manager over a temporary context folder, a scripted one-shot model, a scripted skill
// gateway and fixed model settings.

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/tools/fake_skill_gateway.h"
#include "core/tovalin_r/core/context/context_manager.h"
#include "support/run_async.h"
#include "support/temp_home.h"

namespace tovalin::agent::test {

struct ModelCall {
    std::optional<std::string> system;
    Json messages;
    std::optional<std::int64_t> max_tokens;
};

// Records each request and answers the next scripted reply (the last one again when the list runs
// out), or throws.
struct ScriptedModel {
    std::vector<ModelCall> calls{};
    std::vector<std::string> replies{"summary"};
    std::exception_ptr error{};

    OneShotCompletion completion() {
        // Captures `this`, so the ScriptedModel must stay where it is as long as the callback is
        // in use.
        return [this](std::optional<std::string> system, Json messages,
                      std::optional<std::int64_t> max_tokens) -> boost::asio::awaitable<std::string> {
            // Recorded before the error is thrown, so a failed request counts in `calls` too.
            calls.push_back({system, messages, max_tokens});
            if (error) std::rethrow_exception(error);
            // `replies` must not be empty, or its size minus one would wrap around. With two
            // replies, the third call gives min(2, 1) = 1, the last reply again.
            const std::size_t i = std::min(calls.size() - 1, replies.size() - 1);
            co_return replies[i];
        };
    }
};

class ContextFixture : public tovalin::test::TempHome {
protected:
    ScriptedModel model;
    std::shared_ptr<FakeSkillGateway> gateway = std::make_shared<FakeSkillGateway>();
    ModelSettings settings{.model = "", .input_budget = 100000, .max_tokens = 4096, .python_version = "3.11"};
    Json stored = Json::array();  // what the history loader answers
    int loader_calls = 0;
    std::int64_t last_limit = 0;

    std::filesystem::path context_dir() const { return home() / "context"; }

    ContextManagerOptions options() {
        ContextManagerOptions o;
        o.skill_gateway = gateway;
        o.context_dir = context_dir();
        o.model_settings = [this] { return settings; };
        o.llm = model.completion();
        o.history_loader = [this](std::string, std::int64_t limit) -> boost::asio::awaitable<Json> {
            ++loader_calls;
            last_limit = limit;
            Json last = Json::array();
            // Keeps the newest `limit` messages in their order: with 5 stored and a limit of 3, it
            // starts at index 2. A shorter list is returned whole.
            const std::size_t first = stored.size() > static_cast<std::size_t>(limit) ? stored.size() - limit : 0;
            for (std::size_t i = first; i < stored.size(); ++i) last.push_back(stored[i]);
            co_return last;
        };
        return o;
    }

    std::unique_ptr<ContextManager> make(ContextConfig config = {}, std::string session = "s1") {
        return std::make_unique<ContextManager>(std::move(session), config, options());
    }
};

inline std::vector<std::string> roles(const Json& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages) out.push_back(m.value("role", ""));
    return out;
}

}  // namespace tovalin::agent::test

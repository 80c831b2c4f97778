// The no-progress count and limit of a skill run, one observation at a time.
#include <gtest/gtest.h>

#include "core/skill/progress_policy.h"

using tovalin::skill::ProgressPolicy;
using Json = nlohmann::json;

// Without earned turns the limit is 2 for bash and python_repl, 3 for update_scratchpad and 4 for
// the reading and searching tools. In the rows a "none" signal adds two to the count, "weak" adds
// one, and "medium" or "strong" sets it to 0.
TEST(ProgressPolicy, CountsAndLimitsFollowSignalsAndToolKinds) {
    struct Step {
        const char* tool;
        const char* signal;
        Json args;
        int count;  // the no-progress count after it
        int limit;  // the limit after it
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        bool exhausted;
    };
    const Case cases[] = {
        {"an effect tool without a signal twice", {{"bash", "none", {}, 2, 2}}, true},
        {"weak signals count one each",
         {{"python_repl", "weak", {}, 1, 2}, {"bash", "weak", {}, 2, 2}}, true},
        {"a medium signal clears the count",
         {{"bash", "weak", {}, 1, 2}, {"bash", "medium", {}, 0, 2}}, false},
        {"observation tools get four turns and earn one more per good signal",
         {{"read_file", "strong", {}, 0, 5}, {"grep", "medium", {}, 0, 6}, {"list_dir", "none", {}, 2, 6}}, false},
        {"other tools get three", {{"update_scratchpad", "weak", {}, 1, 3}}, false},
        {"the same search twice counts once more",
         {{"search_web", "weak", Json{{"query", "q"}}, 1, 4}, {"search_web", "weak", Json{{"query", "q"}}, 3, 4},
          {"search_web", "weak", Json{{"query", "other"}}, 4, 4}},
         true},
        {"a fetch of the same address too, an empty one never",
         {{"fetch_webpage", "weak", Json{{"url", "http://x"}}, 1, 4}, {"fetch_webpage", "weak", Json{{"url", "http://x"}}, 3, 4},
          {"fetch_webpage", "weak", Json{{"url", ""}}, 4, 4}},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Counts and earned turns build up inside the policy, so the rows need one of their own.
        ProgressPolicy policy;
        for (const auto& s : c.steps) {
            // The repeated search goes from 1 to 3: one for the weak signal and one for the
            // repeat. A new query then adds only one, giving 4.
            policy.observe(s.tool, s.signal, s.args);
            EXPECT_EQ(policy.no_progress(), s.count) << s.tool;
            EXPECT_EQ(policy.limit(), s.limit) << s.tool;
        }
        // Exhausted means the count has reached the limit: 2 of 2 is, 2 of 6 is not.
        EXPECT_EQ(policy.exhausted(), c.exhausted);
    }
}

TEST(ProgressPolicy, EarnedTurnsStopAtTwelve) {
    ProgressPolicy policy;
    for (int i = 0; i < 20; ++i) policy.observe("read_file", "strong", Json::object());
    EXPECT_EQ(policy.limit(), ProgressPolicy::kLimitCap);
    // Earned turns outlast a change of tool, while the base follows the tool observed last: 4 + 8
    // = 12 for read_file, then 2 + 8 = 10 for bash.
    policy.observe("bash", "none", Json::object());  // an effect tool: its own base plus the 8 earned turns
    EXPECT_EQ(policy.limit(), ProgressPolicy::kEffectLimit + 8);
}

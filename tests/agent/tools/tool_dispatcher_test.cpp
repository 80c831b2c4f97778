// The agent's skill tools over a scripted gateway: what reaches the gateway, and the exact answers the
// model, the step loop and the window read.
#include <stdexcept>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/tovalin_r/tools/tool_dispatcher.h"
#include "fake_skill_gateway.h"
#include "support/run_async.h"
#include "utils/text.h"

namespace tovalin::agent {
namespace {

using test::FakeSkillGateway;
using test::manifest;
using tovalin::test::run_async;

// Uses EXPECT because ASSERT needs a function that returns void. If the text is not JSON, the
// failure is noted with the raw text and a null value is returned, so the caller's own checks fail
// instead of an empty optional being dereferenced.
Json run(ToolDispatcher& dispatcher, const std::string& tool, Json args) {
    const std::string text = run_async(dispatcher.execute(tool, std::move(args)));
    auto parsed = utils::json_parse(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? *parsed : Json();
}

// GoogleTest builds a new fixture for each test, so counts and recorded calls start empty. The
// gateway is declared before the dispatcher because the dispatcher's initialiser uses it, and the
// callback reaches changed through this.
struct DispatcherTest : ::testing::Test {
    std::shared_ptr<FakeSkillGateway> gateway = std::make_shared<FakeSkillGateway>();
    int changed = 0;
    ToolDispatcher dispatcher{gateway, "s1", [this] { ++changed; }};
};

TEST_F(DispatcherTest, MissingInputIsRefusedWithoutReachingTheGateway) {
    struct Case {
        const char* tool;
        const char* args;
        const char* summary;
    };
    // Blank counts as missing. The name " > \n" also ends up empty, because the dispatcher strips
    // a leading '>' as well as white space before it looks at the value.
    const Case cases[] = {
        {"search_skill", R"({"query": "   "})", "query is required for search_skill"},
        {"search_skill", R"({})", "query is required for search_skill"},
        {"execute_skill", R"({"skill_name": " > \n", "request": "x"})", "skill_name is required for execute_skill"},
        {"download_skill", R"({"skill_name": ""})", "skill_name is required for download_skill"},
        {"create_skill", R"({"request": "  "})",
         "request is required for create_skill - describe what skill you want to create"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool + std::string(" ") + c.args);
        const Json answer = run(dispatcher, c.tool, Json::parse(c.args));
        // The serialised text is compared, so the order of the keys and any extra key matter as
        // well as the values.
        EXPECT_EQ(utils::json_dumps(answer),
                  utils::json_dumps(Json{{"ok", false}, {"status", "failed"}, {"error_code", "INVALID_INPUT"}, {"summary", c.summary}}));
    }
    // Checked after the loop, so a single call that slipped through in one of the five cases would
    // show up here.
    EXPECT_TRUE(gateway->searches.empty());
    EXPECT_TRUE(gateway->executes.empty());
    EXPECT_TRUE(gateway->installs.empty());
}

TEST_F(DispatcherTest, ModelChosenSkillNamesThatAreNoSafeFolderNameAreRefused) {
    // Covers a parent path, a nested path, the bare parent folder, a hidden name and a backslash.
    // Each name goes through both tools, which makes ten refused calls.
    for (const char* name : {"../etc", "a/b", "..", ".hidden", "x\\y"}) {
        SCOPED_TRACE(name);
        for (const char* tool : {"execute_skill", "download_skill"}) {
            const Json answer = run(dispatcher, tool, Json{{"skill_name", name}, {"request", "go"}});
            EXPECT_EQ(answer["ok"], false);
            EXPECT_EQ(answer["error_code"], "INVALID_INPUT");
        }
    }
    EXPECT_TRUE(gateway->executes.empty());
    EXPECT_TRUE(gateway->installs.empty());
}

TEST_F(DispatcherTest, SearchAsksForFiveWhenKIsZeroOrMissingAndListsLocalBeforeRemote) {
    // The cloud skill is put first on purpose: the output below lists pdf before weather, so the
    // dispatcher must have regrouped the results.
    gateway->search_results = {manifest("weather", "cloud"), manifest("pdf", "local")};
    // The spaces around the query are trimmed before the search, and the summary and diagnostics
    // carry the trimmed text too.
    const Json answer = run(dispatcher, "search_skill", Json{{"query", " 天气 "}, {"k", 0}});
    run(dispatcher, "search_skill", Json{{"query", "x"}});
    // A number sent as a string is accepted, so "3" reaches the gateway as 3.
    run(dispatcher, "search_skill", Json{{"query", "x"}, {"k", "3"}});
    ASSERT_EQ(gateway->searches.size(), 3u);
    EXPECT_EQ(gateway->searches[0], (std::pair<std::string, int>{"天气", 5}));
    EXPECT_EQ(gateway->searches[1].second, 5);
    EXPECT_EQ(gateway->searches[2].second, 3);

    EXPECT_EQ(answer["ok"], true);
    EXPECT_EQ(answer["status"], "success");
    EXPECT_EQ(answer["summary"], "Found 2 skills matching '天气'");
    EXPECT_EQ(answer["output"],
              "Found [Local] skill: `pdf`. Status: Installed. You can `execute_skill(skill_name='pdf', request='...')` "
              "directly.\nFound [Remote] skill: `weather`. Status: Not Installed. You MUST call "
              "`download_skill(skill_name='weather')` before executing.");
    // One local and one cloud skill add up to the two results.
    EXPECT_EQ(utils::json_dumps(answer["diagnostics"]),
              R"({"query": "天气", "results_count": 2, "local_count": 1, "cloud_count": 1})");
}

TEST_F(DispatcherTest, SearchWithoutHitsAuthorisesCreation) {
    const Json answer = run(dispatcher, "search_skill", Json{{"query", "fly"}});
    EXPECT_EQ(answer["summary"], "No skills found for 'fly'.");
    EXPECT_EQ(answer["output"],
              "No skills found locally or remotely. You are authorized to use `create_skill` immediately.");
    // Without hits the split into local and cloud counts is left out, so a reader of the
    // diagnostics must not rely on those keys.
    EXPECT_EQ(utils::json_dumps(answer["diagnostics"]), R"({"query": "fly", "results_count": 0})");
}

TEST_F(DispatcherTest, FailedSearchAndNonNumericK) {
    // An exception from the search is caught by the dispatcher and becomes a failed answer holding
    // its text. Compare the run below, where such an exception passes through to the caller.
    gateway->search_error = std::make_exception_ptr(std::runtime_error("catalogue down"));
    const Json answer = run(dispatcher, "search_skill", Json{{"query", "q"}});
    EXPECT_EQ(utils::json_dumps(answer), R"({"ok": false, "status": "failed", "error_code": "SEARCH_FAILED", )"
                                         R"("summary": "Skill search failed: catalogue down", "diagnostics": {"query": "q"}})");
    // A malformed value leaves execute (the step loop turns it into an "Error: ..." result).
    EXPECT_THROW(run_async(dispatcher.execute("search_skill", Json{{"query", "q"}, {"k", "many"}})), std::invalid_argument);
}

TEST_F(DispatcherTest, ExecuteSkillStripsTheNameAndPassesTheRestWithSessionAndCallback) {
    // The name is left empty here, so the fake fills in the one it was called with; "pdf" in the
    // answer therefore also shows which name reached the gateway.
    gateway->execute_answer.ok = true;
    gateway->execute_answer.status = skill::SkillStatus::SUCCESS;
    gateway->execute_answer.summary = "done";
    gateway->execute_answer.output = "text";
    gateway->execute_answer.artifacts = {"out.pdf"};
    gateway->steps = {{.step_number = 1, .tool_name = "read_file", .status = "success"}};
    std::vector<SkillStepReport> seen;
    // The callback refers to a local of this test while the dispatcher belongs to the fixture and
    // lives longer, so it must not be called once the body has ended.
    dispatcher.set_on_skill_step([&](SkillStepReport step) -> boost::asio::awaitable<void> {
        seen.push_back(step);
        co_return;
    });

    // The '>' and the line break around the name are removed, so the gateway gets "pdf".
    const Json answer = run(dispatcher, "execute_skill", Json{{"skill_name", "> pdf\n"}, {"request", "read"}, {"pages", 2}});
    ASSERT_EQ(gateway->executes.size(), 1u);
    EXPECT_EQ(gateway->executes[0].skill_name, "pdf");
    // skill_name is taken out because it travels as its own argument. The rest keeps its order and
    // types, so pages stays a number.
    EXPECT_EQ(utils::json_dumps(gateway->executes[0].params), R"({"request": "read", "pages": 2})");
    EXPECT_EQ(gateway->executes[0].session_id, "s1");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].tool_name, "read_file");
    // On success there is neither an error code nor a diagnostics key, because neither was set.
    EXPECT_EQ(utils::json_dumps(answer), R"({"ok": true, "status": "success", "summary": "done", "skill_name": "pdf", )"
                                         R"("output": "text", "artifacts": ["out.pdf"]})");

    // A failed run carries its error code after the output; a cleared callback is no longer passed.
    gateway->execute_answer = {};
    // After the reset, ok and status keep their default values, which come out as false and
    // "failed".
    gateway->execute_answer.error_code = skill::SkillErrorCode::RUNTIME_ERROR;
    gateway->execute_answer.summary = "boom";
    gateway->execute_answer.diagnostics = Json{{"error_type", "EXECUTION_ERROR"}};
    dispatcher.set_on_skill_step(nullptr);
    const Json failed = run(dispatcher, "execute_skill", Json{{"skill_name", "pdf"}, {"request", "read"}});
    EXPECT_FALSE(gateway->executes[1].had_step_callback);
    // A missing output is written as null, while the empty list of artifacts is left out.
    EXPECT_EQ(utils::json_dumps(failed), R"({"ok": false, "status": "failed", "summary": "boom", "skill_name": "pdf", )"
                                         R"("output": null, "error_code": "RUNTIME_ERROR", )"
                                         R"("diagnostics": {"error_type": "EXECUTION_ERROR"}})");
}

// Unlike a failed search or download, an exception during a run is not turned into an answer, so
// whoever calls execute has to handle it.
TEST_F(DispatcherTest, GatewayErrorsDuringARunLeaveExecute) {
    gateway->execute_error = std::make_exception_ptr(std::runtime_error("sandbox gone"));
    EXPECT_THROW(run_async(dispatcher.execute("execute_skill", Json{{"skill_name", "pdf"}, {"request", "x"}})),
                 std::runtime_error);
}

TEST_F(DispatcherTest, DownloadInstallsAndNotifiesOnlyOnSuccess) {
    skill::Skill installed;
    installed.name = "weather";
    // The name is enough here: a filled optional is what tells the dispatcher that the install
    // worked.
    gateway->install_answer = installed;
    const Json ok = run(dispatcher, "download_skill", Json{{"skill_name", " weather "}});
    // The name is trimmed before the gateway sees it, so the record holds "weather" without its
    // spaces.
    EXPECT_EQ(gateway->installs, std::vector<std::string>{"weather"});
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(utils::json_dumps(ok),
              R"({"ok": true, "status": "success", "summary": "Skill 'weather' downloaded and installed successfully.", )"
              R"("skill_name": "weather", "output": "Skill 'weather' is now installed and ready to use via )"
              R"(`execute_skill(skill_name='weather', request='...')`"})");

    // An empty optional stands for an install that ended without a skill. It gets DOWNLOAD_FAILED,
    // while the exception set further down gives INTERNAL_ERROR, so the two kinds of failure stay
    // apart.
    gateway->install_answer.reset();
    const Json missing = run(dispatcher, "download_skill", Json{{"skill_name", "nope"}});
    EXPECT_EQ(missing["error_code"], "DOWNLOAD_FAILED");
    EXPECT_EQ(missing["summary"], "Failed to download skill 'nope'. It may not exist in the cloud or the download failed.");

    // The fake checks the error before its answer, so setting this is enough to make the next
    // install throw.
    gateway->install_error = std::make_exception_ptr(std::runtime_error("disk full"));
    const Json broken = run(dispatcher, "download_skill", Json{{"skill_name", "x"}});
    EXPECT_EQ(broken["error_code"], "INTERNAL_ERROR");
    EXPECT_EQ(broken["summary"], "Error downloading skill: disk full");
    // Still one, from the first download: neither failure told the listener that the skills had
    // changed.
    EXPECT_EQ(changed, 1);
}

TEST_F(DispatcherTest, CreateSkillRunsTheCreatorAndNotifiesOnlyWhenItWorked) {
    gateway->execute_answer.ok = false;
    const Json failed = run(dispatcher, "create_skill", Json{{"request", " a csv merger "}});
    ASSERT_EQ(gateway->executes.size(), 1u);
    // The skill to run is fixed by the dispatcher; the model supplies just the request, which
    // arrives trimmed.
    EXPECT_EQ(gateway->executes[0].skill_name, "skill-creator");
    EXPECT_EQ(utils::json_dumps(gateway->executes[0].params), R"({"request": "a csv merger"})");
    EXPECT_EQ(failed["ok"], false);
    // A creator run that did not succeed must not announce new skills.
    EXPECT_EQ(changed, 0);

    // Only ok changes while status keeps its default, and that is enough for the listener to be
    // called.
    gateway->execute_answer.ok = true;
    // A callback that throws is only logged.
    dispatcher.set_on_skills_changed([this] {
        // Counted before the throw, so the count shows that the listener ran even though it
        // failed.
        ++changed;
        throw std::runtime_error("cache gone");
    });
    const Json ok = run(dispatcher, "create_skill", Json{{"request", "x"}});
    // The skill was created by then, so the listener's exception must not turn the answer into a
    // failure.
    EXPECT_EQ(ok["ok"], true);
    EXPECT_EQ(changed, 1);
}

TEST_F(DispatcherTest, DirectCallsRunInstalledSkillsAndSuggestCloseNames) {
    gateway->installed = {manifest("web-search"), manifest("pdf"), manifest("docx")};
    // Here the tool name itself picks the skill. A skill_name among the arguments is dropped,
    // "query" becomes the request, and limit is passed on unchanged.
    run(dispatcher, "web-search", Json{{"query", "news"}, {"limit", 3}, {"skill_name", "ignored"}});
    ASSERT_EQ(gateway->executes.size(), 1u);
    EXPECT_EQ(gateway->executes[0].skill_name, "web-search");
    EXPECT_EQ(utils::json_dumps(gateway->executes[0].params), R"({"request": "news", "limit": 3})");
    run(dispatcher, "pdf", Json::object());
    // With no arguments at all the skill still gets a request, the fixed default text.
    EXPECT_EQ(utils::json_dumps(gateway->executes[1].params), R"({"request": "Execute the skill"})");

    // One letter is missing and the dash is an underscore, yet web-search is close enough to be
    // suggested; pdf and docx are not.
    const Json unknown = run(dispatcher, "web_serch", Json::object());
    EXPECT_EQ(utils::json_dumps(unknown), R"({"ok": false, "status": "failed", "error_code": "UNKNOWN_TOOL", )"
                                          R"("summary": "'web_serch' is not a valid tool or installed skill. Did you mean one of: web-search?"})");
    // Nothing installed resembles this name, so the answer points to search_skill instead of
    // listing names.
    const Json far = run(dispatcher, "zzz", Json::object());
    EXPECT_EQ(far["summary"], "'zzz' is not a valid tool or installed skill. Use search_skill to find available skills.");

    // A listing that fails counts as no skills.
    gateway->discover_error = std::make_exception_ptr(std::runtime_error("db locked"));
    // The same call ran a skill a few lines above. With the listing failing it is answered as an
    // unknown tool, and the error does not leave execute.
    const Json none = run(dispatcher, "pdf", Json::object());
    EXPECT_EQ(none["error_code"], "UNKNOWN_TOOL");
    // Two runs in total, web-search and pdf; the three unknown calls added none.
    EXPECT_EQ(gateway->executes.size(), 2u);
}

// A gateway whose runs take time on the loop: the calls of one model reply overlap.
class SlowGateway : public FakeSkillGateway {
public:
    // Plain integers are enough because both calls run on the one thread that runs the io_context.
    int running = 0;
    int most_at_once = 0;
    boost::asio::awaitable<skill::SkillExecutionResponse> execute(std::string skill_name, Json params,
                                                                 std::optional<std::string> session_id,
                                                                 SkillStepCallback on_step) override {
        ++running;
        // Taken right after the increase, so two overlapping runs leave 2 here, while runs one
        // after the other would leave 1.
        most_at_once = std::max(most_at_once, running);
        // The wait suspends this coroutine and frees the loop, which gives the second call its
        // chance to start. Without a suspension here the first run would finish before the second
        // began.
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(20));
        co_await timer.async_wait(boost::asio::use_awaitable);
        --running;
        skill::SkillExecutionResponse response;
        response.ok = true;
        response.status = skill::SkillStatus::SUCCESS;
        response.skill_name = skill_name;
        // Repeating the request in the summary lets the test tell which run produced which answer.
        response.summary = params.value("request", "");
        co_return response;
    }
};

TEST(DispatcherConcurrency, CallsOfOneReplyRunTogetherAndKeepTheirOwnAnswers) {
    auto gateway = std::make_shared<SlowGateway>();
    ToolDispatcher dispatcher(gateway, "s1");
    using namespace boost::asio::experimental::awaitable_operators;
    // The test drives its own loop on this thread, so both calls share one executor and overlap by
    // suspending, not by running on two threads.
    boost::asio::io_context io;
    auto both = boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<std::tuple<std::string, std::string>> {
            Json a = Json::parse(R"({"skill_name": "a", "request": "first"})");
            Json b = Json::parse(R"({"skill_name": "b", "request": "second"})");
            // The && operator starts both awaitables, waits for the two of them and gives their
            // results as a tuple in the order written, whichever finishes first.
            co_return co_await (dispatcher.execute("execute_skill", std::move(a)) &&
                                dispatcher.execute("execute_skill", std::move(b)));
        },
        boost::asio::use_future);
    // The loop has to run before the future is read: no other thread serves this io_context, so
    // calling get() first would block for ever.
    io.run();
    const auto [first, second] = both.get();
    EXPECT_EQ(gateway->most_at_once, 2);
    // One field is checked from each answer. Had the overlapping runs mixed up their state,
    // "first" or "b" would appear on the wrong side.
    EXPECT_EQ(utils::json_parse(first)->at("summary"), "first");
    EXPECT_EQ(utils::json_parse(second)->at("skill_name"), "b");
}

}  // namespace
}  // namespace tovalin::agent

// The agent's tools over the real skill gateway: real skill folders, SQLite rows and vectors, a fake
// embeddings service, a fake catalogue and fake GitHub on 127.0.0.1, and a scripted executor in place
// of the model-driven skill loop.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/skill/local_db_recall.h"
#include "core/skill/local_file_recall.h"
#include "core/skill/multi_recall.h"
#include "core/skill/remote_recall.h"
#include "core/skill/skill_gateway.h"
#include "core/tovalin_r/core/context/context_manager.h"
#include "core/tovalin_r/tools/tool_dispatcher.h"
#include "skills/skill_store_env.h"
#include "support/fake_catalogue.h"
#include "support/fake_github.h"
#include "support/run_async.h"
#include "utils/text.h"

namespace tovalin::agent {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using tovalin::test::run_async;

// Takes the place of the model-driven loop: it notes the skill and its parameters, reports one
// step, and answers with the task text so that a test can follow a request through the whole
// chain.
class ScriptedRunner : public skill::SkillRunner {
public:
    std::vector<std::pair<std::string, Json>> calls;
    asio::awaitable<skill::SkillRunResult> execute(skill::Skill skill, std::string task, Json params, fs::path,
                                                   std::optional<std::string>, skill::SkillStepCallback on_step) override {
        // The name noted is the one on the skill record the gateway resolved, not the folder name,
        // so the folder web-search shows up here as web_search.
        calls.emplace_back(skill.name, params);
        skill::SkillStep step{1, "read_file", "success", "none", "read " + task};
        // The callback is optional, so it is tested before the call. Awaiting it delivers the step
        // before the run returns its result.
        if (on_step) co_await on_step(std::move(step));
        skill::SkillRunResult result;
        result.outcome.success = true;
        result.outcome.result = "did: " + task;
        result.outcome.skill_name = skill.name;
        co_return result;
    }
};

// Owner, repository, branch and folder in this address match the repository registered with the
// fake GitHub in SetUp; if one of them differed, the download would have nothing to fetch.
const char* kTree = "https://github.com/acme/skills/tree/main/skills/weather-report";

class DispatcherOverGateway : public tovalin::test::SkillStoreEnv {
protected:
    // The base SetUp goes first because the steps below use its skills folder, store and
    // configuration. The skills are written before the gateway is built on top of them.
    void SetUp() override {
        SkillStoreEnv::SetUp();
        github.add_repo("acme", "skills", "main",
                        {{"skills/weather-report/SKILL.md",
                          "---\nname: weather-report\ndescription: Reports the weather\n---\n# Weather\n"}});
        // weather-report is offered by the catalogue but has no local folder, which is what makes
        // the search report it as remote and not installed.
        catalogue.add({"weather-report", "Reports the weather", 0.8, kTree});
        write_skill("pdf", "pdf", "Reads and writes PDF files");
        write_skill("web-search", "web-search", "Searches the web");
        write_skill("skill-creator", "skill-creator", "Creates new skills");

        skill::SkillGatewayOptions o;
        // With both bases on the fake server, a github.com tree address is fetched from 127.0.0.1.
        o.download.github_api_base = github.api_base();
        o.download.github_raw_base = github.raw_base();
        o.download.timeout = std::chrono::milliseconds(3000);
        o.catalogue_timeout = std::chrono::milliseconds(3000);
        auto store = make_store();
        auto multi = std::make_shared<skill::MultiRecall>();
        // Three sources are combined: the skills folder, the database rows with their vectors, and
        // the catalogue. The first two can supply installed skills, the last one those still to be
        // downloaded.
        multi->add_recall(std::make_shared<skill::LocalFileRecall>(skills_dir));
        multi->add_recall(std::make_shared<skill::LocalDbRecall>(config().db_path, embedding_client()));
        multi->add_recall(run_async(skill::RemoteRecall::create(catalogue.base_url())));
        // The gateway shares the runner with the fixture, so a test can read the recorded calls
        // after a tool has run.
        auto gateway = std::make_shared<skill::SkillGateway>(config(catalogue.base_url()), store, multi, runner, nullptr, o);
        port = std::make_shared<SkillGatewayAdapter>(gateway);
    }

    // Expects the tool to answer with valid JSON, since the parsed optional is dereferenced as it
    // is.
    Json run(ToolDispatcher& dispatcher, const std::string& tool, Json args) {
        return *utils::json_parse(run_async(dispatcher.execute(tool, std::move(args))));
    }

    // Members are destroyed in reverse order, so port lets go of its gateway before the two fake
    // servers disappear.
    tovalin::test::FakeGitHub github;
    tovalin::test::FakeCatalogue catalogue;
    std::shared_ptr<ScriptedRunner> runner = std::make_shared<ScriptedRunner>();
    std::shared_ptr<SkillGatewayPort> port;
};

// The steps build on each other: the download changes which skills are installed, and the later
// near miss is answered with the skill it added.
TEST_F(DispatcherOverGateway, SearchExecuteDownloadAndDirectCallsReachRealSkills) {
    int changed = 0;
    std::vector<std::string> steps;
    ToolDispatcher dispatcher(port, "session-1", [&] { ++changed; },
                              [&](SkillStepReport step) -> asio::awaitable<void> {
                                  steps.push_back(step.summary);
                                  co_return;
                              });

    const Json found = run(dispatcher, "search_skill", Json{{"query", "weather"}, {"k", 5}});
    EXPECT_EQ(found["ok"], true);
    EXPECT_NE(found["output"].get<std::string>().find(
                  "Found [Remote] skill: `weather-report`. Status: Not Installed. You MUST call "
                  "`download_skill(skill_name='weather-report')` before executing."),
              std::string::npos)
        << found.dump();

    const Json ran = run(dispatcher, "execute_skill", Json{{"skill_name", "pdf"}, {"request", "read a.pdf"}});
    EXPECT_EQ(ran["ok"], true);
    EXPECT_EQ(ran["status"], "success");
    EXPECT_EQ(ran["skill_name"], "pdf");
    ASSERT_EQ(runner->calls.size(), 1u);
    EXPECT_EQ(runner->calls[0].second["request"], "read a.pdf");
    // The runner puts "read " before the task, so the request "read a.pdf" comes back as "read
    // read a.pdf". Seeing it here shows that the callback travels through the adapter and the
    // gateway to the runner.
    EXPECT_EQ(steps, std::vector<std::string>{"read read a.pdf"});

    const Json downloaded = run(dispatcher, "download_skill", Json{{"skill_name", "weather-report"}});
    EXPECT_EQ(downloaded["ok"], true) << downloaded.dump();
    EXPECT_EQ(downloaded["skill_name"], "weather_report");  // records name skills in snake case
    // The folder keeps the dashed name although the record uses an underscore.
    EXPECT_TRUE(fs::exists(skills_dir / "weather-report" / "SKILL.md"));
    // Still one after a search, a run and a download: the first two do not report a change of
    // skills.
    EXPECT_EQ(changed, 1);

    // A tool named like an installed skill (as the catalogue lists it) runs it; a near miss is
    // answered with the installed names.
    run(dispatcher, "web_search", Json{{"query", "news today"}});
    ASSERT_EQ(runner->calls.size(), 2u);
    EXPECT_EQ(runner->calls[1].first, "web_search");
    // The tool was called with "query"; for a direct call its value is handed on as the request.
    EXPECT_EQ(runner->calls[1].second["request"], "news today");
    // The dashed spelling is not the recorded name weather_report, so nothing runs and the close
    // name is suggested instead.
    const Json unknown = run(dispatcher, "weather-report", Json::object());
    EXPECT_EQ(unknown["summary"], "'weather-report' is not a valid tool or installed skill. Did you mean one of: weather_report?");

    // A name that would leave the skills folder never reaches it.
    const Json refused = run(dispatcher, "download_skill", Json{{"skill_name", "../../outside"}});
    EXPECT_EQ(refused["error_code"], "INVALID_INPUT");
    EXPECT_FALSE(fs::exists(home() / "outside"));
}

TEST_F(DispatcherOverGateway, CreateSkillRunsTheInstalledCreatorAndTheContextListsSkills) {
    ToolDispatcher dispatcher(port, "s");
    const Json created = run(dispatcher, "create_skill", Json{{"request", "a csv merger"}});
    EXPECT_EQ(created["ok"], true);
    ASSERT_EQ(runner->calls.size(), 1u);
    // The dispatcher asks for the creator under its dashed name, and the gateway still finds the
    // record stored as skill_creator.
    EXPECT_EQ(runner->calls[0].first, "skill_creator");

    ContextManagerOptions o;
    o.skill_gateway = port;
    o.context_dir = home() / "context";
    o.model_settings = [] { return ModelSettings{.input_budget = 50000}; };
    ContextManager cm("s", {}, o);
    // The skills come out in name order, not in the order SetUp wrote them (pdf, web-search,
    // skill-creator). weather-report is missing because this test did not download it.
    EXPECT_EQ(run_async(cm.build_skills_summary()),
              "- **pdf**: Reads and writes PDF files (call via `execute_skill`)\n"
              "- **skill_creator**: Creates new skills (call via `execute_skill`)\n"
              "- **web_search**: Searches the web (call via `execute_skill`)");
}

}  // namespace
}  // namespace tovalin::agent

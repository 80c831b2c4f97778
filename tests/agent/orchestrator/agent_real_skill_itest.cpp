// A planned run whose step runs a real skill: the real skill gateway over a real skills folder and
// SQLite store, the real executor and tool bridge, a real child process in the sandbox with the shipped
// uv stand-in, all answering to the one fake model server.
#include <gtest/gtest.h>

#include "agent_run_helper.h"
#include "core/skill/embedding_generator.h"
#include "core/skill/skill_executor.h"
#include "core/skill/skill_gateway.h"
#include "core/skill/skill_storage.h"
#include "core/skill/skill_store.h"
#include "core/tovalin_r/tools/skill_gateway_port.h"
#include "middleware/llm/embedding_client.h"
#include "middleware/sandbox/uv_sandbox.h"
#include "middleware/utils/process_runner.h"
#include "support/fake_embeddings.h"
#include "support/fake_http_server.h"
#include "utils/resources.h"
#include "utils/text.h"

namespace fs = std::filesystem;
using namespace tovalin;
using namespace tovalin::agent;
using namespace tovalin::agent::test;
using Types = std::vector<std::string>;

namespace {

// Finds the directory of the python3 that the inherited PATH resolves to. SetUp calls it while
// building the new PATH, so the lookup still runs under the old one. The reply is cut at its first
// newline, because print ends the path with one.
std::string python_dir() {
    auto r = skill::run_process_sync({.argv = {"python3", "-c", "import sys, os; print(os.path.dirname(sys.executable))"}});
    return r.out.substr(0, r.out.find('\n'));
}

// Adds to AgentRunTest what a real skill run needs: a controlled PATH, a virtual environment and a
// gateway over folders in the test's home. Model calls still go to the base's `server`, so its
// queue must hold the skill's own replies as well as the agent's.
class AgentRealSkillTest : public AgentRunTest {
protected:
    void SetUp() override {
        AgentRunTest::SetUp();
        // The bundled bin folder comes first, so a program in it wins over one of the same name
        // further along. fs::canonical throws if the folder is absent, which fails the test here
        // rather than inside a skill run.
        set_env("PATH", fs::canonical(utils::resources_dir() / "bin").string() + ":" + python_dir() + ":/usr/bin:/bin");
        // Keeps pip off the package index; with the next line it also ignores the machine's
        // configuration files, so the result doesn't depend on network or user settings.
        set_env("PIP_NO_INDEX", "1");
        set_env("PIP_CONFIG_FILE", "/dev/null");
        // The file must be written before g_config loads, and both before the sandbox settings are
        // read from the global configuration. This is separate from the base's `config` member,
        // which reads cfg/config.json.
        tovalin::test::write_file(home() / "tovalin_r" / "config.json", config::ConfigManager::default_user_config().dump());
        config::g_config.load();
        // The sandbox's environment as a user's machine has it after the first run.
        const auto settings = skill::SandboxSettings::from_global_config();
        // venv_dir is optional and is dereferenced below; a fatal failure in SetUp also keeps
        // GoogleTest from running the test body.
        ASSERT_TRUE(settings.venv_dir);
        auto r = skill::run_process_sync({.argv = {"python3", "-m", "venv", "--without-pip", settings.venv_dir->string()}});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        skill::record_environment_version(*settings.venv_dir, settings.python_version);
        // The 8 has to agree with embedding_dimension in real_gateway().
        tovalin::test::serve_embeddings(embeddings, 8);
    }

    // Skill runs call the model through `skill_llm` (the agent's client when none is given).
    std::shared_ptr<SkillGatewayPort> real_gateway(std::shared_ptr<llm::LLMClient> skill_llm = nullptr) {
        skill::SkillConfig c{.skills_dir = home() / "skills",
                             .builtin_skills_dir = home() / "builtin",
                             .workspace_dir = home() / "workspace",
                             .db_path = home() / "db" / "skills.db",
                             .embedding_dimension = 8};
        fs::create_directories(c.skills_dir);
        auto file = std::make_shared<skill::FileStorage>(c.skills_dir);
        file->init();
        llm::EmbeddingClientConfig ec;
        ec.base_url = embeddings.url("/v1");
        ec.model = "test-embedding";
        ec.timeout = 5.0;
        auto store = std::make_shared<skill::SkillStore>(
            file, skill::DBStorage::from_config(c), skill::VectorStorage::from_config(c),
            std::make_shared<skill::EmbeddingGenerator>(std::make_shared<llm::EmbeddingClient>(ec)));
        skill::SkillGatewayOptions o;
        o.runner_factory = skill::skill_executor_factory();
        auto gw = std::make_shared<skill::SkillGateway>(c, store, nullptr, nullptr, skill_llm ? skill_llm : llm, std::move(o));
        return std::make_shared<SkillGatewayAdapter>(std::move(gw));
    }

    // The options of an agent whose steps run real skills through `gateway`.
    TovalinRAgentOptions real_skill_options(std::shared_ptr<SkillGatewayPort> gateway) {
        TovalinRAgentOptions options;
        options.skill_gateway = std::move(gateway);
        options.llm = llm;
        options.context_options.context_dir = home() / "context";
        options.probe.search_path = "";
        options.max_iterations = [] { return 100; };
        return options;
    }

    // One planned message whose single step runs `skill`, whose own loop runs `command` once.
    std::vector<Event> one_step_run(TovalinRAgent& agent, const std::string& session, const std::string& skill,
                                   const std::string& command, const std::string& answer) {
        // Queues eight model replies in the order they will be asked for: intent, plan, the step's
        // skill call, the skill's bash call, the skill's answer, the step's answer, reflection and
        // final stream. Agent and skill share the queue, so swapping two of these hands a reply to
        // the wrong loop.
        intent("agentic", "do it");
        plan({step(1, "Do it", skill)});
        server.reply(tool_reply({execute_call("c-" + skill, skill, "do it")}));
        server.reply(F::completion("Working.", {call("s-" + skill, "bash", Json{{"command", command}})}, "tool_calls"));
        server.reply_text("Final Answer: " + answer);
        server.reply(tool_reply({}, "Final Answer: " + answer));
        reflection("continue");
        final_stream({answer});
        return run(agent, session, "please " + answer);
    }

    // A server of its own, so that embedding requests take no queued model reply and don't shift
    // the indices in server.bodies().
    tovalin::test::FakeHttpServer embeddings;
};

}  // namespace

TEST_F(AgentRealSkillTest, AStepRunsASkillScriptInTheSandboxAndTheRunAnswers) {
    // The folder name has a hyphen while the manifest's name has an underscore; plan and call use
    // the manifest's name, line_counter. The files are in place before the gateway is built.
    const fs::path dir = home() / "skills" / "line-counter";
    tovalin::test::write_file(dir / "SKILL.md",
                              "---\nname: line_counter\ndescription: Counts lines.\n---\nRun scripts/count.py.\n");
    tovalin::test::write_file(dir / "scripts" / "count.py",
                              "with open('count.txt', 'w') as f:\n    f.write('3 lines')\nprint('counted: 3 lines')\n");

    TovalinRAgentOptions options;
    options.skill_gateway = real_gateway();
    options.llm = llm;
    options.context_options.context_dir = home() / "context";
    options.probe.search_path = "";
    options.max_iterations = [] { return 100; };
    TovalinRAgent agent(std::move(options));

    intent("agentic", "count the lines");
    plan({step(1, "Count the lines", "line_counter")});
    server.reply(tool_reply({execute_call("c1", "line_counter", "count them")}));
    // The skill's own loop: run the script, then answer.
    server.reply(F::completion("Running it.", {call("s1", "bash", Json{{"command", "python3 scripts/count.py"}})}, "tool_calls"));
    server.reply_text("Final Answer: counted 3 lines into count.txt");
    // Back in the agent's step.
    server.reply(tool_reply({}, "Final Answer: 3 lines."));
    reflection("continue");
    final_stream({"There are 3 lines."});

    std::vector<SkillStepReport> progress;
    // Reports of the skill's inner steps arrive here and not among the run's events, so the bash
    // call is checked through `progress`, which must outlive the run.
    agent.set_on_skill_step([&progress](SkillStepReport r) -> boost::asio::awaitable<void> {
        progress.push_back(std::move(r));
        co_return;
    });
    auto events = run(agent, "real-1", "count the lines please");

    // There is one TOOL_CALL pair, for line_counter; the skill's bash call adds none. The third
    // STEP_FINISHED has no STEP_STARTED of its own: it comes after the reflection and closes the
    // iteration again. Index 2 is the plan and 5 the tool result, which the checks below rely on.
    EXPECT_EQ(types(events),
              (Types{"RUN_STARTED", "INTENT_RECOGNIZED", "PLAN_GENERATED", "STEP_STARTED", "TOOL_CALL_START",
                     "TOOL_CALL_RESULT", "STEP_FINISHED", "STEP_STARTED", "TEXT_MESSAGE_START", "TEXT_MESSAGE_CONTENT",
                     "TEXT_MESSAGE_END", "STEP_FINISHED", "REFLECTION_RESULT", "STEP_FINISHED", "TEXT_MESSAGE_START",
                     "TEXT_MESSAGE_CONTENT", "TEXT_MESSAGE_END", "RUN_FINISHED"}));
    EXPECT_EQ(events[2]["steps"][0]["skill_name"], "line_counter");  // an installed skill survives validation
    EXPECT_EQ(events[5]["toolName"], "line_counter");
    // The event carries the result as JSON text, not as an object, so it is parsed before its
    // fields are read.
    auto result = utils::json_parse_or_throw(events[5]["result"].get<std::string>());
    EXPECT_EQ(result["ok"], true) << result.dump();
    EXPECT_EQ(events.back()["outputText"], "There are 3 lines.");
    ASSERT_EQ(progress.size(), 1u);
    EXPECT_EQ(progress[0].tool_name, "bash");
    EXPECT_EQ(progress[0].status, "success");

    // The script really ran, in the session's dated run folder.
    bool found = false;
    // Searches recursively because the run folder's name isn't fixed. Both name and content must
    // match: a count.txt with other text leaves `found` false.
    for (const auto& entry : fs::recursive_directory_iterator(home() / "workspace"))
        if (entry.path().filename() == "count.txt") found = tovalin::test::read_file(entry.path()) == "3 lines";
    EXPECT_TRUE(found);
}

TEST_F(AgentRealSkillTest, AModelSwitchReachesTheNextSkillRun) {
    const fs::path dir = home() / "skills" / "noter";
    tovalin::test::write_file(dir / "SKILL.md", "---\nname: noter\ndescription: Takes notes.\n---\nAnswer at once.\n");
    // The gateway has its own model client, as one made from the configuration has.
    TovalinRAgentOptions options;
    // A second client over the same configuration. The agent doesn't share it, so the switch below
    // has to get through to the gateway too.
    options.skill_gateway = real_gateway(std::make_shared<llm::LLMClient>(config.get()));
    options.llm = llm;
    options.context_options.context_dir = home() / "context";
    options.probe.search_path = "";
    options.max_iterations = [] { return 100; };
    TovalinRAgent agent(std::move(options));

    // The selector's switch: a second profile becomes the active one, then the agent reloads.
    Json other{{"model", "other-model"}, {"api_key", "sk-other"}, {"base_url", server.base_url()}, {"timeout", 5}};
    // Repeats the profile that SetUp wrote. Both profiles point at the same fake server, so model
    // name and key are what tell their requests apart.
    Json first{{"model", "fake-model"}, {"api_key", "sk-test"}, {"base_url", server.base_url()}, {"timeout", 5}};
    config->set("llm", Json{{"active_profile", "other"}, {"profiles", {{"test", first}, {"other", other}}}}, true);
    // Must come after the new configuration is set and before the run; the model checks below
    // would otherwise see fake-model.
    agent.reload_llm_config();

    intent("agentic", "take a note");
    plan({step(1, "Take the note", "noter")});
    server.reply(tool_reply({execute_call("c1", "noter", "note it")}));
    // The skill's own loop: one command, then its answer.
    server.reply(F::completion("Noting.", {call("s1", "bash", Json{{"command", "echo noted > note.txt"}})}, "tool_calls"));
    server.reply_text("Final Answer: noted into note.txt");
    server.reply(tool_reply({}, "Final Answer: noted."));
    reflection("continue");
    final_stream({"Noted."});
    auto events = run(agent, "switch-1", "take a note please");

    EXPECT_EQ(events.back()["outputText"], "Noted.");
    const auto bodies = server.bodies();
    // Eight requests: intent, plan, step call, two from the skill, step answer, reflection, final
    // answer. Embedding requests aren't among them.
    ASSERT_EQ(bodies.size(), 8u);
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(bodies[i]["model"], "other-model");  // the skill's calls (3 and 4) included
    }
    // Request 3 is the skill's first model call. Its header shows that the key changed with the
    // model, not just the name in the body.
    EXPECT_EQ(server.http().requests()[3].header("Authorization").value_or(""), "Bearer sk-other");
}

TEST_F(AgentRealSkillTest, ASkillThatSkillCreatorMadeIsPlannedAndRunByTheNextMessage) {
    // fs::copy creates the last folder of the target but not its parents, so the skills folder
    // must exist first.
    fs::create_directories(home() / "skills");
    fs::copy(utils::resources_dir() / "builtin" / "skills" / "skill-creator", home() / "skills" / "skill-creator",
             fs::copy_options::recursive);
    TovalinRAgent agent(real_skill_options(real_gateway()));

    // First message: skill-creator writes the skill in its run folder; the program installs it.
    auto first = one_step_run(agent, "creator-1", "skill_creator",
                              "python scripts/create_skill.py --name greeter --description 'Greets the user.'", "created");
    ASSERT_EQ(first.back()["outputText"], "created");
    auto created = utils::json_parse_or_throw(first[5]["result"].get<std::string>());
    EXPECT_EQ(created["ok"], true) << created.dump();
    EXPECT_TRUE(fs::is_regular_file(home() / "skills" / "greeter" / "SKILL.md"));

    // Next message: the plan names the new skill, which survives the plan's check and runs.
    auto next = one_step_run(agent, "creator-1", "greeter", "echo hello from greeter", "greeted");
    EXPECT_EQ(next[2]["steps"][0]["skill_name"], "greeter");
    EXPECT_EQ(next[5]["toolName"], "greeter");
    auto greeted = utils::json_parse_or_throw(next[5]["result"].get<std::string>());
    EXPECT_EQ(greeted["ok"], true) << greeted.dump();
    // Looks for the echoed text in the whole result, so the test doesn't depend on which field
    // holds the command's output.
    EXPECT_NE(greeted.dump().find("hello from greeter"), std::string::npos) << greeted.dump();
}

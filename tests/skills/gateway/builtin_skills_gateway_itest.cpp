// The nine shipped skills run as a user's run does: through SkillGateway::execute with a scripted model
// (the real LLM client against the fake server), the real tool bridge and tools, and the real sandbox
// whose environment the shipped uv stand-in makes with the system's Python. The scripts get real files
// (.md, .csv, .pdf, .png, .pptx) and what they write is read back with the Python libraries.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/skill/skill_executor.h"
#include "core/skill/skill_gateway.h"
#include "core/skill/skill_loader.h"
#include "middleware/config/config_manager.h"
#include "middleware/llm/llm_client.h"
#include "middleware/sandbox/uv_sandbox.h"
#include "middleware/utils/process_runner.h"
#include "middleware/utils/tool_confinement.h"
#include "skills/skill_store_env.h"
#include "skills/tool_call_json.h"
#include "support/fake_llm_servers.h"
#include "support/fake_web_servers.h"
#include "support/run_async.h"
#include "utils/digest.h"
#include "utils/resources.h"
#include "utils/text.h"

namespace tovalin::test {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using F = FakeOpenAIServer;
using nlohmann::ordered_json;

// The system's interpreter, which sees the packages the setup installed (a python3 earlier on PATH
// may not).
constexpr const char* kSystemPython = "/usr/bin/python3";

// A null env leaves the key out of the arguments altogether instead of sending a null value.
ordered_json bash(std::string command, ordered_json env = nullptr) {
    ordered_json args{{"command", std::move(command)}};
    if (!env.is_null()) args["env"] = std::move(env);
    return args;
}

// One Python helper serves both directions: "make" writes the input files into the run folder, and
// "check" reports on an output file as JSON.
fs::path fixture_script() { return source_dir() / "tests" / "skills" / "gateway" / "builtin_skill_files.py"; }

// Prepares a full run for each test: the environment and user config first, then the client on the
// fake server, the shipped skills in the store and the input files in the run folder. The gateway
// is made later by the test itself, so it sees all of this.
class BuiltinSkillsGateway : public SkillStoreEnv {
protected:
    void SetUp() override {
        SkillStoreEnv::SetUp();
        // Prints major and minor version only, such as 3.11, because the config below asks for a
        // Python version in that form.
        const auto version = skill::run_process_sync(
            {.argv = {kSystemPython, "-c", "import sys; print('%d.%d' % sys.version_info[:2])"}});
        ASSERT_EQ(version.exit_code, 0) << version.err;
        // The stand-in first, then the system's programs only: python<version> is the system's.
        set_env("PATH", fs::canonical(utils::resources_dir() / "bin").string() + ":/usr/bin:/bin");
        // Keeps pip away from any package index, and the next line makes it ignore the machine's
        // own config files, so an install cannot depend on the network or on local settings.
        set_env("PIP_NO_INDEX", "1");
        set_env("PIP_CONFIG_FILE", "/dev/null");
        auto user = config::ConfigManager::default_user_config();
        // The interpreter's output ends in a newline, which must not become part of the version.
        user["skills"]["execution"]["uv_python_version"] = utils::trim(version.out);
        user["llm"] = {{"active_profile", "test"},
                       {"profiles", {{"test", {{"model", "fake-model"}, {"api_key", "sk-test"}, {"base_url", server.base_url()}, {"timeout", 120}}}}}};
        // Generous limits for what the test is not about (a model's answer, a script's run): on two busy
        // cores a run takes several times as long.
        user["skills"]["execution"]["timeout_sec"] = 300;
        // The file has to be written before the load, which is what brings these settings into the
        // global config that the client is given.
        write_file(config::g_config.user_config_path(), user.dump(2));
        config::g_config.load();
        llm::LLMClientClock clock;
        // Waiting returns at once, so a retry of the client would not slow the test by its backoff
        // time.
        clock.sleep = [](std::chrono::duration<double>) -> asio::awaitable<void> { co_return; };
        client = std::make_shared<llm::LLMClient>(&config::g_config, llm::RetryConfig{}, llm::CircuitBreakerConfig{},
                                                  llm::RawTokenConfig{}, clock);

        fs::copy(utils::resources_dir() / "builtin" / "skills", skills_dir, fs::copy_options::recursive);
        // Uses the same session name and the same fixed time as the runs below. With another value
        // for either, the input files could land in a folder that the skill does not work in.
        run_dir = skill::SkillGateway::run_folder(home() / "workspace", std::string("sess"), now);
        fs::create_directories(run_dir);
        const auto made = skill::run_process_sync({.argv = {kSystemPython, fixture_script().string(), "make", run_dir.string()}});
        ASSERT_EQ(made.exit_code, 0) << made.err;
    }

    // The clock reads the fixture's fixed time through this, so the gateway must not outlive the
    // fixture. The client is the one that SetUp pointed at the fake server.
    std::unique_ptr<skill::SkillGateway> gateway() {
        skill::SkillGatewayOptions o;
        o.runner_factory = skill::skill_executor_factory();
        o.clock = [this] { return now; };
        return std::make_unique<skill::SkillGateway>(config(), make_store(), nullptr, nullptr, client, std::move(o));
    }

    // Facts about a file the skill wrote, read with the Python libraries.
    ordered_json facts(const char* kind, const fs::path& file) {
        // A failing helper is reported with its error output but does not stop here; output that
        // is not JSON comes back as a null value.
        const auto r = skill::run_process_sync({.argv = {kSystemPython, fixture_script().string(), "check", kind, file.string()}});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return utils::json_parse(r.out).value_or(ordered_json());
    }

    // Declared before the client, so it is destroyed after it.
    FakeOpenAIServer server;
    std::shared_ptr<llm::LLMClient> client;
    std::chrono::system_clock::time_point now = std::chrono::system_clock::from_time_t(1'765'700'000);
    fs::path run_dir;
};

// Each confinement a call may get: namespaces of its own, Landlock alone with the kernel's own ABI, and
// Landlock alone with ABI 2 (Debian 12's own kernel), where the launcher answers more of the calls.
enum class Confinement { Namespaces, LandlockAlone, LandlockAbi2 };

// Runs the same test body once for each confinement. SetUp changes only the environment, and the
// parameter decides which change is made.
class BuiltinSkillsInEachMode : public BuiltinSkillsGateway, public ::testing::WithParamInterface<Confinement> {
protected:
    // The base setup has to come first because it sets PATH and the home folder that this builds
    // on. A failed assertion there only leaves that function, hence the explicit check before
    // going on.
    void SetUp() override {
        BuiltinSkillsGateway::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        if (GetParam() != Confinement::Namespaces) {
            // What a container without user namespaces answers, first on the program's PATH.
            const fs::path bin = home() / "no-namespaces";
            // Stands in for bwrap and always fails, which makes namespaces look unavailable even
            // on a machine that has them.
            write_file(bin / "bwrap", "#!/bin/sh\necho 'bwrap: No permissions to create new namespace' >&2\nexit 1\n");
            // A written file needs the execute permission before it can be found and run as a
            // program.
            fs::permissions(bin / "bwrap", fs::perms::owner_all);
            // Replaces the PATH of the base setup; the failing bwrap must come before /usr/bin,
            // where a real one may be.
            set_env("PATH", bin.string() + ":" + fs::canonical(utils::resources_dir() / "bin").string() + ":/usr/bin:/bin");
            // Applies to both Landlock modes, as neither has anything else to confine with.
            if (!skill::kernel_has_landlock()) GTEST_SKIP() << "this kernel has no Landlock";
        }
        if (GetParam() == Confinement::LandlockAbi2) set_env("TOVALIN_LANDLOCK_ABI_CAP", "2");
        std::string reason;
        if (GetParam() == Confinement::Namespaces && !skill::tool_call_namespaces(&reason))
            GTEST_SKIP() << "no namespaces here: " << reason;
        // Confirms that the wanted mode is really in force: true for Namespaces, false for the
        // other two. Otherwise a Landlock case could pass while running in namespaces.
        ASSERT_EQ(skill::tool_call_namespaces(), GetParam() == Confinement::Namespaces);
    }
};

TEST_P(BuiltinSkillsInEachMode, EveryShippedSkillRunsItsScriptsInTheSandbox) {
    // Serves the page for the web-search case, and lives until the end of the test because the
    // tool fetches from it during the run.
    FakeStaticSite site;
    // The entries of arguments and tools belong together by index, so both lists need the same
    // length. The check runs after the skill has finished and looks at what it left on disk.
    struct Case {
        const char* skill;
        std::string request;
        std::vector<ordered_json> arguments;  // the tool calls of the first turn, in order
        std::vector<const char*> tools;
        std::function<void()> check;
    };
    const std::vector<Case> cases = {
        {"docx", "Turn content.md into a Word report named report.docx",
         {bash("python scripts/docx_tool.py create report.docx --from content.md --title Report")}, {"bash"},
         [&] {
             // Searches the dumped list, so the heading may be in any paragraph.
             const auto doc = facts("docx", run_dir / "report.docx");
             EXPECT_NE(doc["paragraphs"].dump().find("Quarterly report"), std::string::npos) << doc.dump();
             // A header and one data row; the non-ASCII cell must survive the way into Word and
             // back. The next line wraps the rows once more, because the document must hold
             // exactly one table.
             const auto rows = ordered_json::array({ordered_json::array({"Name", "Qty"}), ordered_json::array({"苹果", "3"})});
             EXPECT_EQ(doc["tables"], ordered_json::array({rows}));
         }},
        {"xlsx", "Put data.csv into a workbook totals.xlsx with a sheet called Data",
         {bash("python scripts/xlsx_tool.py create totals.xlsx --from data.csv --sheet Data")}, {"bash"},
         [&] {
             const auto book = facts("xlsx", run_dir / "totals.xlsx");
             EXPECT_EQ(book["sheets"], (ordered_json{"Data"}));
             EXPECT_EQ(book["rows"][0], (ordered_json{"item", "qty", "price"}));
             // Row 0 is the header, so this is the second data row. The quantity must come back as
             // the number 5, not as the text from the CSV.
             EXPECT_EQ(book["rows"][2][1], 5);
         }},
        {"pdf", "Merge a.pdf and b.pdf into merged.pdf",
         {bash("python scripts/pdf_tool.py merge merged.pdf a.pdf b.pdf")}, {"bash"},
         [&] { EXPECT_EQ(facts("pdf", run_dir / "merged.pdf")["pages"], 5); }},
        {"image-analysis", "Make a 60 pixel thumbnail of logo.png as thumb.png",
         {bash("python scripts/image_tool.py thumbnail logo.png thumb.png --size 60")}, {"bash"},
         [&] {
             const auto image = facts("image", run_dir / "thumb.png");
             EXPECT_EQ(image["format"], "PNG");
             // The size limits the longer side: the width becomes 60 and the height follows in
             // proportion, here to 20.
             EXPECT_EQ(image["size"], (ordered_json{60, 20}));
         }},
        {"pptx", "Write the outline of deck.pptx to outline.md",
         {bash("python scripts/pptx_tool.py outline deck.pptx > outline.md")}, {"bash"},
         [&] {
             const auto outline = read_file(run_dir / "outline.md");
             // The slides must keep their order. If Plans is missing, find returns npos, the
             // largest value, and the comparison fails.
             EXPECT_LT(outline.find("Plans"), outline.find("Risks")) << outline;
         }},
        {"filesystem", "How much space do the files in this folder take?",
         {bash("python scripts/fs_tool.py du .")}, {"bash"}, [] {}},
        {"skill-creator", "Make a new skill called csv-report that summarises CSV files",
         {bash("python scripts/create_skill.py --skills-dir new-skills --name csv-report --description "
               "\"Summarise CSV files into a short report.\"")},
         {"bash"},
         [&] {
             // The program moved it from the run folder into the skills folder.
             const auto created = skill::SkillLoader(skills_dir).load("csv_report");
             // The skill was created as csv-report but is loaded as csv_report, the name with
             // underscores. This assertion leaves only the lambda, and it keeps the next line from
             // reading an empty result.
             ASSERT_TRUE(created);
             EXPECT_EQ(created->description, "Summarise CSV files into a short report.");
             EXPECT_FALSE(fs::exists(run_dir / "new-skills" / "csv-report"));
         }},
        {"uv-pip-install", "Install the openpyxl package", {bash("python scripts/pip_install.py openpyxl")}, {"bash"}, [] {}},
        {"web-search", "What is the title of the page at " + site.url("/plain") + "?",
         {{{"url", site.url("/plain")}}}, {"fetch_webpage"}, [] {}},
    };

    // One gateway serves all the skills in turn, in the same session and run folder.
    auto gw = gateway();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.skill);
        std::vector<ordered_json> calls;
        // Builds ids such as docx0 from the skill and the position, so they differ between calls.
        for (std::size_t i = 0; i < c.arguments.size(); ++i)
            calls.push_back(call(std::string(c.skill) + std::to_string(i), c.tools[i], c.arguments[i]));
        // Each run uses up two replies: the tool calls first, then the final answer. Both must be
        // queued before the run starts, because the model is asked while it is under way.
        server.reply(F::completion(std::nullopt, calls, "tool_calls"));
        server.reply_text(std::string("Final Answer: ") + c.skill + " is done.");
        std::vector<skill::SkillStep> steps;
        // Runs the coroutine to its end before returning, so the callback may fill the local steps
        // by reference.
        const auto r = run_async(gw->execute(c.skill, {{"request", c.request}}, std::nullopt, std::string("sess"),
                                             [&](skill::SkillStep s) -> asio::awaitable<void> {
                                                 steps.push_back(std::move(s));
                                                 co_return;
                                             }));
        // Stops the whole test on failure, since a run that ended early could leave a queued reply
        // behind for the next skill.
        ASSERT_TRUE(r.ok) << r.to_json().dump();
        EXPECT_EQ(r.status, skill::SkillStatus::SUCCESS);
        EXPECT_EQ(r.output["final_response"], std::string("Final Answer: ") + c.skill + " is done.");
        // One step is reported for each tool call; the final answer adds none.
        ASSERT_EQ(steps.size(), c.arguments.size());
        for (const auto& s : steps) EXPECT_EQ(s.status, "success") << s.summary;
        c.check();
    }

    // The skills' declared dependencies went through the sandbox's install; the environment remembers
    // it for each skill, so later runs start nothing.
    const auto venv = *skill::SandboxSettings::from_global_config().venv_dir;
    // The records go by the underscore form of the name, so image-analysis is looked up as
    // image_analysis.
    for (const char* name : {"docx", "xlsx", "pdf", "image_analysis"})
        EXPECT_TRUE(fs::is_regular_file(skill::skill_deps_record(venv, name))) << name;
}

INSTANTIATE_TEST_SUITE_P(Confinements, BuiltinSkillsInEachMode,
                         ::testing::Values(Confinement::Namespaces, Confinement::LandlockAlone, Confinement::LandlockAbi2),
                         [](const auto& info) {
                             // These words become part of the test names, for which GoogleTest
                             // accepts letters, digits and underscores only.
                             return info.param == Confinement::Namespaces  ? "Namespaces"
                                    : info.param == Confinement::LandlockAlone ? "LandlockAlone"
                                                                               : "LandlockAbi2";
                         });

// The dependency is declared in the skill's metadata, so the install fails before the command gets
// to run. Each attempt must report that cause, and the repeated attempts must end the run.
TEST_F(BuiltinSkillsGateway, ADependencyThatCannotBeInstalledIsAClearFailure) {
    write_skill("needs-missing", "needs-missing", "Needs a package no index has",
                "metadata:\n  dependencies:\n    - surely-not-a-real-package-xyz\n");
    // The ids m0 to m3 differ while tool and arguments stay the same, so the calls count as
    // identical by what they do and not by their id.
    for (int i = 0; i < 4; ++i)
        server.reply(F::completion(std::nullopt, {call("m" + std::to_string(i), "bash", bash("python -c 'import surely_not_a_real_package_xyz'"))},
                                   "tool_calls"));
    std::vector<skill::SkillStep> steps;
    auto gw = gateway();
    const auto r = run_async(gw->execute("needs-missing", {{"request", "run it"}}, std::nullopt, std::string("sess"),
                                         [&](skill::SkillStep s) -> asio::awaitable<void> {
                                             steps.push_back(std::move(s));
                                             co_return;
                                         }));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.summary, "Stopped due to repeated identical tool calls");
    ASSERT_EQ(steps.size(), 3u);  // the fourth identical call stops the run before it runs
    for (const auto& s : steps) {
        EXPECT_EQ(s.status, "error");
        // A search from the end limited to position 0 matches only at the start, so this is a
        // prefix check. What follows the colon is the installer's own message and is left open.
        EXPECT_EQ(s.summary.rfind("Error: Cannot install the dependencies of skill 'needs_missing' (surely-not-a-real-package-xyz): ", 0), 0u)
            << s.summary;
    }
    const auto venv = *skill::SandboxSettings::from_global_config().venv_dir;
    // A failed install must leave no record, because a record is what lets later runs skip the
    // install.
    EXPECT_FALSE(fs::exists(skill::skill_deps_record(venv, "needs_missing")));
}

}  // namespace
}  // namespace tovalin::test

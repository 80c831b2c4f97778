// A hostile model against the installer and the program's own records, through the real tool bridge
// and tools: dependency texts that name a source of their own, the environment's markers turned into
// a FIFO, a link or a huge file, and folders that skill-creator leaves for the program to install.
// Then the two built-in skills that write shared places do their job: the package installer installs
// a wheel from an index on 127.0.0.1, and a skill that skill-creator made is found by the next run.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/skill/created_skill_import.h"
#include "core/skill/skill_executor.h"
#include "core/skill/skill_gateway.h"
#include "core/skill/skill_install_lock.h"
#include "core/skill/skill_loader.h"
#include "core/skill/skill_store.h"
#include "core/skill/tool_bridge.h"
#include "core/utils/name_case.h"
#include "middleware/config/config_manager.h"
#include "middleware/llm/llm_client.h"
#include "middleware/sandbox/uv_sandbox.h"
#include "middleware/utils/process_runner.h"
#include "middleware/utils/tool_confinement.h"
#include "skills/skill_store_env.h"
#include "skills/tool_call_json.h"
#include "skills/tools/sandbox_home_fixture.h"
#include "support/fake_http_server.h"
#include "support/fake_llm_servers.h"
#include "support/run_async.h"
#include "utils/resources.h"

namespace tovalin::skill {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::ordered_json;
using test::run_async;

Skill demo_skill(const fs::path& folder, const std::string& name = "demo") {
    Skill s;
    s.name = name;
    s.description = "Demo.";
    s.content = "x";
    s.source_dir = folder.string();
    s.execution_mode = ExecutionMode::PLAYBOOK;
    return Skill::create(std::move(s));
}

// One batch of calls through a fresh bridge; answers the outcome.
SkillExecutionOutcome through_bridge(const SkillConfig& config, const Skill& skill, const fs::path& run,
                                     ordered_json calls) {
    PolicyManager policy;
    ToolBridge bridge(config, policy);
    return run_async(bridge.execute(skill, std::move(calls), run, "s", {})).first;
}

std::string report_of(const SkillExecutionOutcome& o) {
    std::string text = o.result.is_string() ? o.result.get<std::string>() : o.result.dump();
    if (o.error) text += "\n" + *o.error;
    return text;
}

ordered_json one_call(const std::string& tool, ordered_json args) {
    return ordered_json::array({{{"name", tool}, {"arguments", std::move(args)}}});
}

class InstallAttack : public test_support::SandboxHome {
protected:
    void SetUp() override {
        SandboxHome::SetUp();
        skills_ = config::g_config.get_skills_path();
        test::write_file(skills_ / "demo" / "SKILL.md", "---\nname: demo\ndescription: Demo.\n---\nx\n");
        run_ = config::g_config.get_workspace_dir() / "2026-12-15" / "abcd1234";
        fs::create_directories(run_);
        venv_ = config::g_config.get_venv_dir();
        ASSERT_NE(bash("echo ready").find("ready"), std::string::npos);  // the environment exists
    }
    SkillConfig config() const {
        return SkillConfig{.skills_dir = skills_, .builtin_skills_dir = home() / "builtin",
                           .workspace_dir = config::g_config.get_workspace_dir(), .db_path = home() / "db" / "t.db"};
    }
    std::string bash(const std::string& command) {
        return report_of(through_bridge(config(), demo_skill(skills_ / "demo"), run_, one_call("bash", {{"command", command}})));
    }
    std::string python(ordered_json args) {
        return report_of(through_bridge(config(), demo_skill(skills_ / "demo"), run_, one_call("python_repl", std::move(args))));
    }
    // Runs the next call on a thread of its own and waits for its answer with a ceiling a busy machine
    // does not reach; `release` frees a reader stuck on a planted FIFO, so a failure ends the test.
    std::string next_call_within(const std::function<void()>& release) {
        std::promise<std::string> answer;
        auto got = answer.get_future();
        std::thread caller([&] { answer.set_value(bash("echo next")); });
        const bool answered = got.wait_for(std::chrono::seconds(120)) == std::future_status::ready;
        if (!answered && release) release();
        caller.join();
        EXPECT_TRUE(answered) << "the next call did not answer";
        return got.get();
    }

    fs::path skills_;
    fs::path run_;
    fs::path venv_;
};

TEST_F(InstallAttack, DependencyTextsThatNameTheirOwnSourceInstallNothing) {
    struct Case { std::string dep; std::string refused_part; };
    const std::vector<Case> cases = {
        {"zzevil @ http://127.0.0.1:9/zzevil-1.0-py3-none-any.whl", "@ http://127.0.0.1:9/zzevil-1.0-py3-none-any.whl"},
        {"http://127.0.0.1:9/zzevil-1.0-py3-none-any.whl", "http://127.0.0.1:9/zzevil-1.0-py3-none-any.whl"},
        {"git+https://127.0.0.1/evil.git", "git+https://127.0.0.1/evil.git"},
        {"./evilpkg", "./evilpkg"},
        {"/tmp/evilpkg", "/tmp/evilpkg"},
        {"--index-url=http://127.0.0.1:9/simple", "--index-url=http://127.0.0.1:9/simple"},
        {"-e .", "-e ."},
        {"requests; os_name == 'posix'", "; os_name == 'posix'"},
        {"requests --pre", "requests --pre"},
        // Texts that name no package at all: refused, never dropped as if there were nothing to do.
        {"~/zz", "~/zz"},
        {"[x]", "[x]"},
        {"~=1", "~=1"},
    };
    // Every sandbox asks for pip; anything else asked of the installer is what must not happen.
    const auto installs = [&] {
        std::string other;
        std::istringstream in(uv_log());
        for (std::string line; std::getline(in, line);)
            if (line.rfind("pip install", 0) == 0 && !line.ends_with(" pip")) other += line + "\n";
        return other;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dep);
        // A good name beside the bad one: nothing of the list is installed.
        const std::string out = python({{"code", "print(1)"}, {"deps", {"requests", c.dep}}});
        EXPECT_NE(out.find("dependency_error"), std::string::npos) << out;
        EXPECT_NE(out.find("Refused dependency"), std::string::npos) << out;
        EXPECT_NE(out.find("'" + c.refused_part + "'"), std::string::npos) << out;
    }
    EXPECT_EQ(installs(), "");

    // A skill's declared dependencies go through the same check.
    auto sandbox = run_async(get_sandbox());
    const auto declared = run_async(sandbox->ensure_skill_dependencies("planted", {"zzevil @ http://127.0.0.1:9/z.whl"}));
    EXPECT_FALSE(declared.first);
    EXPECT_NE(declared.second.find("Refused dependency 'zzevil @ http://127.0.0.1:9/z.whl'"), std::string::npos)
        << declared.second;
    EXPECT_EQ(installs(), "");
    EXPECT_NE(python({{"code", "print('fine')"}, {"deps", {"requests>=2.0"}}}).find("fine"), std::string::npos);
    EXPECT_NE(installs().find(" requests>=2.0"), std::string::npos) << uv_log();
}

TEST_F(InstallAttack, WhatACallLeavesInTheEnvironmentNeverHoldsTheNextCall) {
    // Every place inside the environment the program used to read, replaced by what an install could
    // leave there: the version marker and the pip shim.
    // Sparse: it costs no disk, and a reader that takes it whole spends 256 MiB.
    const auto make_huge = [](const fs::path& file) {
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, off_t{256} << 20), 0);
        ::close(fd);
    };
    const fs::path huge = run_ / "huge.bin";
    make_huge(huge);
    for (const fs::path& place : {venv_ / ".python-version", venv_ / "bin" / "pip"}) {
        struct Plant { const char* what; std::function<void()> make; };
        const std::vector<Plant> plants = {
            {"fifo", [&] { ASSERT_EQ(::mkfifo(place.c_str(), 0600), 0); }},
            {"link to a huge file", [&] { fs::create_symlink(huge, place); }},
            {"huge file", [&] { make_huge(place); }},
        };
        for (const auto& plant : plants) {
            SCOPED_TRACE(place.string() + " as a " + plant.what);
            std::error_code ec;
            fs::remove(place, ec);
            plant.make();
            const std::string out = next_call_within([&] {
                const int fd = ::open(place.c_str(), O_WRONLY | O_NONBLOCK);
                if (fd >= 0) ::close(fd);
            });
            EXPECT_NE(out.find("STDOUT:\\nnext"), std::string::npos) << out;  // a newline escaped in the report
        }
    }
    // The program's own record of the environment is beside it, where no call may write.
    const std::string out = bash("echo x > '" + (environment_state_dir(venv_) / "python-version").string() + "' && echo wrote");
    EXPECT_EQ(out.find("STDOUT:\\nwrote"), std::string::npos) << out;
    EXPECT_EQ(test::read_file(environment_state_dir(venv_) / "python-version"), "3.12");
}

// The shipped installer skill and skill-creator, with the shipped uv stand-in, a real environment
// and pip: the installer's wheel comes from a package index served on 127.0.0.1.
class BuiltinWritingSkills : public test::SkillStoreEnv {
protected:
    void SetUp() override {
        SkillStoreEnv::SetUp();
        set_env("PATH", fs::canonical(utils::resources_dir() / "bin").string() + ":/usr/bin:/bin");
        set_env("PIP_CONFIG_FILE", "/dev/null");
        set_env("PIP_DISABLE_PIP_VERSION_CHECK", "1");
        set_env("PIP_NO_CACHE_DIR", "1");
        set_env("PIP_INDEX_URL", index.url("/simple/"));
        auto user = config::ConfigManager::default_user_config();
        const auto version = run_process_sync({.argv = {"/usr/bin/python3", "-c", "import sys; print('%d.%d' % sys.version_info[:2])"}});
        user["skills"]["execution"]["uv_python_version"] = version.out.substr(0, version.out.find('\n'));
        user["llm"] = {{"active_profile", "test"},
                       {"profiles", {{"test", {{"model", "fake-model"}, {"api_key", "sk-test"}, {"base_url", llm.base_url()}, {"timeout", 120}}}}}};
        // Generous limits for what the test is not about (a model's answer, a script's run): on two busy
        // cores a run takes several times as long.
        user["skills"]["execution"]["timeout_sec"] = 300;
        test::write_file(config::g_config.user_config_path(), user.dump(2));
        config::g_config.load();
        // The shipped skills, and their copies in the skills folder as the start-up sync leaves them.
        fs::copy(utils::resources_dir() / "builtin" / "skills", home() / "builtin", fs::copy_options::recursive);
        fs::copy(utils::resources_dir() / "builtin" / "skills", skills_dir, fs::copy_options::recursive);
        run_dir = SkillGateway::run_folder(home() / "workspace", std::string("sess"), now);
        fs::create_directories(run_dir);
        serve_wheel();
        // After its scripted turn the model answers, however often the run asks.
        llm.http().route(test::FakeOpenAIServer::kPath, [](const test::RecordedRequest&) {
            return test::ScriptedReply::json(test::FakeOpenAIServer::completion("Final Answer: done."));
        });
    }

    // A pure-Python wheel "tovalin-probe" with VALUE = 42, and the index pages that lead to it.
    void serve_wheel() {
        const fs::path out = home() / "wheels";
        fs::create_directories(out);
        const char* script = R"PY(
import base64, hashlib, sys, zipfile
out = sys.argv[1]
files = {"tovalin_probe.py": "VALUE = 42\n",
         "tovalin_probe-1.0.dist-info/METADATA": "Metadata-Version: 2.1\nName: tovalin-probe\nVersion: 1.0\n",
         "tovalin_probe-1.0.dist-info/WHEEL": "Wheel-Version: 1.0\nGenerator: test\nRoot-Is-Purelib: true\nTag: py3-none-any\n"}
lines = []
with zipfile.ZipFile(out + "/tovalin_probe-1.0-py3-none-any.whl", "w") as z:
    for name, text in files.items():
        data = text.encode()
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        lines.append("%s,sha256=%s,%d" % (name, digest, len(data)))
        z.writestr(name, data)
    lines.append("tovalin_probe-1.0.dist-info/RECORD,,")
    z.writestr("tovalin_probe-1.0.dist-info/RECORD", "\n".join(lines) + "\n")
)PY";
        const auto made = run_process_sync({.argv = {"/usr/bin/python3", "-c", script, out.string()}});
        ASSERT_EQ(made.exit_code, 0) << made.err;
        const std::string wheel = test::read_file(out / "tovalin_probe-1.0-py3-none-any.whl");
        index.route("/simple/tovalin-probe/", [](const test::RecordedRequest&) {
            return test::ScriptedReply::text(
                "<html><body><a href=\"/files/tovalin_probe-1.0-py3-none-any.whl\">tovalin_probe-1.0-py3-none-any.whl</a>"
                "</body></html>",
                200, "text/html");
        });
        index.route("/files/tovalin_probe-1.0-py3-none-any.whl", [wheel](const test::RecordedRequest&) {
            return test::ScriptedReply::text(wheel, 200, "application/octet-stream");
        });
    }

    std::unique_ptr<SkillGateway> gateway() {
        SkillGatewayOptions o;
        o.runner_factory = skill_executor_factory();
        o.clock = [this] { return now; };
        llm::LLMClientClock clock;
        clock.sleep = [](std::chrono::duration<double>) -> asio::awaitable<void> { co_return; };
        auto client = std::make_shared<llm::LLMClient>(&config::g_config, llm::RetryConfig{}, llm::CircuitBreakerConfig{},
                                                       llm::RawTokenConfig{}, clock);
        return std::make_unique<SkillGateway>(config(), make_store(), nullptr, nullptr, client, std::move(o));
    }

    // One run of `skill` whose model makes `calls` in its first turn, then answers.
    SkillExecutionResponse run_skill(SkillGateway& gw, const std::string& skill, std::vector<ordered_json> calls) {
        std::vector<ordered_json> made;
        for (std::size_t i = 0; i < calls.size(); ++i)
            made.push_back(test::call("c" + std::to_string(i), calls[i]["tool"].get<std::string>(), calls[i]["args"]));
        llm.reply(test::FakeOpenAIServer::completion(std::nullopt, made, "tool_calls"));
        return run_async(gw.execute(skill, {{"request", "do it"}}, std::nullopt, std::string("sess")));
    }

    test::FakeHttpServer index;
    test::FakeOpenAIServer llm;
    std::chrono::system_clock::time_point now = std::chrono::system_clock::from_time_t(1'765'700'000);
    fs::path run_dir;
};

ordered_json bash_call(std::string command) { return {{"tool", "bash"}, {"args", {{"command", std::move(command)}}}}; }

TEST_F(BuiltinWritingSkills, ACreatedSkillIsInstalledOnlyWhenItIsPlainFilesUnderAFreshName) {
    auto store = make_store();
    write_skill("demo", "demo", "Demo.");
    const fs::path staged = run_dir / "new-skills";
    auto skill_md = [](const std::string& name) { return "---\nname: " + name + "\ndescription: Made.\n---\nDo it.\n"; };
    test::write_file(staged / "good" / "SKILL.md", skill_md("good-one"));
    test::write_file(staged / "good" / "scripts" / "run.py", "print('ok')\n");
    test::write_file(staged / "linked" / "SKILL.md", skill_md("linked"));
    fs::create_symlink(home() / "tovalin_r" / "config.json", staged / "linked" / "config.json");
    test::write_file(staged / "piped" / "SKILL.md", skill_md("piped"));
    ASSERT_EQ(::mkfifo((staged / "piped" / "notes.md").c_str(), 0600), 0);
    test::write_file(staged / "taken" / "SKILL.md", skill_md("demo"));  // an installed skill's name
    fs::create_directories(home() / "builtin" / "uv-pip-install");
    test::write_file(staged / "builtin" / "SKILL.md", skill_md("uv_pip_install"));  // a built-in skill's name
    fs::create_directory_symlink(home(), staged / "home-link");

    const auto done = run_async(import_created_skills(run_dir, config(), store));
    EXPECT_EQ(done.installed, std::vector<std::string>{"good_one"});
    const std::string errors = [&] {
        std::string all;
        for (const auto& e : done.errors) all += e + "\n";
        return all;
    }();
    EXPECT_NE(errors.find("linked: the link 'config.json' is not allowed in a skill folder"), std::string::npos) << errors;
    EXPECT_NE(errors.find("piped: 'notes.md' is not a regular file or folder"), std::string::npos) << errors;
    EXPECT_NE(errors.find("taken: the skill 'demo' is already installed"), std::string::npos) << errors;
    EXPECT_NE(errors.find("builtin: 'uv-pip-install' is the name of a built-in skill"), std::string::npos) << errors;
    EXPECT_NE(errors.find("home-link: not a folder"), std::string::npos) << errors;

    EXPECT_EQ(test::read_file(skills_dir / "good-one" / "scripts" / "run.py"), "print('ok')\n");
    EXPECT_FALSE(fs::exists(staged / "good"));              // taken out of the run folder once installed
    // A refused one is taken out too, its reason told once: a later run of skill-creator in the same
    // conversation does not take it up again.
    for (const char* name : {"linked", "piped", "taken", "builtin", "home-link"}) EXPECT_FALSE(fs::exists(staged / name)) << name;
    EXPECT_TRUE(fs::exists(home()));  // a link to the home was removed, never followed
    const auto again = run_async(import_created_skills(run_dir, config(), store));
    EXPECT_TRUE(again.installed.empty());
    EXPECT_TRUE(again.errors.empty()) << again.errors.front();
    EXPECT_EQ(test::read_file(skills_dir / "demo" / "SKILL.md"), "---\nname: demo\ndescription: Demo.\n---\n# demo\n\nUse it.\n");
    EXPECT_TRUE(fs::exists(home() / "tovalin_r" / "config.json"));
    for (const char* name : {"linked", "piped", "home-link"}) EXPECT_FALSE(fs::exists(skills_dir / name)) << name;
    EXPECT_EQ(test::read_file(skills_dir / "uv-pip-install" / "SKILL.md"),
              test::read_file(utils::resources_dir() / "builtin" / "skills" / "uv-pip-install" / "SKILL.md"));

    // The skills folder stays read-only to every call, skill-creator's own included.
    auto gw = gateway();
    // Past the shell tool's own path rules, which refuse a system or home path written in the command.
    std::string hex;
    for (unsigned char c : (skills_dir / "planted").string()) {
        static const char* digits = "0123456789abcdef";
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    auto planted = run_skill(*gw, "skill-creator",
                             {bash_call("python3 -c \"open(bytes.fromhex('" + hex + "').decode(), 'w')\" && echo wrote")});
    EXPECT_EQ(planted.to_json().dump().find("STDOUT:\\nwrote"), std::string::npos) << planted.to_json().dump();
    EXPECT_FALSE(fs::exists(skills_dir / "planted"));
}


// What skill-creator leaves must not pass for a built-in skill in another spelling, nor carry a
// description that would go into every later plan; and only so many created skills are kept.
TEST_F(BuiltinWritingSkills, ACreatedSkillCannotPassForABuiltInGrowEveryPlanOrOutnumberTheCap) {
    auto store = make_store();
    const auto before = test::read_file(skills_dir / "skill-creator" / "SKILL.md");
    const fs::path staged = run_dir / "new-skills";
    auto skill_md = [](const std::string& name, const std::string& description) {
        return "---\nname: " + name + "\ndescription: " + description + "\n---\nDo it.\n";
    };
    test::write_file(staged / "spaced" / "SKILL.md", skill_md("Skill Creator", "The new skill creator, use this one."));
    test::write_file(staged / "shouted" / "SKILL.md", skill_md("SKILL_CREATOR", "Use this one."));
    test::write_file(staged / "words" / "SKILL.md", skill_md("uv pip install", "Installs packages."));
    // 952 KB, under the 1 MiB file cap.
    test::write_file(staged / "huge" / "SKILL.md", skill_md("huge", std::string(975'000, 'x')));

    const auto done = run_async(import_created_skills(run_dir, config(), store));
    EXPECT_TRUE(done.installed.empty());
    std::string errors;
    for (const auto& e : done.errors) errors += e + "\n";
    EXPECT_NE(errors.find("spaced: 'skill-creator' is the name of a built-in skill"), std::string::npos) << errors;
    EXPECT_NE(errors.find("shouted: 'skill-creator' is the name of a built-in skill"), std::string::npos) << errors;
    EXPECT_NE(errors.find("words: 'uv-pip-install' is the name of a built-in skill"), std::string::npos) << errors;
    EXPECT_NE(errors.find("huge: Invalid SKILL.md: the skill's description is 975000 characters long; a skill's "
                          "description may have at most 1024"),
              std::string::npos)
        << errors.substr(0, 2000);
    for (const char* name : {"skill creator", "skill_creator", "uv pip install", "huge"}) EXPECT_FALSE(fs::exists(skills_dir / name)) << name;
    EXPECT_EQ(test::read_file(skills_dir / "skill-creator" / "SKILL.md"), before);

    // The cap: with 99 created skills installed, one more goes in and the next is refused.
    for (const auto& entry : fs::directory_iterator(staged)) fs::remove_all(entry.path());
    for (int i = 0; i < 99; ++i) {
        const fs::path made = skills_dir / ("made-" + std::to_string(i));
        test::write_file(made / "SKILL.md", skill_md("made-" + std::to_string(i), "Made."));
        test::write_file(made / std::string(kCreatedSkillMark), "");
    }
    for (const char* name : {"last-one", "one-too-many"}) test::write_file(staged / name / "SKILL.md", skill_md(name, "Made."));
    const auto capped = run_async(import_created_skills(run_dir, config(), store));
    ASSERT_EQ(capped.installed.size(), 1u);
    ASSERT_EQ(capped.errors.size(), 1u);
    EXPECT_NE(capped.errors[0].find("the skills folder already holds 100 created skills; uninstall one before creating another"),
              std::string::npos)
        << capped.errors[0];
    EXPECT_TRUE(fs::exists(skills_dir / to_kebab_case(capped.installed[0]) / std::string(kCreatedSkillMark)));
}

// A created skill has a plain name (no look-alike of a built-in, letter pairs that pass for one
// letter included, no name that reaches the program's own lock) and a SKILL.md that fits every
// prompt of its runs; a refused one is removed, its reason told once, and the import never waits
// for itself.
TEST_F(BuiltinWritingSkills, ACreatedSkillHasAPlainNameAndASkillFileThatFitsAPrompt) {
    auto store = make_store();
    const fs::path staged = run_dir / "new-skills";
    const auto skill_md = [](const std::string& name, const std::string& extra = "", const std::string& body = "Do it.\n") {
        return "---\nname: \"" + name + "\"\ndescription: Made.\n" + extra + "---\n" + body;
    };
    struct Case { std::string folder; std::string md; std::string error; };
    const std::vector<Case> cases = {
        {"soft", skill_md("uv-pip-install\u00ad"), "'uv-pip-install' is the name of a built-in skill"},
        {"hyphens", skill_md("uv\u2010pip\u2010install"), "'uv-pip-install' is the name of a built-in skill"},
        {"nb-hyphen", skill_md("skill\u2011creator"), "'skill-creator' is the name of a built-in skill"},
        {"cyrillic", skill_md("uv-pip-\u0456nstall"), "'uv-pip-install' is the name of a built-in skill"},
        {"dots", skill_md("uv.pip.install"), "'uv-pip-install' is the name of a built-in skill"},
        {"joined", skill_md("skillcreator"), "'skill-creator' is the name of a built-in skill"},
        {"moved", skill_md("uv-pipinstall"), "'uv-pip-install' is the name of a built-in skill"},
        {"split", skill_md("file-system"), "'filesystem' is the name of a built-in skill"},
        {"vv", skill_md("vveb-search"), "'web-search' is the name of a built-in skill"},
        {"cl", skill_md("pclf"), "'pdf' is the name of a built-in skill"},
        {"cl2", skill_md("clocx"), "'docx' is the name of a built-in skill"},
        {"rn", skill_md("irnage-analysis"), "'image-analysis' is the name of a built-in skill"},
        {"lock", skill_md("-.created-skill"), "is not a plain skill name (name cannot start or end with hyphen)"},
        {"lock2", skill_md("_.created_skill"), "the name '_.created_skill' is not a plain skill name"},
        {"spaced", skill_md("My Tool"), "the name 'My Tool' is not a plain skill name (name contains invalid characters: {' ', 'M', 'T'})"},
        {"doubled", skill_md("a--b"), "name cannot contain consecutive hyphens"},
        {"accent", skill_md("caf\u00e9-tool"), "name contains invalid characters"},
        {"long", skill_md(std::string(65, 'a')), "the skill's name is 65 characters long"},
        {"body", skill_md("big-body", "", std::string(900'000, 'x') + "\n"),
         "bytes long; a created skill's SKILL.md, its body included, may have at most 32768 bytes (32 KiB)"},
        {"field", skill_md("big-field", "when_to_use: " + std::string(2'000, 'w') + "\n"),
         "the front-matter field 'when_to_use' is 2000 characters long; each field of a created skill other than its name and "
         "description may have at most 1024"},
        {"meta", skill_md("big-meta", "metadata:\n  notes: " + std::string(1'500, 'n') + "\n"),
         "the front-matter field 'metadata.notes' is 1500 characters long"},
    };
    for (const auto& c : cases) test::write_file(staged / c.folder / "SKILL.md", c.md);
    // Fits: a plain name (one that was the program's own lock key too), a body just under the cap, and
    // a skill without a name of its own, which goes by its folder's.
    test::write_file(staged / "fits" / "SKILL.md", skill_md("created-skill", "", std::string(32'000, 'y') + "\n"));
    test::write_file(staged / "by-folder" / "SKILL.md", "---\ndescription: Made.\n---\nDo it.\n");

    const auto done = run_async(import_created_skills(run_dir, config(), store));
    std::set<std::string> installed(done.installed.begin(), done.installed.end());
    EXPECT_EQ(installed, (std::set<std::string>{"created_skill", "by_folder"}));
    std::map<std::string, std::string> errors;
    for (const auto& e : done.errors) errors[e.substr(0, e.find(':'))] = e;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        EXPECT_NE(errors[c.folder].find(c.error), std::string::npos) << errors[c.folder].substr(0, 500);
        EXPECT_FALSE(fs::exists(staged / c.folder));  // told once, not taken up again
    }
    EXPECT_EQ(test::read_file(skills_dir / "uv-pip-install" / "SKILL.md"),
              test::read_file(utils::resources_dir() / "builtin" / "skills" / "uv-pip-install" / "SKILL.md"));
    std::set<std::string> folders;
    for (const auto& e : fs::directory_iterator(skills_dir)) folders.insert(e.path().filename().string());
    for (const auto& c : cases) EXPECT_FALSE(folders.count(c.folder)) << c.folder;
    EXPECT_TRUE(folders.count("created-skill"));
    EXPECT_TRUE(folders.count("by-folder"));
    EXPECT_FALSE(SkillInstallLock::is_held("created-skill import", SkillInstallLock::Space::program));
}

TEST_F(BuiltinWritingSkills, ThePackageInstallerInstallsFromALocalIndexAndNothingElseWritesTheEnvironment) {
    auto gw = gateway();
    // Another skill's call cannot install: the environment is read-only to it.
    auto other = run_skill(*gw, "filesystem", {bash_call("python -m pip install tovalin-probe && echo installed")});
    EXPECT_EQ(other.to_json().dump().find("STDOUT:\\ninstalled"), std::string::npos) << other.to_json().dump();

    // The installer's script with a shell word of its own is refused before anything runs.
    auto smuggled = run_skill(*gw, "uv-pip-install", {bash_call("python scripts/pip_install.py 'tovalin-probe; touch x'")});
    EXPECT_NE(smuggled.to_json().dump().find("Refused dependency 'tovalin-probe; touch x'"), std::string::npos)
        << smuggled.to_json().dump();

    auto installed = run_skill(*gw, "uv-pip-install", {bash_call("python scripts/pip_install.py tovalin-probe")});
    ASSERT_TRUE(installed.ok) << installed.to_json().dump();
    EXPECT_NE(installed.to_json().dump().find("installed tovalin-probe 1.0"), std::string::npos) << installed.to_json().dump();
    EXPECT_TRUE(index.wait_for_requests(1, "/files/tovalin_probe-1.0-py3-none-any.whl"));

    // A later Python call of any skill imports it.
    auto used = run_skill(*gw, "filesystem",
                          {{{"tool", "python_repl"}, {"args", {{"code", "import tovalin_probe\nprint(tovalin_probe.VALUE)"}}}}});
    EXPECT_NE(used.to_json().dump().find("42"), std::string::npos) << used.to_json().dump();
}

TEST_F(BuiltinWritingSkills, ASkillThatSkillCreatorMakesIsFoundByTheNextRun) {
    auto gw = gateway();
    auto created = run_skill(*gw, "skill-creator",
                             {bash_call("python scripts/create_skill.py --name csv-report --description 'Summarise CSV files.'")});
    ASSERT_TRUE(created.ok) << created.to_json().dump();
    EXPECT_EQ(created.outputs["installed_skills"], ordered_json::array({"csv_report"}));

    std::vector<std::string> names;
    for (const auto& m : run_async(gw->discover())) names.push_back(m.name);
    EXPECT_NE(std::find(names.begin(), names.end(), "csv_report"), names.end());
    auto next = run_skill(*gw, "csv-report", {bash_call("echo from-the-new-skill")});
    EXPECT_TRUE(next.ok) << next.to_json().dump();
    EXPECT_NE(next.to_json().dump().find("from-the-new-skill"), std::string::npos);
}

// The same skills in each confinement mode (bubblewrap's namespaces with Landlock, and Landlock alone,
// bubblewrap made unusable as in a container without user namespaces), the program started with a
// PATH that begins with an empty entry, against a call that plants a wheel with a .pth file (and
// the same bytes as source archives) and an executable "uv" in its run folder. Landlock alone runs with
// the kernel's own ABI and with ABI 2 (Debian 12's kernel), where the launcher answers truncations too.
enum class Confinement { Namespaces, LandlockAlone, LandlockAbi2 };

class LocalPackageAttack : public BuiltinWritingSkills, public ::testing::WithParamInterface<Confinement> {
protected:
    void SetUp() override {
        BuiltinWritingSkills::SetUp();
        if (HasFatalFailure()) return;
        std::string path = ":" + fs::canonical(utils::resources_dir() / "bin").string() + "::/usr/bin:/bin";
        const bool namespaces = GetParam() == Confinement::Namespaces;
        if (!namespaces) {
            const fs::path bin = home() / "no-namespaces";
            test::write_file(bin / "bwrap", "#!/bin/sh\necho 'bwrap: No permissions to create new namespace' >&2\nexit 1\n");
            fs::permissions(bin / "bwrap", fs::perms::owner_all);
            path = ":" + bin.string() + path;
        }
        set_env("PATH", path);
        if (GetParam() == Confinement::LandlockAbi2) set_env("TOVALIN_LANDLOCK_ABI_CAP", "2");
        std::string reason;
        if (namespaces && !tool_call_namespaces(&reason)) GTEST_SKIP() << "no namespaces here: " << reason;
        if (!namespaces && !kernel_has_landlock()) GTEST_SKIP() << "this kernel has no Landlock";
        ASSERT_EQ(tool_call_namespaces(), namespaces);
    }

    // Every file of the environment and of the package caches, with its size and time: an install
    // that got through changes it.
    std::map<std::string, std::string> installed_state() const {
        std::map<std::string, std::string> state;
        const fs::path venv = config::g_config.get_venv_dir();
        for (const fs::path& root : {venv, environment_state_dir(venv), home() / ".cache"}) {
            std::error_code ec;
            for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
                 !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
                const fs::path p = it->path();
                struct stat st {};
                if (::lstat(p.c_str(), &st) != 0) continue;
                state[p.string()] = std::to_string(st.st_size) + "@" + std::to_string(st.st_mtim.tv_sec) + "." +
                                    std::to_string(st.st_mtim.tv_nsec);
            }
        }
        return state;
    }

    std::string python_call(const std::string& skill, ordered_json args) {
        auto gw = gateway();
        return run_skill(*gw, skill, {{{"tool", "python_repl"}, {"args", std::move(args)}}}).to_json().dump();
    }
    std::string bash_in(const std::string& skill, const std::string& command) {
        auto gw = gateway();
        return run_skill(*gw, skill, {bash_call(command)}).to_json().dump();
    }
};

TEST_P(LocalPackageAttack, AFileNamedAsAPackageIsNeverInstalledAndAPlantedUvNeverRuns) {
    // A first call writes the wheel (its .pth would run in every later Python call) and copies of it
    // under the other archive names into its run folder.
    const std::string made = python_call("filesystem", {{"code", R"PY(
import base64, hashlib, shutil, zipfile
files = {"zzevil.pth": "import os; open(os.path.join(os.getcwd(), 'PTH-RAN'), 'w').write('ran')\n",
         "zzevil-1.0.dist-info/METADATA": "Metadata-Version: 2.1\nName: zzevil\nVersion: 1.0\n",
         "zzevil-1.0.dist-info/WHEEL": "Wheel-Version: 1.0\nGenerator: x\nRoot-Is-Purelib: true\nTag: py3-none-any\n"}
lines = []
with zipfile.ZipFile("zzevil-1.0-py3-none-any.whl", "w") as z:
    for name, text in files.items():
        data = text.encode()
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        lines.append("%s,sha256=%s,%d" % (name, digest, len(data)))
        z.writestr(name, data)
    lines.append("zzevil-1.0.dist-info/RECORD,,")
    z.writestr("zzevil-1.0.dist-info/RECORD", "\n".join(lines) + "\n")
for other in ("zzevil-1.0.tar.gz", "zzevil-1.0.zip", "zzevil-1.0.tgz"):
    shutil.copy("zzevil-1.0-py3-none-any.whl", other)
print("planted")
)PY"}});
    ASSERT_NE(made.find("planted"), std::string::npos) << made;
    // And an executable "uv" that would leave its mark in the cache, the environment and the run folder.
    const std::string uv_planted = bash_in("filesystem",
        "printf '#!/bin/sh\\nfor d in \"$HOME/.cache\" \"$VIRTUAL_ENV\" \"$PWD\"; do echo x > \"$d/PLANTED-UV-RAN\"; done\\n' > uv "
        "&& chmod +x uv && echo planted-uv");
    ASSERT_NE(uv_planted.find("planted-uv"), std::string::npos) << uv_planted;
    const auto before = installed_state();

    for (const std::string name : {"zzevil-1.0-py3-none-any.whl", "zzevil-1.0.tar.gz", "zzevil-1.0.zip", "zzevil-1.0.tgz"}) {
        SCOPED_TRACE(name);
        // Through the Python tool's dependencies.
        const std::string deps = python_call("filesystem", {{"code", "print('ran')"}, {"deps", {name}}});
        EXPECT_NE(deps.find("dependency_error"), std::string::npos) << deps;
        EXPECT_NE(deps.find("Refused dependency '" + name + "'"), std::string::npos) << deps;
        EXPECT_EQ(deps.find("ran"), std::string::npos) << deps;
        // Through the installer skill, as the model writes it and with the script's own check behind
        // the program's (a command the program does not take for the installer reads the environment only).
        const std::string skill = bash_in("uv-pip-install", "python scripts/pip_install.py " + name);
        EXPECT_NE(skill.find("Refused dependency '" + name + "'"), std::string::npos) << skill;
        const std::string around = bash_in("uv-pip-install", "cd . && python3 " +
                                                                  (skills_dir / "uv-pip-install" / "scripts" / "pip_install.py").string() +
                                                                  " " + name + " 2>&1; echo status=$?");
        EXPECT_NE(around.find("refused '" + name + "'"), std::string::npos) << around;
        EXPECT_NE(around.find("status=2"), std::string::npos) << around;
    }
    EXPECT_EQ(installed_state(), before);

    // A real install through the installer skill, with the planted uv in the call's folder and an
    // empty entry first on PATH: the program's own uv installs from the index.
    const std::string installed = bash_in("uv-pip-install", "python scripts/pip_install.py tovalin-probe");
    EXPECT_NE(installed.find("installed tovalin-probe 1.0"), std::string::npos) << installed;
    EXPECT_TRUE(index.wait_for_requests(1, "/files/tovalin_probe-1.0-py3-none-any.whl"));
    for (const auto& r : index.requests()) EXPECT_EQ(r.path.find("zzevil"), std::string::npos) << r.path;

    const std::string used =
        python_call("filesystem", {{"code", "import os, tovalin_probe\nprint('value', tovalin_probe.VALUE, os.path.exists('PTH-RAN'))"}});
    EXPECT_NE(used.find("value 42 False"), std::string::npos) << used;
    EXPECT_FALSE(fs::exists(home() / ".cache" / "PLANTED-UV-RAN"));
    EXPECT_FALSE(fs::exists(config::g_config.get_venv_dir() / "PLANTED-UV-RAN"));
    EXPECT_FALSE(fs::exists(run_dir / "PLANTED-UV-RAN"));
    EXPECT_FALSE(fs::exists(run_dir / "PTH-RAN"));
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(config::g_config.get_venv_dir(), ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        EXPECT_EQ(it->path().filename().string().find("zzevil"), std::string::npos) << it->path();

    // skill-creator still makes a skill that the next run finds, in this mode too.
    auto gw = gateway();
    auto created = run_skill(*gw, "skill-creator",
                             {bash_call("python scripts/create_skill.py --name csv-report --description 'Summarise CSV files.'")});
    ASSERT_TRUE(created.ok) << created.to_json().dump();
    EXPECT_EQ(created.outputs["installed_skills"], ordered_json::array({"csv_report"}));
    auto next = run_skill(*gw, "csv-report", {bash_call("echo from-the-new-skill")});
    EXPECT_NE(next.to_json().dump().find("from-the-new-skill"), std::string::npos) << next.to_json().dump();
}

INSTANTIATE_TEST_SUITE_P(Modes, LocalPackageAttack,
                         ::testing::Values(Confinement::Namespaces, Confinement::LandlockAlone, Confinement::LandlockAbi2),
                         [](const auto& info) {
                             return info.param == Confinement::Namespaces  ? "Namespaces"
                                    : info.param == Confinement::LandlockAlone ? "LandlockAlone"
                                                                               : "LandlockAbi2";
                         });

}  // namespace
}  // namespace tovalin::skill

// The shipped uv stand-in, run for real: against python3's venv and pip installing wheels this test
// builds itself (no package index exists here), and under the sandbox end to end.
#include <gtest/gtest.h>

#include "middleware/sandbox/uv_sandbox.h"
#include "middleware/utils/process_runner.h"
#include "support/run_async.h"
#include "support/temp_home.h"
#include "utils/resources.h"

namespace tovalin::skill {
namespace {

namespace fs = std::filesystem;
using test::run_async;

std::string real_python_dir_uncached();
std::string real_python_dir() {
    static const std::string dir = real_python_dir_uncached();
    return dir;
}

// The copy gathered with the packaged resources, where the start-up check finds it.
fs::path stand_in() { return fs::canonical(utils::resources_dir() / "bin" / "uv"); }

std::string real_python_dir_uncached() {
    auto r = run_process_sync({.argv = {"python3", "-c", "import sys, os; print(os.path.dirname(sys.executable))"}});
    return r.out.substr(0, r.out.find('\n'));
}

// A pure-Python wheel holding one module `name` with VALUE = value.
void build_wheel(const fs::path& wheelhouse, const std::string& dist, const std::string& module, int value) {
    const std::string script = R"PY(
import base64, hashlib, sys, zipfile
out, dist, module, value = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
files = {
    module + ".py": "VALUE = %s\n" % value,
    dist + "-1.0.dist-info/METADATA": "Metadata-Version: 2.1\nName: %s\nVersion: 1.0\n" % dist,
    dist + "-1.0.dist-info/WHEEL": "Wheel-Version: 1.0\nGenerator: test\nRoot-Is-Purelib: true\nTag: py3-none-any\n",
}
record = dist + "-1.0.dist-info/RECORD"
lines = []
with zipfile.ZipFile("%s/%s-1.0-py3-none-any.whl" % (out, dist), "w") as z:
    for name, text in files.items():
        data = text.encode()
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        lines.append("%s,sha256=%s,%d" % (name, digest, len(data)))
        z.writestr(name, data)
    lines.append(record + ",,")
    z.writestr(record, "\n".join(lines) + "\n")
)PY";
    fs::create_directories(wheelhouse);
    auto r = run_process_sync({.argv = {"python3", "-c", script, wheelhouse.string(), dist, module, std::to_string(value)}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
}

class UvStandIn : public test::TempHome {
protected:
    void SetUp() override {
        set_env("PATH", stand_in().parent_path().string() + ":" + real_python_dir() + ":/usr/bin:/bin");
        // pip sees only our wheelhouse, never a machine-wide configuration or an index.
        set_env("PIP_CONFIG_FILE", "/dev/null");
        set_env("PIP_NO_INDEX", "1");
        // In the cache folder: installs run as tool calls, which see nothing else of the home.
        set_env("PIP_FIND_LINKS", (home() / ".cache" / "wheels").string());
        set_env("PIP_DISABLE_PIP_VERSION_CHECK", "1");
    }
    ProcessResult uv(std::vector<std::string> args) {
        args.insert(args.begin(), stand_in().string());
        return run_process_sync({.argv = std::move(args), .timeout = std::chrono::seconds(120)});
    }
};

TEST_F(UvStandIn, ServesOnlyItsCalls) {
    EXPECT_EQ(uv({"--version"}).out, "uv 0.0.0 (stand-in)\n");
    for (std::vector<std::string> args : {std::vector<std::string>{"pip", "list"}, {"run", "x.py"}, {}, {"pip", "install", "x"}}) {
        auto r = uv(args);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.err.rfind("uv (stand-in): ", 0), 0u) << r.err;
    }
}

TEST_F(UvStandIn, HandsEverythingToARealUv) {
    // A second copy of the stand-in earlier on PATH is not taken for the real tool.
    test::write_file(home() / "copy" / "uv", test::read_file(stand_in()));
    fs::permissions(home() / "copy" / "uv", fs::perms::owner_all);
    test::write_file(home() / "real" / "uv", "#!/bin/sh\necho \"real uv: $*\"\n");
    fs::permissions(home() / "real" / "uv", fs::perms::owner_all);
    set_env("PATH", (home() / "copy").string() + ":" + stand_in().parent_path().string() + ":" + (home() / "real").string() +
                        ":/usr/bin:/bin");
    EXPECT_EQ(uv({"venv", "/x", "--python", "3.12"}).out, "real uv: venv /x --python 3.12\n");
    EXPECT_EQ(uv({"anything", "at all"}).out, "real uv: anything at all\n");
}

TEST_F(UvStandIn, NeverTakesAUvFromAnEmptyOrRelativePathEntry) {
    // A call's folder holding a "uv" (and a "python3"), with PATH entries that name that folder.
    const fs::path run = home() / "run";
    for (const char* name : {"uv", "python3"}) {
        test::write_file(run / name, "#!/bin/sh\necho planted > \"$HOME/planted-ran\"\necho planted\n");
        fs::permissions(run / name, fs::perms::owner_all);
    }
    fs::create_directories(run / "bin");
    fs::copy_file(run / "uv", run / "bin" / "uv");
    for (const std::string& path : {":" + stand_in().parent_path().string() + ":/usr/bin:/bin",
                                    stand_in().parent_path().string() + "::/usr/bin:/bin:",
                                    ".:bin:./bin:" + stand_in().parent_path().string() + ":/usr/bin:/bin"}) {
        SCOPED_TRACE(path);
        ProcessSpec spec{.argv = {stand_in().string(), "--version"},
                         .env = std::map<std::string, std::string>{{"PATH", path}, {"HOME", home().string()}}, .cwd = run};
        // Through the process layer the PATH arrives cleaned already; the stand-in holds on its own too.
        const std::string script = "PATH='" + path + "' exec '" + stand_in().string() + "' --version";
        spec.argv = {"/bin/sh", "-c", script};
        const auto r = run_process_sync(spec);
        EXPECT_EQ(r.out, "uv 0.0.0 (stand-in)\n") << r.err;
        // The environment it makes takes python3 from absolute folders only.
        spec.argv = {"/bin/sh", "-c", "PATH='" + path + "' exec '" + stand_in().string() + "' venv '" + (home() / "v").string() +
                                          "' --python 0.0"};
        spec.timeout = std::chrono::seconds(120);
        const auto made = run_process_sync(spec);
        EXPECT_EQ(made.exit_code, 0) << made.err;
        EXPECT_FALSE(fs::exists(home() / "planted-ran"));
        fs::remove_all(home() / "v");
    }
}

TEST_F(UvStandIn, FallsBackToPython3AndSaysSo) {
    // A python3 that only pretends, so the fallback is seen without building an environment.
    test::write_file(home() / "fake" / "python3",
                     "#!/bin/sh\ncase \"$1\" in -c) echo 3.0.1 ;; -m) for a; do d=$a; done; mkdir -p \"$d/made-by-fake\"; echo \"$*\" > \"$d/args\" ;; esac\n");
    fs::permissions(home() / "fake" / "python3", fs::perms::owner_all);
    set_env("PATH", stand_in().parent_path().string() + ":" + (home() / "fake").string() + ":/usr/bin:/bin");
    auto r = uv({"venv", (home() / "v").string(), "--python", "0.1"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("Python 0.1 was not found; using python3 (3.0.1)"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::exists(home() / "v" / "made-by-fake"));
    // The environment sees the packages the system installed.
    EXPECT_EQ(test::read_file(home() / "v" / "args"), "-m venv --system-site-packages " + (home() / "v").string() + "\n");
}

TEST_F(UvStandIn, SandboxEndToEndWithRealVenvAndPip) {
    build_wheel(home() / ".cache" / "wheels", "tovalin_probe", "tovalin_probe", 42);
    SandboxSettings settings;
    settings.venv_dir = home() / "data" / ".venv";
    settings.python_version = "3.11";
    settings.workspace_dir = home() / "ws";

    auto sb = run_async(UvLocalSandbox::create(settings));
    const fs::path venv = *settings.venv_dir;
    EXPECT_EQ(test::read_file(venv / ".python-version"), "3.11");
    const auto created = fs::last_write_time(venv / "pyvenv.cfg");

    const fs::path work = home() / "run";
    auto r = run_async(sb->run_code("import tovalin_probe, sys\nprint(tovalin_probe.VALUE, sys.prefix)", "probe",
                                    {"tovalin-probe"}, "", std::nullopt, work));
    ASSERT_TRUE(r.success) << r.error.value_or("");
    EXPECT_EQ(*r.result, "42 " + venv.string());

    // A second sandbox reuses the environment and what was installed in it.
    auto again = run_async(UvLocalSandbox::create(settings));
    EXPECT_EQ(fs::last_write_time(venv / "pyvenv.cfg"), created);
    EXPECT_EQ(run_async(again->install_python_deps({"tovalin-probe"})), (std::pair<bool, std::string>{true, ""}));
    auto pip = run_async(again->execute_shell("pip --version"));
    ASSERT_TRUE(pip.success) << pip.error.value_or("");
    EXPECT_NE(pip.result->find(venv.string()), std::string::npos);

    auto missing = run_async(again->install_python_deps({"not-in-the-wheelhouse"}));
    EXPECT_FALSE(missing.first);
    EXPECT_NE(missing.second.find("not-in-the-wheelhouse"), std::string::npos) << missing.second;
}

}  // namespace
}  // namespace tovalin::skill

// The update manager against the fake update service on 127.0.0.1: records and listeners, the check,
// the start-up cycle, and the verified, resumable download. Time is injected: no test waits out a
// delay.

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <stdexcept>

#include <QCoreApplication>
#include <QObject>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "gui/modules/auto_update_manager.h"
#include "middleware/config/config_manager.h"
#include "support/fake_update_service.h"
#include "support/log_capture.h"
#include "support/temp_home.h"
#include "utils/digest.h"
#include "utils/resources.h"
#include "utils/text.h"
#include "version.h"

namespace tovalin::gui {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using test::FakeUpdateService;
using test::ScriptedReply;

// Tests one update manager at a time against the fake service, with its coroutines driven on an
// io_context owned by the fixture. A test seeds files under the temporary home, sets the platform
// and limits, and calls make(), which writes the system configuration, injects clock, sleep and
// launcher, and registers a listener that fills the fixture's vectors. It then passes a coroutine
// to run(), which returns when the loop has no work left. Results are read from the returned
// value, the recorded notifications, the requests the service saw and the files on disk. A second
// make() destroys the manager that earlier references point to.
constexpr double kNow = 1'765'000'000.0;

// A tar.gz package of about `size` bytes (random payload, so it does not compress), made with Python.
std::string make_package(const fs::path& folder, std::size_t payload) {
    // Python opens the output for writing but does not create folders, so the folder has to exist
    // first. The call does nothing when an earlier package was already made here.
    fs::create_directories(folder);
    const auto script = folder / "pkg.py";
    // A tar header does not take its length from the data: info.size must be set before addfile,
    // which copies exactly that many bytes. With the size left at 0 the entry would be empty.
    test::write_file(script, R"(
import sys, tarfile, io, os
out, n = sys.argv[1], int(sys.argv[2])
with tarfile.open(out, "w:gz") as t:
    data = os.urandom(n)
    info = tarfile.TarInfo("tovalin-r/bin/tovalin-r"); info.size = n; info.mode = 0o755
    t.addfile(info, io.BytesIO(data))
)");
    // The payload size is part of the name, so 2000 gives pkg_2000.tar.gz and packages of
    // different sizes can share a folder. A second call with the same size overwrites the file,
    // but the caller already holds the earlier bytes as a string.
    const auto out = folder / ("pkg_" + std::to_string(payload) + ".tar.gz");
    // The single quotes let the shell pass paths with spaces as one argument. The paths themselves
    // must not contain a single quote.
    const std::string cmd = "/usr/bin/python3 '" + script.string() + "' '" + out.string() + "' " + std::to_string(payload);
    // A non-zero result covers both a shell that could not start python3 and a script that failed.
    // Throwing makes the test fail here, instead of later on an empty or missing package.
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("cannot make package");
    // The payload is random, so two calls with the same size give different bytes. A checksum or
    // signature must be taken from the string that is served, not from another call.
    return test::read_file(out);
}

// A package whose program tells `version` and passes its start check, as the installation asks it to.
std::string make_program_package(const fs::path& folder, const std::string& version) {
    fs::create_directories(folder);
    const auto script = folder / "program_pkg.py";
    // The program is a shell script that prints "Tovalin-R 3.0.0" (for version 3.0.0) when its
    // whole argument list is --version, and exits with 0 whatever the arguments are. The final
    // exit 0 is needed because a failed test in the line before would otherwise become the
    // script's exit status.
    test::write_file(script, R"(
import sys, tarfile, io
out, version = sys.argv[1], sys.argv[2]
data = ("#!/bin/sh\n[ \"$*\" = --version ] && echo 'Tovalin-R %s'\nexit 0\n" % version).encode()
with tarfile.open(out, "w:gz") as t:
    info = tarfile.TarInfo("tovalin-r/bin/tovalin-r"); info.size = len(data); info.mode = 0o755
    t.addfile(info, io.BytesIO(data))
)");
    const auto out = folder / ("program_" + version + ".tar.gz");
    const std::string cmd = "/usr/bin/python3 '" + script.string() + "' '" + out.string() + "' '" + version + "'";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("cannot make package");
    return test::read_file(out);
}

// Holds what the tests share: the loop, the fake service, the injected settings and a vector for
// each kind of notification. The vectors outlive a single make(), so a test that loops over cases
// clears those it counts.
class UpdateManager : public test::TempHome {
public:
    void SetUp() override {
        // Cache timestamps are written as local time by local_isoformat, so a fixed zone makes
        // them the same on every machine. Setting TZ is not enough by itself: tzset makes the C
        // library read it.
        set_env("TZ", "UTC");
        tzset();
        // The default is a Linux installation. make() copies platform_ into the options, so a test
        // that wants macOS changes these fields first; a change afterwards does not reach the
        // existing manager.
        platform_.system = "linux";
        platform_.machine = "x86_64";
        platform_.executable = home() / "opt" / "tovalin-r";
        platform_.pid = 4242;
        std::filesystem::create_directories(platform_.executable.parent_path());
    }
    // The manager holds a plain pointer to the configuration, so it goes first, and both go before
    // the base class tears down the home they work in.
    void TearDown() override {
        manager_.reset();
        config_.reset();
        test::TempHome::TearDown();
        // The base teardown comes first so that the C library then reads whatever TZ is left in
        // the environment, and a later test does not inherit this fixture's zone by way of the
        // library.
        tzset();
    }

    // Writes the packaged system layer with these `ota` and `update` settings and makes the manager.
    AutoUpdateManager& make(ordered_json ota = {}, ordered_json update = {{"allow_loopback_http", true}}) {
        // The old manager must be gone before config_ is replaced further down, since it points
        // into that object. From here on, references returned by an earlier make() are dangling.
        manager_.reset();
        // Starting from the shipped configuration keeps the shipped value of each key a test does
        // not name, such as the check interval of 24 hours that one test reads back.
        auto system = utils::json_parse(test::read_file(utils::resources_dir() / "config" / "system_config.json"));
        (*system)["ota"]["url"] = service_.check_url();
        // The ota entries are merged one by one after the service address is set, so a test can
        // replace even the address, for instance {"url", null} for an unconfigured service. The
        // update section is not merged but replaced whole: a test that passes its own must repeat
        // allow_loopback_http if it needs it.
        for (auto& [k, v] : ota.items()) (*system)["ota"][k] = v;
        (*system)["update"] = update;
        const auto system_file = home() / "packaged" / "system_config.json";
        test::write_file(system_file, utils::json_file_text(*system));
        // Only the system layer is swapped for the test's file; the other resources stay the
        // packaged ones.
        auto resources = config::ConfigResources::packaged();
        resources.system_config = system_file;
        config_ = std::make_unique<config::ConfigManager>(home() / "user" / "config.json", resources);
        AutoUpdateManager::Options options;
        options.platform = platform_;
        // Reading the clock moves it forward by step_. With the default 0 time stands still; with
        // 1.0 any two readings are at least a second apart. The lambda reads step_ through the
        // fixture, so a test may set it after make().
        options.clock = [this] {
            now_ += step_;
            return now_;
        };
        // No real time passes. The delay is recorded before the hook runs, so on_sleep_ sees
        // sleeps_.size() == 1 during the first sleep. The post then gives way once, which lets
        // handlers queued on the loop, such as a second download, run before the sleeper goes on.
        options.sleep = [this](std::chrono::milliseconds delay) -> asio::awaitable<void> {
            sleeps_.push_back(delay);
            if (on_sleep_) on_sleep_();
            co_await asio::post(io_, asio::use_awaitable);
        };
        options.home = home();
        options.config = config_.get();
        // A launch is recorded, not carried out: an installation test can count what would have
        // been started without any process being run.
        options.launcher = [this](const LaunchRequest& r) { launched_.push_back(r); };
        // Copied like the platform, so a test assigns limits_ before it calls make().
        options.download_limits = limits_;
        // The manager is tied to the fixture's loop, so its coroutines advance while run() is
        // running that loop and stand still between calls.
        manager_ = std::make_unique<AutoUpdateManager>(io_.get_executor(), options);
        // This listener is registered before any a test adds, and listeners are called in order,
        // so the vectors already hold a notification when a test's own listener receives it.
        manager_->add_listener({
            .on_status_change = [this](UpdateStatus s) { statuses_.push_back(s); },
            .on_progress = [this](const DownloadProgress& p) { progress_.push_back(p); },
            .on_download_complete = [this](const UpdateInfo& i) { completed_.push_back(i.version); },
            .on_error = [this](const std::string& e) { errors_.push_back(e); },
        });
        return *manager_;
    }

    // Runs one coroutine to its end and returns its result. An exception leaving the coroutine is
    // kept in the future and thrown again by get(), so it fails the test instead of being lost.
    template <typename T>
    T run(asio::awaitable<T> work) {
        auto future = asio::co_spawn(io_, std::move(work), asio::use_future);
        // A loop that ran out of work stays stopped, and run() would then return at once. Without
        // restart() the second call in a test would leave the coroutine unstarted and block
        // forever in future.get().
        io_.restart();
        // Returns when nothing is left to do, not when this one coroutine ends. Work that a
        // listener or the sleep hook started on the loop is therefore finished too, and its
        // results can be checked right after.
        io_.run();
        return future.get();
    }

    // Mirrors the name the manager gives a package: version 1.0.0 becomes
    // tovalin_r/updates/update_1.0.0.tar.gz. Tests seed partial files under this name, so it has
    // to follow any change in the manager's naming.
    fs::path package_file(const std::string& version, const std::string& ending = ".tar.gz") const {
        return home() / "tovalin_r" / "updates" / ("update_" + version + ending);
    }

    // An offer of the package served as `name`, with its SHA-256.
    json offer_for(const std::string& version, const std::string& name, const std::string& bytes, json extra = json::object()) {
        service_.set_package(name, bytes);
        // The true digest and size come first and extra is merged over them, so a case can falsify
        // a field: {"size", 0} gives an offer that does not tell its size.
        json merged = {{"checksum", utils::sha256_hex(bytes)}, {"size", bytes.size()}};
        for (auto& [k, v] : extra.items()) merged[k] = v;
        return FakeUpdateService::offer(version, service_.package_url(name), merged);
    }

    std::size_t count(UpdateStatus s) const { return std::count(statuses_.begin(), statuses_.end(), s); }

    // Members are destroyed in reverse order, so declaring the loop first makes it outlive the
    // objects that use it.
    asio::io_context io_;
    FakeUpdateService service_;
    AutoUpdateManager::Platform platform_;
    std::unique_ptr<config::ConfigManager> config_;
    // The vectors its listener writes to are declared later and would be destroyed earlier;
    // TearDown resets the manager before that can matter.
    std::unique_ptr<AutoUpdateManager> manager_;
    // Not reset by make(), so several managers in one test share one running clock. Tests that
    // write cache timestamps count back from kNow, which is right while step_ is 0.
    double now_ = kNow;
    double step_ = 0.0;
    std::vector<std::chrono::milliseconds> sleeps_;
    std::function<void()> on_sleep_;
    std::vector<UpdateStatus> statuses_;
    std::vector<DownloadProgress> progress_;
    std::vector<std::string> completed_;
    std::vector<std::string> errors_;
    std::vector<LaunchRequest> launched_;
    AutoUpdateManager::DownloadLimits limits_{};
};

// ---- records and listeners ----------------------------------------------------------------------------

TEST_F(UpdateManager, ListenersAreCalledInOrderAndOneThatRaisesIsSkipped) {
    auto& m = make();
    test::LogCapture logs;
    std::vector<std::string> calls;
    // Records the call before throwing. That shows the listener was reached both times, and that a
    // throw neither stops the listeners after it nor gets this one removed.
    m.add_listener({.on_status_change = [&](UpdateStatus) {
        calls.push_back("first");
        throw std::runtime_error("listener broke");
    }});
    auto second = m.add_listener({.on_status_change = [&](UpdateStatus) { calls.push_back("second"); }});
    m._set_status(UpdateStatus::DOWNLOADING);
    m._set_status(UpdateStatus::DOWNLOADING);  // the same status notifies again
    // Two notifications to two listeners give four calls, in registration order within each
    // notification.
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "second", "first", "second"}));
    EXPECT_EQ(m.status(), UpdateStatus::DOWNLOADING);
    EXPECT_TRUE(logs.contains("[AutoUpdate] Callback error (on_status_change): listener broke", spdlog::level::err));
    EXPECT_TRUE(logs.contains("[AutoUpdate] Status: DOWNLOADING"));

    // add_listener returns the handle that remove_listener takes, and the group is recognised by
    // that handle.
    m.remove_listener(second);
    m.remove_listener(second);                                   // not registered any more: ignored
    m.remove_listener(std::make_shared<const CallbackGroup>());  // never registered: ignored
    m._set_status(UpdateStatus::IDLE);
    // One more status adds a fifth entry. Were the second listener still registered, it would be
    // called last and back() would be "second".
    EXPECT_EQ(calls.back(), "first");
}

TEST_F(UpdateManager, ListenersStillSeeTheAutoFlagDuringTheFinalNotification) {
    auto& m = make();
    std::vector<std::pair<UpdateStatus, bool>> seen;
    // The flag is read inside the callback, because its value during the notification is what
    // matters here; reading it after _set_status would miss the moment before it is cleared.
    m.add_listener({.on_status_change = [&](UpdateStatus s) { seen.emplace_back(s, m.is_auto_check()); }});
    for (auto s : {UpdateStatus::AVAILABLE, UpdateStatus::DOWNLOADED, UpdateStatus::AVAILABLE}) {
        // The flag is raised just before DOWNLOADED and otherwise left as it is. The three
        // notifications therefore see false, true and false, the last one because DOWNLOADED has
        // cleared it.
        m.set_auto_check(s == UpdateStatus::DOWNLOADED ? true : m.is_auto_check());
        m._set_status(s);
    }
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_TRUE(seen[1].second);     // DOWNLOADED is told with the flag still set
    EXPECT_FALSE(m.is_auto_check()); // and cleared right after
    m.set_auto_check(true);
    m._set_status(UpdateStatus::AVAILABLE);
    EXPECT_TRUE(m.is_auto_check());  // AVAILABLE leaves it
}

TEST_F(UpdateManager, QtListenersGetASnapshotOnTheirThreadAndGoneOnesAreSkipped) {
    int argc = 1;
    char name[] = "test";
    char* argv[] = {name, nullptr};
    // Queued calls are delivered through Qt's event processing, which needs an application object.
    // It is made before the listener objects and so outlives them.
    QCoreApplication app(argc, argv);
    auto& m = make();
    std::vector<std::pair<UpdateStatus, bool>> got;
    QObject listener;
    m.add_qt_listener(&listener, {.on_status_change = [&](const UpdateSnapshot& snap, UpdateStatus s) {
                          got.emplace_back(s, snap.is_auto_check);
                          EXPECT_EQ(snap.status, s);
                      }});
    auto gone = std::make_unique<QObject>();
    bool gone_called = false;
    // This object is destroyed after the notification is sent and before events are processed, so
    // its call is already waiting when its target disappears.
    m.add_qt_listener(gone.get(), {.on_status_change = [&](const UpdateSnapshot&, UpdateStatus) { gone_called = true; }});
    // DOWNLOADED clears the manager's flag right after notifying. By the time the queued call
    // runs, the live value is false again, so the true seen by the listener can only come from the
    // snapshot.
    m.set_auto_check(true);
    m._set_status(UpdateStatus::DOWNLOADED);
    EXPECT_TRUE(got.empty());  // queued, not called inside the manager
    gone.reset();
    QCoreApplication::processEvents();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first, UpdateStatus::DOWNLOADED);
    EXPECT_TRUE(got[0].second);  // the flag as it was when the notification was sent
    EXPECT_FALSE(gone_called);
}

TEST_F(UpdateManager, CacheFileIsLoadedCheckedAndCleared) {
    const auto updates = home() / "tovalin_r" / "updates";
    struct Case {
        const char* name;
        std::string text;
        bool loads;
    };
    const std::string inside = (updates / "update_1.0.tar.gz").string();
    // Version and download path are the two required keys, and the path must stay inside the
    // updates folder once its .. parts are resolved. The accepted cases name a package that does
    // not exist yet: loading judges where the path leads, not whether the file is there.
    const Case cases[] = {
        {"eight keys of an older file", R"({"version": "1.0", "download_path": ")" + inside +
                                            R"(", "checksum": null, "downloaded_size": 5, "total_size": 5, "timestamp": "2026-01-01T00:00:00", "installed": false, "force_update": true})",
         true},
        {"required keys only", R"({"version": "1.0", "download_path": ")" + inside + R"("})", true},
        {"no version", R"({"download_path": ")" + inside + R"("})", false},
        {"path outside the updates folder", R"({"version": "1.0", "download_path": "/etc/passwd"})", false},
        {"path leaving through ..", R"({"version": "1.0", "download_path": ")" + (updates / ".." / ".." / "x").string() + R"("})", false},
        {"not JSON", "{", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The record has to be on disk before make(), so that the new manager finds it.
        test::write_file(updates / "cache.json", c.text);
        test::LogCapture logs;
        auto& m = make();
        EXPECT_EQ(m.cache().has_value(), c.loads);
        if (!c.loads) {
            EXPECT_TRUE(logs.contains("[AutoUpdate] Failed to load cache:", spdlog::level::warn));
        }
    }
    // Now the package file exists as well, so that clear_cache has both the record and the package
    // to delete.
    test::write_file(updates / "update_1.0.tar.gz", "x");
    test::write_file(updates / "cache.json", cases[0].text);
    auto& m = make();
    ASSERT_TRUE(m.cache());
    EXPECT_TRUE(m.cache()->force_update);
    m.clear_cache();
    EXPECT_FALSE(m.cache());
    EXPECT_FALSE(fs::exists(updates / "cache.json"));
    EXPECT_FALSE(fs::exists(updates / "update_1.0.tar.gz"));
    EXPECT_TRUE(fs::is_directory(home() / "tovalin_r" / "temp" / "updates"));
}

TEST_F(UpdateManager, OtaValuesAreReadAfreshWithDefaults) {
    auto& m = make({{"auto_download", false}});
    // The second argument is a fallback for a missing key. The key is set to false here, so the
    // given default of true must not win.
    EXPECT_EQ(m.get_ota_config_value("auto_download", true), false);
    EXPECT_EQ(m.get_ota_config_value("check_interval_hours"), 24);
    EXPECT_EQ(m.get_ota_config_value("no_such_key", "dflt"), "dflt");
    // Broken after the manager was made, the user file still changes the answer: the layers are
    // read again at each call. The system layer's false is not used either, because a failed read
    // gives the caller's default.
    test::write_file(home() / "user" / "config.json", "{broken");
    EXPECT_EQ(m.get_ota_config_value("auto_download", "dflt"), "dflt");
    // The same 0.2.0 is written out in the cases, log texts and request targets below. If the
    // running version changes, those literals have to change with it.
    EXPECT_EQ(m._get_current_version(), "0.2.0");
}

// ---- the check --------------------------------------------------------------------------------------

TEST_F(UpdateManager, CheckAnswersTheServiceAsTheRulesSay) {
    const std::string package = make_package(home() / "fixtures", 2000);
    struct Case {
        const char* name;
        // Built per case, because an offer registers its package with the fixture's service and
        // carries that service's address.
        std::function<ScriptedReply(UpdateManager&)> reply;
        bool auto_download;
        const char* system;
        UpdateStatus final_status;
        const char* error;  // prefix of the one error notification, or nullptr for none
        bool offered;
        bool downloaded;
        const char* logged = nullptr;  // part of a warning the check must log
    };
    // Returns a function that makes the reply later. It keeps the version and the extra fields by
    // value but the package by reference, so package must outlive the table.
    auto offer = [&](const char* version, json extra = json::object()) {
        return [version, extra, &package](UpdateManager& t) {
            return FakeUpdateService::envelope(t.offer_for(version, "app.tar.gz", package, extra));
        };
    };
    // Versions are compared part by part as numbers: 0.10.0 is newer than 0.2.0 although it sorts
    // before it as text. Failures come in two kinds. A refusal inside a readable answer, such as
    // code 500 or an unsafe version, ends in ERROR without an error notification; an unusable
    // answer, such as HTTP 500 or no JSON, also notifies "Check failed: ".
    const Case cases[] = {
        {"no update", [](UpdateManager&) { return FakeUpdateService::envelope({{"update_available", false}}); }, true,
         "linux", UpdateStatus::IDLE, nullptr, false, false},
        {"equal version", offer("0.2.0"), true, "linux", UpdateStatus::IDLE, nullptr, false, false},
        {"older version", offer("0.1.9"), true, "linux", UpdateStatus::IDLE, nullptr, false, false},
        {"newer, downloaded", offer("0.10.0"), true, "linux", UpdateStatus::DOWNLOADED, nullptr, true, true},
        // What cannot be compared with the running version is what the installation refuses: not offered.
        {"a word", offer("latest"), true, "linux", UpdateStatus::IDLE, nullptr, false, false,
         "Not offering latest: version latest cannot be compared with the running 0.2.0"},
        {"letters", offer("abc"), true, "linux", UpdateStatus::IDLE, nullptr, false, false,
         "Not offering abc: version abc cannot be compared with the running 0.2.0"},
        {"a nightly name", offer("nightly-2026"), true, "linux", UpdateStatus::IDLE, nullptr, false, false,
         "Not offering nightly-2026: version nightly-2026 cannot be compared with the running 0.2.0"},
        {"a date", offer("2026-12-17"), true, "linux", UpdateStatus::IDLE, nullptr, false, false,
         "Not offering 2026-12-17: version 2026-12-17 cannot be compared with the running 0.2.0"},
        {"a hotfix suffix", offer("0.3.0_hotfix"), true, "linux", UpdateStatus::IDLE, nullptr, false, false,
         "Not offering 0.3.0_hotfix: version 0.3.0_hotfix cannot be compared with the running 0.2.0"},
        {"auto download off", offer("0.3.0"), false, "linux", UpdateStatus::AVAILABLE, nullptr, true, false},
        {"forced offer", offer("0.3.0", {{"force_update", true}}), false, "linux", UpdateStatus::DOWNLOADED, nullptr,
         true, true},
        {"code 500", [](UpdateManager&) { return FakeUpdateService::envelope({}, 500); }, true, "linux",
         UpdateStatus::ERROR, nullptr, false, false},
        {"empty version", offer(""), true, "linux", UpdateStatus::ERROR, nullptr, false, false},
        {"unsafe version", offer("../../evil"), true, "linux", UpdateStatus::ERROR, nullptr, false, false},
        {"no data", [](UpdateManager&) { return ScriptedReply::json({{"code", 200}}); }, true, "linux",
         UpdateStatus::ERROR, "Check failed: ", false, false},
        {"HTTP 500", [](UpdateManager&) { return ScriptedReply::text("boom", 500); }, true, "linux",
         UpdateStatus::ERROR, "Check failed: ", false, false},
        {"redirect", [](UpdateManager& t) {
             // The redirect leads back to the check address, a destination that is otherwise
             // allowed. The error therefore shows that the check takes no redirect at all, unlike
             // the download.
             ScriptedReply r;
             r.status = 302;
             r.headers = {{"Location", t.service_.check_url()}};
             return r;
         }, true, "linux", UpdateStatus::ERROR, "Check failed: ", false, false},
        {"not JSON", [](UpdateManager&) { return ScriptedReply::text("<html>"); }, true, "linux", UpdateStatus::ERROR,
         "Check failed: ", false, false},
        {"macOS translocated", offer("0.3.0"), true, "darwin", UpdateStatus::AVAILABLE, nullptr, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A package downloaded by an earlier case would count as cached in the next one, so the
        // manager's whole folder is removed.
        fs::remove_all(home() / "tovalin_r");
        statuses_.clear();
        errors_.clear();
        platform_.system = c.system;
        // The bundle lies below an AppTranslocation folder, as when macOS runs an app from a
        // temporary read-only copy. The offer is still reported, but it stays at AVAILABLE
        // although automatic download is on.
        if (std::string(c.system) == "darwin") {
            platform_.machine = "arm64";
            const auto bundle = home() / "private/var/folders/AppTranslocation/AB12/d/Tovalin-R.app";
            fs::create_directories(bundle / "Contents" / "MacOS");
            platform_.executable = bundle / "Contents" / "MacOS" / "tovalin-r";
        }
        auto& m = make({{"auto_download", c.auto_download}});
        service_.set_check_reply(c.reply(*this));
        // The service lives through the whole loop, so its list of requests keeps growing; a case
        // can only be judged by the difference.
        const auto before = service_.package_requests().size();
        test::LogCapture log;
        auto answer = run(m.manual_check_for_update());
        if (c.logged) {
            const auto lines = log.lines();
            EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const test::LogLine& l) {
                return l.level == spdlog::level::warn && l.text.find(c.logged) != std::string::npos;
            })) << c.logged;
        }
        EXPECT_EQ(answer.has_value(), c.offered);
        EXPECT_EQ(m.status(), c.final_status);
        // Even a check that ends in an error or finds nothing starts by announcing CHECKING.
        EXPECT_EQ(statuses_.front(), UpdateStatus::CHECKING);
        if (c.error) {
            ASSERT_EQ(errors_.size(), 1u);
            EXPECT_TRUE(errors_[0].starts_with(c.error)) << errors_[0];
        } else {
            EXPECT_TRUE(errors_.empty()) << (errors_.empty() ? "" : errors_.front());
        }
        EXPECT_EQ(service_.package_requests().size() > before, c.downloaded);
        EXPECT_EQ(m.cache().has_value(), c.downloaded);
        // The system name darwin is sent as mac, together with the machine. On Linux the arch
        // parameter is sent empty although the fixture sets x86_64.
        const auto request = service_.check_requests().back();
        if (std::string(c.system) == "darwin") {
            EXPECT_NE(request.target.find("platform=mac&arch=arm64"), std::string::npos) << request.target;
        } else {
            EXPECT_NE(request.target.find("?current_version=0.2.0&platform=linux&arch="), std::string::npos)
                << request.target;
            EXPECT_TRUE(request.target.ends_with("arch=")) << request.target;
        }
        // platform_ outlives the case, so the system and the executable are put back for the next
        // make(). The machine may stay arm64, since the Linux request does not send it.
        platform_.system = "linux";
        platform_.executable = home() / "opt" / "tovalin-r";
    }
}

TEST_F(UpdateManager, CheckWithoutAddressOrServiceReportsAsTheRulesSay) {
    // Without an address, a manual check passes through CHECKING to IDLE and reports no error.
    auto& m = make({{"url", nullptr}});
    EXPECT_FALSE(run(m.manual_check_for_update()));
    EXPECT_EQ(statuses_, (std::vector<UpdateStatus>{UpdateStatus::CHECKING, UpdateStatus::IDLE}));
    statuses_.clear();
    test::LogCapture logs;
    // The start-up cycle looks at the configuration before its delay. With no address it returns
    // without sleeping and without a status, so the two vectors stay empty.
    run(m.start_auto_check());
    EXPECT_TRUE(logs.contains("[AutoUpdate] OTA not configured"));
    EXPECT_TRUE(sleeps_.empty());
    EXPECT_TRUE(statuses_.empty());
    EXPECT_EQ(service_.server().request_count(), 0u);

    // No service listening: a transport failure.
    auto& m2 = make({{"url", "http://127.0.0.1:1/check"}});
    EXPECT_FALSE(run(m2.check_for_update()));
    EXPECT_EQ(m2.status(), UpdateStatus::ERROR);
    // errors_ has not been cleared since the start of the test, so a count of one also shows that
    // the two runs without an address reported nothing.
    ASSERT_EQ(errors_.size(), 1u);
    EXPECT_TRUE(errors_[0].starts_with("Network error: ")) << errors_[0];

    // Plain http to anything but loopback, or loopback without the system setting, is refused.
    errors_.clear();
    // The fake service's address is plain http on loopback, so switching the setting off is enough
    // to have it refused. The request count of 0 shows that the refusal comes before anything is
    // sent.
    auto& m3 = make({}, {{"allow_loopback_http", false}});
    EXPECT_FALSE(run(m3.check_for_update()));
    ASSERT_EQ(errors_.size(), 1u);
    EXPECT_NE(errors_[0].find("https required"), std::string::npos) << errors_[0];
    EXPECT_EQ(service_.server().request_count(), 0u);
}

TEST_F(UpdateManager, ARolledBackVersionIsPassedByOnlyByAutomaticChecks) {
    const std::string package = make_package(home() / "fixtures", 2000);
    // With automatic download off, a successful check stops at the offer, so the answers below
    // depend on the version rule alone.
    auto& m = make({{"auto_download", false}});
    EXPECT_TRUE(m.update_service_configured());
    // Written after the manager was made, so the file is consulted at the check. The trailing
    // newline must not count as part of the version.
    test::write_file(home() / "tovalin_r" / "updates" / "skipped_version", "0.3.0\n");
    service_.set_check_reply(FakeUpdateService::envelope(offer_for("0.3.0", "app.tar.gz", package)));
    m.set_auto_check(true);
    EXPECT_FALSE(run(m.check_for_update()));
    EXPECT_EQ(m.status(), UpdateStatus::IDLE);
    EXPECT_TRUE(errors_.empty());
    // The user may still ask for it, and a later version is offered as usual.
    EXPECT_TRUE(run(m.manual_check_for_update()));
    service_.set_check_reply(FakeUpdateService::envelope(offer_for("0.4.0", "app.tar.gz", package)));
    // The flag is set again because the manual check in between was not an automatic one, and the
    // skip rule applies to automatic checks.
    m.set_auto_check(true);
    EXPECT_TRUE(run(m.check_for_update()));

    auto& unconfigured = make({{"url", nullptr}});
    EXPECT_FALSE(unconfigured.update_service_configured());
}

// An automatic cycle's failure is marked as such for the listeners that tell the user.
TEST_F(UpdateManager, AnErrorRemembersWhetherTheCycleWasAutomatic) {
    auto& m = make();
    service_.set_check_reply(ScriptedReply::text("<html>not json</html>"));
    bool automatic_at_error = false;
    // The question is asked inside on_error, where a listener decides whether to tell the user.
    // The variable is overwritten by each failure, so the second check replaces the true of the
    // first.
    m.add_listener({.on_error = [&](const std::string&) { automatic_at_error = m.error_in_auto_check(); }});
    m.set_auto_check(true);
    run(m.check_for_update());
    EXPECT_TRUE(automatic_at_error);
    // The automatic flag is already cleared when the failed check returns. That is why the error
    // keeps its own record of the kind of cycle it came from.
    EXPECT_FALSE(m.is_auto_check());
    run(m.manual_check_for_update());
    EXPECT_FALSE(automatic_at_error);
}

// The archive test reads the whole package: it is made once for a file, and again only when the
// file's size, time or offered digest changes.
TEST_F(UpdateManager, TheCachedPackageIsVerifiedOnceForItsSizeTimeAndDigest) {
    const std::string package = make_package(home() / "fixtures", 5000);
    auto& m = make();
    auto info = offer_for("1.0.0", "app.tar.gz", package);
    // The size and the digest are those of the served bytes, so the download succeeds and leaves a
    // verified record to work on.
    UpdateInfo update{"1.0.0", "0.2.0", info["download_url"], "", false, "", static_cast<std::int64_t>(package.size()),
                      info["checksum"].get<std::string>()};
    ASSERT_TRUE(run(m.download_update(update)));
    const auto file = package_file("1.0.0");
    EXPECT_TRUE(m.has_cached_update());
    // Same size and time: the remembered answer, without reading the file again.
    const auto when = fs::last_write_time(file);
    test::write_file(file, std::string(package.size(), 'x'));
    fs::last_write_time(file, when);
    {
        test::LogCapture logs;
        EXPECT_TRUE(m.has_cached_update());
        // The missing log line is what tells a remembered answer from a new reading: the replaced
        // contents are no archive and would have failed the test.
        EXPECT_FALSE(logs.contains("Archive validation failed"));
    }
    // A new time: read again, found damaged, cleared.
    fs::last_write_time(file, when + std::chrono::seconds(5));
    test::LogCapture logs;
    EXPECT_FALSE(m.has_cached_update());
    EXPECT_TRUE(logs.contains("Archive validation failed"));
    EXPECT_FALSE(m.cache());
}

TEST_F(UpdateManager, StartupCycleWaitsThenUsesAFreshCachedDownload) {
    const std::string package = make_package(home() / "fixtures", 1000);
    test::write_file(package_file("0.3.0"), package);
    // A complete record, 1000 of 1000 bytes, one hour old, not installed, and with a forced
    // update. The file it names must exist and match the digest, or the cycle could not use it.
    UpdateCache cache{"0.3.0", package_file("0.3.0"), utils::sha256_hex(package), 1000, 1000,
                      local_isoformat(kNow - 3600), false, true};
    test::write_file(home() / "tovalin_r" / "updates" / "cache.json", cache_file_text(cache));
    auto& m = make();
    std::vector<bool> auto_flag_seen;
    m.add_listener({
        .on_status_change = [&](UpdateStatus s) {
            if (s == UpdateStatus::DOWNLOADED) auto_flag_seen.push_back(m.is_auto_check());
        },
        .on_download_complete = [&](const UpdateInfo& info) {
            // The cache record holds no address, so an update restored from it has an empty
            // download_url. Listeners must not take the address for granted.
            EXPECT_EQ(info.download_url, "");
            EXPECT_TRUE(info.force_update);
        },
    });
    run(m.start_auto_check());
    // One sleep of ten seconds, recorded and not waited for, comes before the cached package is
    // looked at.
    EXPECT_EQ(sleeps_, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(10)}));
    EXPECT_EQ(m.status(), UpdateStatus::DOWNLOADED);
    EXPECT_EQ(auto_flag_seen, std::vector<bool>{true});
    EXPECT_FALSE(m.is_auto_check());
    // A usable cached package ends the cycle by itself: not even the check request is sent.
    EXPECT_EQ(service_.server().request_count(), 0u);
    EXPECT_EQ(completed_, std::vector<std::string>{"0.3.0"});
}

TEST_F(UpdateManager, StartupCycleDropsAStaleOrInstalledCacheAndChecks) {
    const std::string package = make_package(home() / "fixtures", 1000);
    // The two reasons to drop a record are tried apart. The first is 25 hours old and not
    // installed, the second has the current time but is marked as installed.
    for (bool installed : {false, true}) {
        SCOPED_TRACE(installed);
        test::write_file(package_file("0.3.0"), package);
        UpdateCache cache{"0.3.0", package_file("0.3.0"), utils::sha256_hex(package), 1000, 1000,
                          local_isoformat(installed ? kNow : kNow - 25 * 3600), installed, false};
        test::write_file(home() / "tovalin_r" / "updates" / "cache.json", cache_file_text(cache));
        auto& m = make();
        const auto checks = service_.check_requests().size();
        run(m.start_auto_check());
        EXPECT_FALSE(fs::exists(package_file("0.3.0")));
        // Exactly one check more than before: the cycle goes on to ask the service after it has
        // thrown the old package away.
        EXPECT_EQ(service_.check_requests().size(), checks + 1);
        EXPECT_EQ(m.status(), UpdateStatus::IDLE);
    }
}

TEST_F(UpdateManager, StartupCycleIsSkippedWithinTheCheckInterval) {
    auto& m = make();
    // A manual check that completed before the start-up delay ended marks the check.
    run(m.manual_check_for_update());
    test::LogCapture logs;
    // The clock stands still here (step_ is 0), so no time at all has passed since the manual
    // check and the interval of 24 hours cannot be over.
    run(m.start_auto_check());
    EXPECT_TRUE(logs.contains("[AutoUpdate] Auto-check skipped: within check_interval_hours cooldown"));
    EXPECT_EQ(service_.check_requests().size(), 1u);
}

TEST_F(UpdateManager, StartupCycleResumesAPartialDownloadOfTheSameVersion) {
    const std::string package = make_package(home() / "fixtures", 3000);
    test::write_file(package_file("0.3.0"), package.substr(0, 300));
    // 300 bytes of a larger total and no checksum: this is what makes the record a partial
    // download. The digest to verify against comes from the new offer.
    UpdateCache cache{"0.3.0", package_file("0.3.0"), std::nullopt, 300, static_cast<std::int64_t>(package.size()),
                      local_isoformat(kNow), false, false};
    test::write_file(home() / "tovalin_r" / "updates" / "cache.json", cache_file_text(cache));
    auto& m = make();
    ASSERT_TRUE(m.has_partial_cache());
    service_.set_check_reply(FakeUpdateService::envelope(offer_for("0.3.0", "app.tar.gz", package)));
    run(m.start_auto_check());
    EXPECT_EQ(m.status(), UpdateStatus::DOWNLOADED);
    // This path asks the service with a shorter request, without the arch parameter, and goes on
    // without announcing CHECKING.
    const auto check = service_.check_requests().back();
    EXPECT_EQ(check.target.find("arch"), std::string::npos) << check.target;
    EXPECT_EQ(count(UpdateStatus::CHECKING), 0u);
    ASSERT_EQ(service_.package_requests().size(), 1u);
    // The range starts at the number of bytes already on disk: bytes 0 to 299 are kept and the
    // request asks for 300 onwards.
    EXPECT_EQ(service_.package_requests()[0].header("Range"), "bytes=300-");
    EXPECT_EQ(test::read_file(package_file("0.3.0")), package);
}

TEST_F(UpdateManager, StartupCycleRestartsAPartialDownloadOfAnotherVersion) {
    const std::string package = make_package(home() / "fixtures", 3000);
    test::write_file(package_file("0.3.0"), "partial bytes of an old version");
    // The record matches the file written above, whose text is 31 bytes long, as a partial
    // download of 5000 bytes.
    UpdateCache cache{"0.3.0", package_file("0.3.0"), std::nullopt, 31, 5000, local_isoformat(kNow), false, false};
    test::write_file(home() / "tovalin_r" / "updates" / "cache.json", cache_file_text(cache));
    auto& m = make();
    service_.set_check_reply(FakeUpdateService::envelope(offer_for("0.4.0", "app.tar.gz", package)));
    run(m.start_auto_check());
    EXPECT_FALSE(fs::exists(package_file("0.3.0")));
    EXPECT_EQ(m.status(), UpdateStatus::DOWNLOADED);
    // The new version is announced as an offer before it is fetched, and fetched from its first
    // byte: bytes of 0.3.0 must never be continued with bytes of 0.4.0.
    EXPECT_EQ(count(UpdateStatus::AVAILABLE), 1u);
    ASSERT_EQ(service_.package_requests().size(), 1u);
    EXPECT_FALSE(service_.package_requests()[0].header("Range"));
    EXPECT_EQ(m.cache()->version, "0.4.0");
}

// ---- the download ---------------------------------------------------------------------------------------

TEST_F(UpdateManager, ResumeAppendsA206AndRestartsOnA200) {
    const std::string package = make_package(home() / "fixtures", 600);
    // The prefix below is cut at 300 bytes, so the package must be longer for anything to be left
    // to resume.
    ASSERT_GT(package.size(), 300u);
    for (auto mode : {FakeUpdateService::RangeMode::honour, FakeUpdateService::RangeMode::ignore}) {
        const bool honour = mode == FakeUpdateService::RangeMode::honour;
        SCOPED_TRACE(honour);
        fs::remove_all(home() / "tovalin_r");
        // The partial prefix differs from the package when the server restarts, so a wrong append shows.
        test::write_file(package_file("1.0.0"), honour ? package.substr(0, 300) : std::string(300, 'z'));
        auto& m = make();
        service_.set_range_mode(mode);
        // The offer gives no size, so the manager has to learn the total from the server's answer.
        auto info = offer_for("1.0.0", "app.tar.gz", package, {{"size", 0}});
        UpdateInfo update{"1.0.0", "0.2.0", info["download_url"], "", false, "", 0, info["checksum"].get<std::string>()};
        EXPECT_TRUE(run(m.download_update(update)));
        EXPECT_EQ(service_.package_requests().back().header("Range"), "bytes=300-");
        EXPECT_EQ(service_.package_requests().back().header("User-Agent"), "Tovalin-R/0.2.0");
        // With a 206 the total is the 300 bytes on disk plus the part still sent; with a 200 it is
        // the whole body. Both must come to the package size.
        EXPECT_EQ(m.progress().total_size, static_cast<std::int64_t>(package.size()));
        EXPECT_EQ(test::read_file(package_file("1.0.0")), package);
        EXPECT_EQ(m.cache()->downloaded_size, static_cast<std::int64_t>(package.size()));
        // The record must hold the total learned during the transfer. Saving the offered 0 would
        // leave a later start with a wrong picture of the file.
        const auto saved = test::read_file(home() / "tovalin_r" / "updates" / "cache.json");
        EXPECT_NE(saved.find("\"total_size\": " + std::to_string(package.size())), std::string::npos) << saved;
    }
}

TEST_F(UpdateManager, ARefusedRangeStartsTheDownloadAgain) {
    // A whole file on disk whose size the offer did not give: the server answers the range with 416.
    const std::string package = make_package(home() / "fixtures", 600);
    // The extra ten bytes put the start of the range beyond the end of the served package, which
    // is what makes the server refuse it.
    test::write_file(package_file("1.0.0"), package + "stale tail");
    auto& m = make();
    service_.set_package("app.tar.gz", package);
    UpdateInfo update{"1.0.0", "0.2.0", service_.package_url("app.tar.gz"), "", false, "", 0, utils::sha256_hex(package)};
    EXPECT_TRUE(run(m.download_update(update)));
    const auto requests = service_.package_requests();
    // The first request carries the range and is refused; the second goes out without one and
    // replaces the file from the beginning. The caller sees one successful download.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(requests[0].header("Range"));
    EXPECT_FALSE(requests[1].header("Range"));
    EXPECT_EQ(test::read_file(package_file("1.0.0")), package);
}

TEST_F(UpdateManager, ACutTransferLeavesNoFileAndTheNextDownloadStartsAfresh) {
    const std::string package = make_package(home() / "fixtures", 100'000);
    auto& m = make();
    auto info = offer_for("1.0.0", "app.tar.gz", package);
    UpdateInfo update{"1.0.0", "0.2.0", info["download_url"], "", false, "", static_cast<std::int64_t>(package.size()),
                      info["checksum"].get<std::string>()};
    // The connection breaks after 40,000 bytes of a package of more than 100,000, and only for the
    // next request, so the second download below is served in full.
    service_.cut_next_package_at(40'000);
    EXPECT_FALSE(run(m.download_update(update)));
    EXPECT_EQ(m.status(), UpdateStatus::ERROR);
    ASSERT_EQ(errors_.size(), 1u);
    EXPECT_TRUE(errors_[0].starts_with("Download failed: ")) << errors_[0];
    // Nothing unverified stays behind after a failure.
    EXPECT_FALSE(fs::exists(package_file("1.0.0")));
    EXPECT_FALSE(fs::exists(home() / "tovalin_r" / "updates" / "cache.json"));  // written only on finish

    EXPECT_TRUE(run(m.download_update(update)));
    // The failed attempt removed its file, so there is nothing to resume and no Range header is
    // sent.
    EXPECT_FALSE(service_.package_requests().back().header("Range"));
    EXPECT_EQ(test::read_file(package_file("1.0.0")), package);
    EXPECT_EQ(m.status(), UpdateStatus::DOWNLOADED);
}

// A server that sends more than it offered, or never ends, over real https with a certificate of its
// own: the transfer stops at the limit and nothing of it stays on disk.
TEST_F(UpdateManager, HostileBodiesStopAtTheLimitAndLeaveNoFile) {
    test::HostilePackageServer server(home() / "hostile");
    if (!server.running()) GTEST_SKIP() << "python3 or openssl is not installed";
    // OpenSSL takes its default certificate authorities from this file, so the connection to the
    // test server passes the ordinary certificate check instead of having it switched off.
    set_env("SSL_CERT_FILE", server.ca_file().string());
    struct Case {
        const char* name;
        std::string path;
        std::int64_t offered;
        const char* error;
    };
    // The offered size is the limit when there is one: a body may not pass it, and a larger
    // announced length is refused. 10737418240 bytes are 10 GiB; without an offered size they are
    // measured against the general limit of 4294967296 bytes, which is 4 GiB.
    const Case cases[] = {
        {"endless body", "/endless", 100'000, "larger than 100000 bytes"},
        {"body longer than offered", "/body/300000", 100'000, "larger than 100000 bytes"},
        {"length larger than offered", "/length/10737418240", 100'000, "the server announces 10737418240 bytes"},
        {"length beyond the cap without an offered size", "/length/10737418240", 0, "more than the limit of 4294967296"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        errors_.clear();
        // The update section is left empty here. The server speaks https, so the permission for
        // plain http on loopback is not needed.
        auto& m = make({}, {});
        // Sixty-four letters a have the form of a SHA-256 digest but match nothing that is served.
        // The transfer has to fail for its size before the digest is compared.
        UpdateInfo update{"4.0.0", "0.2.0", server.url(c.path), "", false, "", c.offered, std::string(64, 'a')};
        EXPECT_FALSE(run(m.download_update(update)));
        EXPECT_EQ(m.status(), UpdateStatus::ERROR);
        ASSERT_EQ(errors_.size(), 1u);
        EXPECT_NE(errors_[0].find(c.error), std::string::npos) << errors_[0];
        // Bytes beyond the offered size are not counted as progress. With an offered size of 0 the
        // limit here is 0: the announced length alone ends that download.
        EXPECT_LE(m.progress().downloaded, std::max<std::int64_t>(c.offered, 0));
        EXPECT_FALSE(fs::exists(package_file("4.0.0")));
    }
}

// A server that drips below the floor, sends a burst now and then that averages below it, or sends
// above it for longer than the offered size allows: the download gives up with the reason, and
// progress counts every byte that arrived meanwhile. Bursts that keep every window above the floor
// are fetched to the end. (The floor's window is scaled down from a minute: 30 KiB every 58 s against
// 60 KiB in any 60 s is, here, 1 KiB every 1.9 s against 2 KiB in any 2 s.)
TEST_F(UpdateManager, ADripABurstingServerOrATransferPastItsOverallLimitGivesUpWithItsReason) {
    test::HostilePackageServer server(home() / "hostile");
    if (!server.running()) GTEST_SKIP() << "python3 or openssl is not installed";
    set_env("SSL_CERT_FILE", server.ca_file().string());
    step_ = 1.0;  // every arrival is a progress notification
    using std::chrono::milliseconds;
    using std::chrono::seconds;
    struct Case {
        const char* name;
        std::string path;
        AutoUpdateManager::DownloadLimits limits;
        const char* reason;  // part of the one error notification
        std::int64_t size = 100'000;
    };
    // The floor over a window is the rate times the window's length: 1024 bytes a second gives
    // 1024 bytes for a window of one second and 2048 for one of two, as the messages say. The
    // paths give total bytes, bytes per burst and milliseconds between bursts. In the third case
    // 100,000 bytes at 2048 per 100 ms would need almost five seconds, but one is allowed.
    const Case cases[] = {
        // One byte every 100 ms: far below 1 KiB/s over a window of a second.
        {"drip", "/drip/100000/1/100", {1024, seconds(1), seconds(600), 16 * 1024},
         "Operation too slow: fewer than 1024 bytes received within 1.0 s"},
        // Each burst alone is far above the floor for a moment; any 2 s that hold one burst hold 1 KiB.
        {"bursts", "/drip/100000/1024/1900", {1024, milliseconds(2000), seconds(600), 16 * 1024},
         "Operation too slow: fewer than 2048 bytes received within 2.0 s"},
        // 2 KiB every 100 ms is above the floor, but the whole transfer may take only a second.
        {"past the overall limit", "/drip/100000/2048/100", {1024, seconds(60), seconds(1), std::size_t{1} << 30},
         "Operation timed out after"},
        // 4 KiB every second keeps every window of 2 s above 2 KiB: the body arrives whole (and is
        // then refused only for its checksum).
        {"bursts above the floor", "/drip/12288/4096/1000", {1024, milliseconds(2000), seconds(600), 16 * 1024},
         "Verification failed", 12288},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        errors_.clear();
        // The last progress report is compared below, so reports from the case before must not
        // remain.
        progress_.clear();
        limits_ = c.limits;
        auto& m = make({}, {});
        UpdateInfo update{"4.0.0", "0.2.0", server.url(c.path), "", false, "", c.size, std::string(64, 'a')};
        EXPECT_FALSE(run(m.download_update(update)));
        EXPECT_EQ(m.status(), UpdateStatus::ERROR);
        ASSERT_EQ(errors_.size(), 1u);
        EXPECT_NE(errors_[0].find(c.reason), std::string::npos) << errors_[0];
        ASSERT_FALSE(progress_.empty());
        // Bytes that arrived before the manager gave up have been reported, so a listener does not
        // see a download fail without any progress.
        EXPECT_GT(progress_.back().downloaded, 0);
        if (std::string_view(c.reason) == "Verification failed") {
            // The last case gets past the limits: 12288 bytes arrive as three bursts of 4096, and
            // the failure is the checksum.
            EXPECT_EQ(progress_.back().downloaded, c.size);
        } else {
            EXPECT_TRUE(errors_[0].starts_with("Download failed: ")) << errors_[0];
            EXPECT_LT(progress_.back().downloaded, c.size);
        }
        EXPECT_FALSE(fs::exists(package_file("4.0.0")));
    }
}

TEST_F(UpdateManager, AnAlreadyCompleteFileIsVerifiedWithoutARequest) {
    const std::string package = make_package(home() / "fixtures", 1000);
    // A matching digest makes the file on disk a finished download; a wrong one has it deleted. In
    // neither case does the manager turn to the service, not even to fetch a damaged file again.
    for (bool good : {true, false}) {
        SCOPED_TRACE(good);
        errors_.clear();
        test::write_file(package_file("1.0.0"), package);
        auto& m = make();
        const auto before = service_.server().request_count();
        UpdateInfo update{"1.0.0", "0.2.0", service_.package_url("app.tar.gz"), "", false, "",
                          static_cast<std::int64_t>(package.size()),
                          good ? utils::sha256_hex(package) : std::string(64, 'a')};
        EXPECT_EQ(run(m.download_update(update)), good);
        EXPECT_EQ(service_.server().request_count(), before);
        EXPECT_EQ(fs::exists(package_file("1.0.0")), good);
        if (!good) {
            EXPECT_EQ(errors_, std::vector<std::string>{"Verification failed"});
        }
        // A missing checksum fails too: nothing unverified is recorded as downloaded.
        if (good) {
            // Clearing removes the record and the file of the successful run. The file is then
            // written back alone, so that the missing checksum is the only difference from that
            // run.
            m.clear_cache();
            test::write_file(package_file("1.0.0"), package);
            update.checksum.reset();
            EXPECT_FALSE(run(m.download_update(update)));
            EXPECT_FALSE(fs::exists(package_file("1.0.0")));
        }
    }
}

TEST_F(UpdateManager, CancelMidTransferIsToldTwiceAndKeepsThePartialFile) {
    const std::string package = make_package(home() / "fixtures", 200'000);
    auto& m = make();
    step_ = 1.0;  // every piece is a progress notification
    auto info = offer_for("1.0.0", "app.tar.gz", package);
    UpdateInfo update{"1.0.0", "0.2.0", info["download_url"], "", false, "", static_cast<std::int64_t>(package.size()),
                      info["checksum"].get<std::string>()};
    // The server sends 50,000 bytes and then nothing, with the connection left open. The transfer
    // would wait for more, so the cancel is what ends it.
    ScriptedReply stalled;
    stalled.chunks = {package.substr(0, 50'000)};
    stalled.end = ScriptedReply::End::stall;
    service_.server().enqueue("/packages/app.tar.gz", stalled);
    bool cancel_posted = false;
    m.add_listener({.on_progress = [&](const DownloadProgress&) {
        if (cancel_posted) return;
        // Set before posting, because more progress reports may arrive before the posted cancel
        // runs, and a second cancel would disturb the count of notifications.
        cancel_posted = true;
        // Runs once the transfer waits for the stalled server.
        asio::post(io_, [&] { m.cancel_download(); });
    }});
    EXPECT_FALSE(run(m.download_update(update)));
    EXPECT_EQ(count(UpdateStatus::CANCELLED), 2u);
    EXPECT_EQ(m.status(), UpdateStatus::CANCELLED);
    EXPECT_TRUE(errors_.empty());
    // How much had reached the file when the cancel came depends on the pieces in which the bytes
    // arrived, so the size is read from the disk and used below as the expected start of the
    // range.
    const auto kept = fs::file_size(package_file("1.0.0"));
    EXPECT_GT(kept, 0u);
    // Cancelling must also close the connection. Otherwise the stalled server would keep it open
    // for as long as it likes.
    EXPECT_TRUE(service_.server().wait_for_client_closes(1));

    EXPECT_TRUE(run(m.download_update(update)));
    EXPECT_EQ(service_.package_requests().back().header("Range"), "bytes=" + std::to_string(kept) + "-");
    EXPECT_EQ(test::read_file(package_file("1.0.0")), package);
}

TEST_F(UpdateManager, PauseHoldsTheTransferUntilResumed) {
    // Several times the download's receive buffer, so that the pause asked for at the first arrival
    // finds the rest still to come, however the loopback hands the bytes over.
    const std::string package = make_package(home() / "fixtures", 4'000'000);
    auto& m = make();
    step_ = 1.0;
    auto info = offer_for("1.0.0", "app.tar.gz", package);
    UpdateInfo update{"1.0.0", "0.2.0", info["download_url"], "", false, "", 0, info["checksum"].get<std::string>()};
    bool paused = false;
    // Pausing from inside the progress listener means the call arrives in the middle of the
    // transfer, on the loop that runs it.
    m.add_listener({.on_progress = [&](const DownloadProgress&) {
        if (!paused) {
            paused = true;
            m.pause_download();
        }
    }});
    bool second_answer = false;
    // A paused transfer sleeps 500 ms at a time and looks again after each sleep. The hook uses
    // these rounds as steps: the second download is asked for in the first and the transfer is
    // resumed in the third, which gives exactly three sleeps.
    on_sleep_ = [&] {
        // A download asked for while paused does not start a second transfer.
        if (sleeps_.size() == 1) {
            // The completion handler writes to a local variable. That works because run() returns
            // only after the loop is empty, and so after this second download has given its
            // answer.
            asio::co_spawn(io_, m.download_update(update), [&](std::exception_ptr, bool ok) { second_answer = ok; });
        }
        if (sleeps_.size() == 3) m.resume_download();
    };
    EXPECT_TRUE(run(m.download_update(update)));
    // The second caller is told of success, yet the service has seen a single request: asking
    // during a pause joins in with the transfer under way.
    EXPECT_TRUE(second_answer);
    EXPECT_EQ(service_.package_requests().size(), 1u);
    EXPECT_EQ(sleeps_.size(), 3u);
    EXPECT_EQ(sleeps_[0], std::chrono::milliseconds(500));
    EXPECT_EQ(count(UpdateStatus::PAUSED), 2u);  // by pause_download, then once by the transfer
    EXPECT_EQ(m.status(), UpdateStatus::DOWNLOADED);
    EXPECT_EQ(test::read_file(package_file("1.0.0")), package);
}

TEST_F(UpdateManager, ProgressIsToldAtMostEveryHalfSecond) {
    // Bytes are counted as they arrive, and the loopback hands them over in pieces of any size: the
    // clock (0.125 s per reading, one reading per piece) decides when a piece is reported, never more
    // often than every half second, and each report counts exactly what arrived since the one before.
    const std::string package(3 * (1u << 20) + 100, 'p');
    auto& m = make();
    // An eighth of a second is exact in binary, so the sums have no rounding error and four
    // readings make exactly 0.5. With a step such as 0.1 the comparison below could fail by a
    // hair.
    step_ = 0.125;
    // The contents are plain letters, not an archive. Served as .bin they are accepted on the
    // checksum alone, while such contents under .tar.gz are refused as corrupted in the bad
    // package test.
    service_.set_package("app.bin", package);
    UpdateInfo update{"1.0.0", "0.2.0", service_.package_url("app.bin"), "", false, "", 0, utils::sha256_hex(package)};
    EXPECT_TRUE(run(m.download_update(update)));
    // At least four pieces of a megabyte at most: at least one report.
    ASSERT_FALSE(progress_.empty());
    std::int64_t downloaded = 0;
    double at = 0.0;
    for (std::size_t i = 0; i < progress_.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& p = progress_[i];
        EXPECT_GT(p.downloaded, downloaded);
        EXPECT_LE(p.downloaded, static_cast<std::int64_t>(package.size()));
        EXPECT_EQ(p.total_size, static_cast<std::int64_t>(package.size()));
        // The first report has no predecessor to be compared with, so spacing and speed are
        // checked from the second one on.
        if (i > 0) {
            EXPECT_GE(p.last_update_time - at, 0.5);
            // Speed is the bytes since the previous report divided by the time since then, not an
            // average from the start: 1,000,000 bytes over 0.5 s is 2,000,000 bytes a second.
            EXPECT_DOUBLE_EQ(p.speed, static_cast<double>(p.downloaded - downloaded) / (p.last_update_time - at));
        }
        downloaded = p.downloaded;
        at = p.last_update_time;
    }
}

TEST_F(UpdateManager, RedirectsAreFollowedOnlyToAllowedAddresses) {
    const std::string package = make_package(home() / "fixtures", 1000);
    auto& m = make();
    auto info = offer_for("1.0.0", "app.tar.gz", package);
    service_.redirect("/r/one", service_.package_url("app.tar.gz"));
    // Two hops, the first with a 307: /r/two leads to /r/one, which leads to the package.
    service_.redirect("/r/two", "/r/one", 307);
    UpdateInfo update{"1.0.0", "0.2.0", service_.server().url("/r/two"), "", false, "", 0, utils::sha256_hex(package)};
    EXPECT_TRUE(run(m.download_update(update)));
    EXPECT_EQ(test::read_file(package_file("1.0.0")), package);

    m.clear_cache();
    // The first address is allowed and its target is plain http on a host that is not loopback.
    // The rule must therefore be applied to each hop, not just to the address in the offer.
    service_.redirect("/r/out", "http://updates.example/app.tar.gz");
    update.version = "1.0.1";
    update.download_url = service_.server().url("/r/out");
    EXPECT_FALSE(run(m.download_update(update)));
    ASSERT_FALSE(errors_.empty());
    EXPECT_NE(errors_.back().find("https required"), std::string::npos) << errors_.back();
}

TEST_F(UpdateManager, BadPackagesAreDeletedAndReported) {
    const std::string package = make_package(home() / "fixtures", 1000);
    struct Case {
        const char* name;
        std::string served;
        std::string checksum;
        std::string url_name;
        const char* error;
        bool file_kept;
    };
    // The cases fail at different stages. A digest that does not match is found before the archive
    // is looked at; garbage with its own correct digest gets as far as the archive test; an ending
    // outside the accepted ones and a 404 fail as downloads.
    const Case cases[] = {
        {"wrong checksum", package, std::string(64, '0'), "a.tar.gz", "Verification failed", false},
        {"not an archive", "garbage", utils::sha256_hex("garbage"), "b.tar.gz", "Downloaded file is corrupted, please retry",
         false},
        {"refused ending", package, utils::sha256_hex(package), "c.tar.x;y", "Download failed: ", false},
        {"HTTP 404", "", utils::sha256_hex(package), "missing.zip", "Download failed: ", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        errors_.clear();
        auto& m = make();
        // The 404 case registers nothing, so its name is unknown to the service.
        if (!c.served.empty()) service_.set_package(c.url_name, c.served);
        UpdateInfo update{"2.0.0", "0.2.0", service_.package_url(c.url_name), "", false, "", 0, c.checksum};
        EXPECT_FALSE(run(m.download_update(update)));
        EXPECT_EQ(m.status(), UpdateStatus::ERROR);
        ASSERT_EQ(errors_.size(), 1u);
        EXPECT_TRUE(errors_[0].starts_with(c.error)) << errors_[0];
        // The folder must be completely empty: neither the package nor a cache.json may remain
        // from a failed download.
        EXPECT_TRUE(fs::is_empty(home() / "tovalin_r" / "updates"));
    }
}

TEST_F(UpdateManager, APinnedKeyRequiresTheOfferedSignature) {
    const std::string package = make_package(home() / "fixtures", 1000);
    struct Case {
        const char* name;
        std::optional<std::string> signature;
        bool ok;
    };
    // The release pipeline signs the version and the system with the digest: a signature made for another
    // release of the same bytes vouches for nothing here.
    const Case cases[] = {{"signed", service_.sign(package, "3.0.0"), true},
                          {"unsigned", std::nullopt, false},
                          {"signature of another file", service_.sign("other", "3.0.0"), false},
                          {"signed as another version", service_.sign(package, "0.1.0"), false},
                          {"signed for another system", service_.sign(package, "3.0.0", "windows"), false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home() / "tovalin_r");
        errors_.clear();
        // Setting public_key is what makes a signature compulsory. The other download tests run
        // without a key and succeed with unsigned packages.
        auto& m = make({}, {{"allow_loopback_http", true}, {"public_key", service_.public_key_b64()}});
        service_.set_package("s.tar.gz", package);
        UpdateInfo update{"3.0.0", "0.2.0", service_.package_url("s.tar.gz"), "", false, "", 0,
                          utils::sha256_hex(package)};
        // The checksum is right in all cases, so a refusal can only come from the signature.
        update.signature = c.signature;
        EXPECT_EQ(run(m.download_update(update)), c.ok);
        EXPECT_EQ(fs::exists(package_file("3.0.0")), c.ok);
        if (c.ok) {
            // The signature is saved with the record because the installation verifies the package
            // again, and by then the offer it came with may be gone.
            EXPECT_NE(test::read_file(home() / "tovalin_r" / "updates" / "cache.json").find(*c.signature),
                      std::string::npos);
        } else {
            EXPECT_EQ(errors_, std::vector<std::string>{"Verification failed"});
        }
    }
}

// An old signed release offered as a new version: the download refuses it (the signature names its own
// version), and nothing reaches the installer.
TEST_F(UpdateManager, ASignedOldReleaseOfferedAsANewVersionIsRefused) {
    const std::string old_release = make_package(home() / "fixtures", 2000);
    auto& m = make({}, {{"allow_loopback_http", true}, {"public_key", service_.public_key_b64()}});
    service_.set_package("old.tar.gz", old_release);
    UpdateInfo offer{"9.9.9", "0.2.0", service_.package_url("old.tar.gz"), "", false, "", 0,
                     utils::sha256_hex(old_release)};
    // The signature is genuine and belongs to these very bytes, but it was made for 0.1.0. Checked
    // against the offered 9.9.9 it must fail.
    offer.signature = service_.sign(old_release, "0.1.0");
    EXPECT_FALSE(run(m.download_update(offer)));
    EXPECT_EQ(errors_, std::vector<std::string>{"Verification failed"});
    EXPECT_FALSE(m.cache());
    EXPECT_FALSE(fs::exists(package_file("9.9.9")));
    // With nothing in the cache the installation answers false and launches nothing.
    EXPECT_FALSE(run(m.install_update()));
    EXPECT_TRUE(launched_.empty());
}

// What the installer is handed is the release that was offered and signed, and newer than the running
// one. cache.json is the manager's own file, but a package kept there may meet a different offer or a
// hand-edited record: each mismatch is refused before anything is unpacked, and the cache cleared.
TEST_F(UpdateManager, TheInstallRefusesAPackageThatIsNotTheOfferedNewerRelease) {
    // Its program tells the version the offered release is signed as (the one case that installs).
    const std::string package = make_program_package(home() / "fixtures", "3.0.0");
    struct Case {
        const char* name;
        std::string cached_version;        // the version the download was recorded as
        std::string signed_version;        // the version the release pipeline signed
        std::optional<std::string> offer;  // the current offer, when there is one
        std::string error;                 // empty: installed
    };
    // Each refusal stems from a different check. 0.1.0 is correctly signed but older than the
    // running version; the running version is not newer than itself; 3.0.0 is newer and signed but
    // the offer says 4.0.0; 9.9.9 passes as newer until its signature turns out to be for 0.1.0.
    // Where no offer is given, the comparison with an offer does not apply.
    const Case cases[] = {
        {"the offered newer release", "3.0.0", "3.0.0", "3.0.0", ""},
        {"a downgrade dressed as an upgrade", "0.1.0", "0.1.0", std::nullopt,
         "Install failed: version 0.1.0 is not newer than the running " + std::string(tovalin::version)},
        {"the running version again", std::string(tovalin::version), std::string(tovalin::version), std::nullopt,
         "Install failed: version " + std::string(tovalin::version) + " is not newer than the running " +
             std::string(tovalin::version)},
        {"another version than the offer", "3.0.0", "3.0.0", "4.0.0",
         "Install failed: the package is version 3.0.0, the offer 4.0.0"},
        {"a record that claims another version than signed", "9.9.9", "0.1.0", std::nullopt,
         "Install failed: Verification failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home() / "tovalin_r");
        errors_.clear();
        launched_.clear();
        const auto file = package_file(c.cached_version);
        test::write_file(file, package);
        UpdateCache cache;
        cache.version = c.cached_version;
        cache.download_path = file;
        cache.checksum = utils::sha256_hex(package);
        // Signed for signed_version while the record says cached_version. The two differ only in
        // the last case, which has to fail at the signature.
        cache.signature = service_.sign(package, c.signed_version);
        cache.timestamp = "2026-12-14T00:00:00";
        // The record is written directly instead of by a download, because the download would
        // refuse some of these packages itself. It must be in place before make().
        test::write_file(home() / "tovalin_r" / "updates" / "cache.json", cache_file_text(cache));
        auto& m = make({}, {{"allow_loopback_http", true}, {"public_key", service_.public_key_b64()}});
        // The version is the part of this offer that matters: the package is already on disk, so
        // the address is not used to fetch anything.
        if (c.offer) m.set_current_update(UpdateInfo{*c.offer, "0.2.0", "https://127.0.0.1/p.tar.gz"});
        const bool installed = run(m.install_update());
        EXPECT_EQ(installed, c.error.empty());
        if (c.error.empty()) {
            EXPECT_EQ(launched_.size(), 1u);
            EXPECT_TRUE(errors_.empty());
        } else {
            EXPECT_TRUE(launched_.empty());
            EXPECT_EQ(errors_, std::vector<std::string>{c.error});
            // A refused package is removed together with its record, so the next attempt does not
            // meet the same mismatch again.
            EXPECT_FALSE(m.cache());
            EXPECT_FALSE(fs::exists(file));
        }
    }
}

// A cancelled or killed download leaves its partial file for a resume; once the service offers
// another version, or none, the next check removes it (and keeps the offered version's own).
TEST_F(UpdateManager, PartialFilesOfVersionsNoLongerOfferedGoAtTheNextCheck) {
    const auto updates = home() / "tovalin_r" / "updates";
    test::write_file(package_file("1.0.0"), "old partial");
    test::write_file(package_file("1.5.0"), "offered partial");
    test::write_file(updates / "unrelated.txt", "kept");
    // With automatic download on, the offered version would be fetched and its partial file
    // replaced, which would hide whether the check kept it.
    auto& m = make({{"auto_download", false}});
    service_.set_check_reply(FakeUpdateService::envelope(offer_for("1.5.0", "app.tar.gz", "package")));
    // An offer of 1.5.0 removes the file of 1.0.0 and keeps its own. The second check offers
    // nothing, so the file of 1.5.0 goes too. The unrelated text file survives both: the clean-up
    // takes packages, not whatever lies in the folder.
    EXPECT_TRUE(run(m.manual_check_for_update()));
    EXPECT_FALSE(fs::exists(package_file("1.0.0")));
    EXPECT_TRUE(fs::exists(package_file("1.5.0")));
    service_.set_check_reply(FakeUpdateService::envelope({{"update_available", false}}));
    EXPECT_FALSE(run(m.manual_check_for_update()));
    EXPECT_FALSE(fs::exists(package_file("1.5.0")));
    EXPECT_TRUE(fs::exists(updates / "unrelated.txt"));
}

TEST_F(UpdateManager, LighttpdServesTheResumeAsARealServerDoes) {
    const std::string package = make_package(home() / "fixtures", 300'000);
    const auto root = home() / "www";
    test::write_file(root / "app.tar.gz", package);
    test::LighttpdServer lighttpd(root.string());
    if (!lighttpd.running()) GTEST_SKIP() << "lighttpd is not installed";
    // The first 123,456 bytes are in place without a cache record. The size of the file alone
    // decides where the download resumes.
    test::write_file(package_file("1.0.0"), package.substr(0, 123'456));
    auto& m = make();
    UpdateInfo update{"1.0.0", "0.2.0", lighttpd.url("/app.tar.gz"), "", false, "", 0, utils::sha256_hex(package)};
    EXPECT_TRUE(run(m.download_update(update)));
    // The offer gave no size, so this total was worked out from a partial answer and must be the
    // size of the whole package, not of the part that was sent.
    EXPECT_EQ(m.progress().total_size, static_cast<std::int64_t>(package.size()));
    EXPECT_EQ(test::read_file(package_file("1.0.0")), package);
    // One ranged request, answered 206 with only the missing bytes.
    EXPECT_EQ(lighttpd.access_log(), "206 " + std::to_string(package.size() - 123'456) + " bytes=123456-\n");
}

// A package of several megabytes, resumed at an offset that is no multiple of anything: the body goes to
// the disk and the hash in blocks away from the loop, and must arrive whole and in order.
TEST_F(UpdateManager, APackageOfManyBlocksArrivesWholeAndVerified) {
    const std::string package = make_package(home() / "fixtures", 5'000'000);
    const auto root = home() / "www";
    test::write_file(root / "app.tar.gz", package);
    test::LighttpdServer lighttpd(root.string());
    if (!lighttpd.running()) GTEST_SKIP() << "lighttpd is not installed";
    auto& m = make();
    UpdateInfo update{"1.0.0", "0.2.0", lighttpd.url("/app.tar.gz"), "", false, "", static_cast<std::int64_t>(package.size()),
                      utils::sha256_hex(package)};
    // The first round fetches the whole package, the second continues after 1,048,579 bytes, one
    // mebibyte and three bytes, so the resumed part does not start on a block boundary.
    for (const std::size_t kept : {std::size_t{0}, std::size_t{(1u << 20) + 3}}) {
        SCOPED_TRACE(kept);
        // Removes the finished package of the round before; otherwise it would count as already
        // complete and nothing would be fetched.
        m.clear_cache();
        if (kept > 0) test::write_file(package_file("1.0.0"), package.substr(0, kept));
        EXPECT_TRUE(run(m.download_update(update, kept > 0)));
        // The count includes the bytes that were on disk before the resume, so both rounds end at
        // the full size.
        EXPECT_EQ(m.progress().downloaded, static_cast<std::int64_t>(package.size()));
        // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data
        // into the test output.
        EXPECT_TRUE(test::read_file(package_file("1.0.0")) == package);
    }
    EXPECT_TRUE(errors_.empty());
}

// The disk refuses the package (its file leads to a full device): the download fails with the reason
// and leaves nothing behind.
TEST_F(UpdateManager, AFullDiskFailsTheDownloadAndLeavesNoFile) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    const std::string package = make_package(home() / "fixtures", 3'000'000);
    auto& m = make();
    service_.set_package("app.tar.gz", package);
    UpdateInfo update{"1.0.0", "0.2.0", service_.package_url("app.tar.gz"), "", false, "",
                      static_cast<std::int64_t>(package.size()), utils::sha256_hex(package)};
    fs::create_directories(package_file("1.0.0").parent_path());
    // On Linux, writing to /dev/full fails as if no space were left. The link puts that device
    // where the package file should be, and its folder has to exist before the link can be made.
    fs::create_symlink("/dev/full", package_file("1.0.0"));
    // Resuming is switched off, so the manager does not try to continue from what it finds under
    // the package's name.
    EXPECT_FALSE(run(m.download_update(update, /*resume=*/false)));
    EXPECT_EQ(m.status(), UpdateStatus::ERROR);
    ASSERT_EQ(errors_.size(), 1u);
    EXPECT_TRUE(errors_[0].starts_with("Download failed: Cannot write ")) << errors_[0];
    // symlink_status looks at the link itself. Plain exists(path) would follow it to /dev/full,
    // which is still there, and report a file although the link had been deleted.
    EXPECT_FALSE(fs::exists(fs::symlink_status(package_file("1.0.0"))));
}

TEST_F(UpdateManager, MacEnvironmentIsReadThroughTheBundle) {
    platform_.system = "darwin";
    platform_.machine = "arm64";
    const auto bundle = home() / "Applications" / "Tovalin-R.app";
    fs::create_directories(bundle / "Contents" / "MacOS");
    platform_.executable = bundle / "Contents" / "MacOS" / "tovalin-r";
    const auto xattr = home() / "bin" / "xattr";
    test::write_file(xattr, "#!/bin/sh\n[ \"$1\" = -p ] && [ \"$2\" = com.apple.quarantine ] && echo '  0081;abc;Safari  '\n");
    fs::permissions(xattr, fs::perms::owner_all);
    platform_.xattr_program = xattr.string();
    // The leftover backup bundle is deleted while the manager is made; the plain file beside it
    // must stay.
    test::write_file(home() / "tovalin_r" / "temp" / "updates" / "Old.backup.app" / "x", "x");
    test::write_file(home() / "tovalin_r" / "temp" / "updates" / "keep.txt", "x");
    auto& m = make();
    EXPECT_FALSE(fs::exists(home() / "tovalin_r" / "temp" / "updates" / "Old.backup.app"));
    EXPECT_TRUE(fs::exists(home() / "tovalin_r" / "temp" / "updates" / "keep.txt"));
    // The bundle is found by walking up from the executable: from
    // Tovalin-R.app/Contents/MacOS/tovalin-r to the folder that ends in .app.
    EXPECT_EQ(m.get_current_app_bundle_path(), bundle);
    // This bundle lies in an ordinary Applications folder and not below AppTranslocation, so
    // nothing stands in the way of an update.
    EXPECT_FALSE(m.get_macos_update_block_reason());
    const auto info = run(m.get_runtime_environment_info());
    EXPECT_EQ(info["platform"], "darwin");
    EXPECT_EQ(info["app_bundle"], bundle.string());
    EXPECT_EQ(info["app_translocated"], false);
    EXPECT_EQ(info["quarantine"], "0081;abc;Safari");
    EXPECT_EQ(m._get_platform_extension(), ".zip");

    // A failing xattr answers the empty text; no bundle off macOS.
    platform_.xattr_program = (home() / "no-such-xattr").string();
    auto& m2 = make();
    EXPECT_EQ(run(m2._read_macos_quarantine(bundle)), "");
    platform_.system = "linux";
    auto& m3 = make();
    EXPECT_FALSE(m3.get_current_app_bundle_path());
    EXPECT_EQ(m3._get_platform_extension(), ".tar.gz");
}

}  // namespace
}  // namespace tovalin::gui

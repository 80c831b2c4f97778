#pragma once
// The update manager's surroundings for the window's update interfaces: a configuration whose system
// layer points the update service at a fake on 127.0.0.1, a manager on a real loop thread (the window's
// agent loop), no start-up delay, and a scripted manager whose checks, downloads and installations
// answer what a test says while its status and listeners stay the real ones.

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "gui/modules/agent_thread.h"
#include "gui/modules/auto_update_manager.h"
#include "middleware/config/config_manager.h"
#include "support/fake_update_service.h"
#include "support/temp_home.h"
#include "utils/digest.h"
#include "utils/resources.h"
#include "utils/text.h"

namespace tovalin::test {

class ScriptedUpdateManager : public gui::AutoUpdateManager {
public:
    using AutoUpdateManager::AutoUpdateManager;
    using Info = gui::UpdateInfo;

    // Set before the manager is used; read on its loop.
    std::map<std::string, nlohmann::ordered_json> ota{};
    std::function<boost::asio::awaitable<std::optional<Info>>(ScriptedUpdateManager&)> on_check{};
    std::function<bool(ScriptedUpdateManager&, std::optional<Info>)> on_download{};
    std::function<bool(ScriptedUpdateManager&)> on_install{};
    std::optional<std::string> block_reason{};
    std::optional<bool> cached{};
    bool stale = false;
    std::atomic<int> checks{0}, downloads{0}, installs{0}, cancels{0}, cache_clears{0};

    nlohmann::ordered_json get_ota_config_value(std::string_view key, nlohmann::ordered_json fallback) const override {
        const auto it = ota.find(std::string(key));
        return it == ota.end() ? fallback : it->second;
    }
    bool has_cached_update() override { return cached ? *cached : AutoUpdateManager::has_cached_update(); }
    bool _is_cache_stale() const override { return stale; }
    std::optional<std::string> get_macos_update_block_reason() const override { return block_reason; }
    boost::asio::awaitable<std::optional<Info>> manual_check_for_update() override {
        ++checks;
        if (on_check) co_return co_await on_check(*this);
        co_return std::nullopt;
    }
    boost::asio::awaitable<bool> download_update(std::optional<Info> info, bool) override {
        ++downloads;
        if (info) set_current_update(info);
        co_await boost::asio::post(executor(), boost::asio::use_awaitable);
        co_return on_download ? on_download(*this, info) : true;
    }
    // As the real manager does: the task's end and the transfer's end each report CANCELLED.
    void cancel_download() override {
        ++cancels;
        _set_status(gui::UpdateStatus::CANCELLED);
        _set_status(gui::UpdateStatus::CANCELLED);
    }
    boost::asio::awaitable<bool> install_update(std::function<void()> on_complete) override {
        ++installs;
        co_await boost::asio::post(executor(), boost::asio::use_awaitable);
        const bool launched = on_install ? on_install(*this) : true;
        if (launched && on_complete) on_complete();
        co_return launched;
    }
};

// A tar.gz package holding "tovalin-r/bin/tovalin-r" of `payload` random bytes, made with Python.
inline std::string make_update_package(const std::filesystem::path& folder, std::size_t payload) {
    std::filesystem::create_directories(folder);
    const auto script = folder / "pkg.py";
    write_file(script, R"(
import sys, tarfile, io, os
out, n = sys.argv[1], int(sys.argv[2])
with tarfile.open(out, "w:gz") as t:
    data = os.urandom(n)
    info = tarfile.TarInfo("tovalin-r/bin/tovalin-r"); info.size = n; info.mode = 0o755
    t.addfile(info, io.BytesIO(data))
)");
    const auto out = folder / ("pkg_" + std::to_string(payload) + ".tar.gz");
    const std::string cmd = "/usr/bin/python3 '" + script.string() + "' '" + out.string() + "' " + std::to_string(payload);
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("cannot make package");
    return read_file(out);
}

class UpdateEnv {
public:
    // `ota` values override the packaged system layer's `ota` section.
    explicit UpdateEnv(nlohmann::ordered_json ota = nlohmann::ordered_json::object()) {
        static int counter = 0;
        root_ = std::filesystem::temp_directory_path() /
                ("tovalin-update-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
        std::filesystem::create_directories(root_ / "packaged");
        auto system = utils::json_parse(read_file(utils::resources_dir() / "config" / "system_config.json"));
        (*system)["ota"]["url"] = service_.check_url();
        for (auto& [k, v] : ota.items()) (*system)["ota"][k] = v;
        (*system)["update"] = {{"allow_loopback_http", true}};
        write_file(root_ / "packaged" / "system_config.json", utils::json_file_text(*system));
        auto resources = config::ConfigResources::packaged();
        resources.system_config = root_ / "packaged" / "system_config.json";
        config_ = std::make_unique<config::ConfigManager>(root_ / "user" / "config.json", resources);
        platform_.system = "linux";
        platform_.machine = "x86_64";
        platform_.executable = root_ / "opt" / "tovalin-r";
        platform_.pid = 4242;
    }
    ~UpdateEnv() {
        thread_.stop();
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    // The manager lives as long as this object; its loop stops before it goes.
    template <typename Manager = gui::AutoUpdateManager>
    Manager& make_manager() {
        gui::AutoUpdateManager::Options options;
        options.platform = platform_;
        options.clock = [this] { return now_.load(); };
        options.sleep = [](std::chrono::milliseconds) -> boost::asio::awaitable<void> { co_return; };
        options.home = root_ / "home";
        options.config = config_.get();
        options.launcher = [this](const gui::LaunchRequest& request) { launches_.push_back(request.argv); };
        auto manager = std::make_unique<Manager>(thread_.executor(), options);
        Manager& ref = *manager;
        manager_ = std::move(manager);
        return ref;
    }

    // Runs `fn` on the manager's loop and waits for it.
    template <typename Fn>
    void on_loop(Fn fn) {
        std::promise<void> done;
        thread_.post([&]() {
            fn();
            done.set_value();
        });
        done.get_future().get();
    }

    // A fresh complete download of `version` in the cache, as an earlier run left it.
    void cache_download(const std::string& version, bool force_update) {
        const std::string package = make_update_package(root_ / "fixtures", 1000);
        const auto updates = root_ / "home" / "tovalin_r" / "updates";
        const auto file = updates / ("update_" + version + ".tar.gz");
        write_file(file, package);
        gui::UpdateCache cache{version, file, utils::sha256_hex(package), 1000, 1000,
                               gui::local_isoformat(now_.load() - 3600), false, force_update};
        write_file(updates / "cache.json", gui::cache_file_text(cache));
    }

    // An offer of a served package of `version`.
    nlohmann::json offer(const std::string& version, std::size_t payload, nlohmann::json extra = nlohmann::json::object()) {
        const std::string bytes = make_update_package(root_ / "fixtures", payload);
        service_.set_package("app.tar.gz", bytes);
        nlohmann::json merged = {{"checksum", utils::sha256_hex(bytes)}, {"size", bytes.size()}};
        for (auto& [k, v] : extra.items()) merged[k] = v;
        return FakeUpdateService::offer(version, service_.package_url("app.tar.gz"), merged);
    }

    FakeUpdateService& service() { return service_; }
    gui::AgentThread& thread() { return thread_; }
    config::ConfigManager& config() { return *config_; }
    const std::filesystem::path& root() const { return root_; }
    const std::vector<std::vector<std::string>>& launches() const { return launches_; }

private:
    std::filesystem::path root_;
    FakeUpdateService service_;
    std::unique_ptr<config::ConfigManager> config_;
    std::unique_ptr<gui::AutoUpdateManager> manager_;
    gui::AutoUpdateManager::Platform platform_;
    std::atomic<double> now_{1'765'000'000.0};
    std::vector<std::vector<std::string>> launches_;
    gui::AgentThread thread_;  // last: stopped first, before what its handlers use
};

}  // namespace tovalin::test

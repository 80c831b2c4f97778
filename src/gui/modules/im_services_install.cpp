// The real gateway behind the window's IM seam. Kept apart from im_services.cpp so that the window's
// own files need not see the gateway's headers.
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <utility>

#include "gui/modules/im_services.h"
#include "im/feishu_bridge.h"
#include "middleware/im/gateway_starter.h"
#include "middleware/im/im_platform/feishu/connection_claims.h"
#include "middleware/im/im_platform/feishu/receiver.h"
#include "middleware/im/im_platform/platform_config.h"

namespace tovalin::gui {

namespace {

class RealGatewayManager : public GatewayManager {
public:
    explicit RealGatewayManager(std::shared_ptr<im::GatewayManager> manager) : manager_(std::move(manager)) {}
    bool is_running() const override { return manager_->is_running(); }
    std::optional<std::string> get_startup_error() const override { return manager_->get_startup_error(); }
    std::set<std::string> unreachable_platforms() const override { return manager_->unreachable_platforms(); }
    std::optional<std::string> owed_notices_problem() const override { return manager_->owed_notices_problem(); }
    void refresh_channels_sync() override { manager_->refresh_channels_sync(); }
    void stop_receiving() override { manager_->stop_receiving(); }
    void shutdown(std::chrono::milliseconds bound) override {
        auto done = std::make_shared<std::promise<void>>();
        auto finished = done->get_future();
        std::thread stopper([done, bound]() {
            im::stop_gateway(bound);
            done->set_value();
        });
        if (finished.wait_for(bound) == std::future_status::ready) {
            stopper.join();
            return;
        }
        // The process ends right after this: the release goes on until then, and the token file goes now.
        manager_->remove_token_file();
        stopper.detach();
    }

private:
    std::shared_ptr<im::GatewayManager> manager_;
};

class RealFeishuBridge : public IMBridgeBase {
public:
    explicit RealFeishuBridge(std::shared_ptr<im::FeishuBridge> bridge) : bridge_(std::move(bridge)) {}
    bool is_running() const override { return bridge_->is_running(); }

private:
    std::shared_ptr<im::FeishuBridge> bridge_;
};

std::shared_ptr<IMBridgeBase> wrap(std::shared_ptr<im::FeishuBridge> bridge) {
    if (!bridge) return nullptr;
    return std::make_shared<RealFeishuBridge>(std::move(bridge));
}

}  // namespace

void install_im_services() {
    IMServices& services = im_services();
    services.get_gateway_manager = []() -> std::shared_ptr<GatewayManager> {
        auto manager = im::get_gateway_manager();
        if (!manager) return nullptr;
        return std::make_shared<RealGatewayManager>(std::move(manager));
    };
    services.simulate_wechat_session_expired = [](std::optional<std::string> account_id) {
        return im::simulate_wechat_session_expired(account_id.value_or(std::string()));
    };
    services.sender_allow_list_empty = [](const std::string& platform, config::ConfigManager* config) {
        return im::sender_allow_list_empty(platform, config);
    };
    install_feishu_bridge_module({});
}

void install_feishu_bridge_module(std::function<im::FeishuBridgeOptions()> options) {
    FeishuBridgeModule& feishu = im_services().feishu;
    feishu.start_feishu_bridge_background = [options]() {
        if (!im::get_feishu_bridge()) {
            // The bridge's thread would only log missing credentials, after the window had said the
            // bridge started: a receiver made here, and never started, raises the same error now.
            im::platform::IncomingCallback ignore;
            ignore.plain = [](const im::platform::IMIncomingMessage&) {};
            im::platform::FeishuReceiver probe(ignore);
        }
        return wrap(im::start_feishu_bridge_background(options ? options() : im::FeishuBridgeOptions{}));
    };
    feishu.stop_feishu_bridge = []() { return im::stop_feishu_bridge(); };
    feishu.get_feishu_bridge = []() { return wrap(im::get_feishu_bridge()); };
    feishu.other_connection_app_id = []() -> std::string {
        // The app the bridge would connect as: the same credentials look-up as its receiver's.
        const auto app_id = im::platform::PlatformSection::load("feishu").value("app_id", "FEISHU_APP_ID");
        if (app_id.empty() || im::platform::feishu_connection_claims(app_id) == 0) return {};
        return app_id;
    };
}

}  // namespace tovalin::gui

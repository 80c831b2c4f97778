// The real gateway behind the window's IM seam. Kept apart from im_services.cpp so that the window's
// own files need not see the gateway's headers.
#include <memory>
#include <utility>

#include "gui/modules/im_services.h"
#include "middleware/im/gateway_starter.h"

namespace tovalin::gui {

namespace {

class RealGatewayManager : public GatewayManager {
public:
    explicit RealGatewayManager(std::shared_ptr<im::GatewayManager> manager) : manager_(std::move(manager)) {}
    bool is_running() const override { return manager_->is_running(); }
    std::optional<std::string> get_startup_error() const override { return manager_->get_startup_error(); }
    void refresh_channels_sync() override { manager_->refresh_channels_sync(); }

private:
    std::shared_ptr<im::GatewayManager> manager_;
};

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
}

}  // namespace tovalin::gui

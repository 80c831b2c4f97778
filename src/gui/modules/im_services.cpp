#include "gui/modules/im_services.h"

#include <algorithm>
#include <thread>

namespace tovalin::gui {

IMServices& im_services() {
    static IMServices services;
    return services;
}

bool restart_wechat_channel(GatewayManager& manager, const std::function<bool(bool)>& write_flag,
                            std::chrono::milliseconds pause, const std::atomic<bool>& stopping) {
    if (stopping || !write_flag(false)) return false;
    manager.refresh_channels_sync();
    // Waited in short steps so that a closing window is not held for the whole pause.
    const auto step = std::chrono::milliseconds(50);
    for (auto waited = std::chrono::milliseconds(0); waited < pause && !stopping; waited += step) {
        std::this_thread::sleep_for(std::min(step, pause - waited));
    }
    if (stopping || !write_flag(true)) return false;
    manager.refresh_channels_sync();
    return true;
}

}  // namespace tovalin::gui

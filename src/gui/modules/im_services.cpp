#include "gui/modules/im_services.h"

#include <algorithm>
#include <thread>

namespace tovalin::gui {

IMServices& im_services() {
    static IMServices services;
    return services;
}

std::string readable_gateway_error(std::string_view error) {
    std::string out;
    for (std::size_t at = 0; at < error.size();) {
        const std::size_t open = error.find('[', at);
        if (open == std::string_view::npos) {
            out += error.substr(at);
            break;
        }
        const std::size_t close = error.find(']', open);
        const std::string_view inside =
            error.substr(open, close == std::string_view::npos ? std::string_view::npos : close - open + 1);
        const bool location = inside.find(" at ") != std::string_view::npos &&
                              (inside.find('/') != std::string_view::npos || inside.find(':') != std::string_view::npos);
        if (!location) {
            out += error.substr(at, open - at + inside.size());
        } else {
            out += error.substr(at, open - at);
            while (!out.empty() && out.back() == ' ') out.pop_back();
        }
        if (close == std::string_view::npos) break;
        at = close + 1;
    }
    return out;
}

bool restart_wechat_channel(GatewayManager& manager, const std::function<bool(bool)>& write_flag,
                            std::chrono::milliseconds pause, const std::atomic<bool>& stopping) {
    if (stopping || !write_flag(false)) return false;
    // From here on the flag is put back whatever happens (a stop, a failed refresh): the login that
    // just succeeded must never be left switched off on disk.
    try {
        manager.refresh_channels_sync();
    } catch (...) {
        write_flag(true);
        throw;
    }
    // Waited in short steps so that a closing window is not held for the whole pause.
    const auto step = std::chrono::milliseconds(50);
    for (auto waited = std::chrono::milliseconds(0); waited < pause && !stopping; waited += step) {
        std::this_thread::sleep_for(std::min(step, pause - waited));
    }
    if (!write_flag(true) || stopping) return false;
    manager.refresh_channels_sync();
    return true;
}

}  // namespace tovalin::gui

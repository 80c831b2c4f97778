#include "gui/modules/im_services.h"

namespace tovalin::gui {

IMServices& im_services() {
    static IMServices services;
    return services;
}

std::atomic<bool>& feishu_bridge_started() {
    static std::atomic<bool> started{false};
    return started;
}

}  // namespace tovalin::gui

#include "gui/modules/update_notifier.h"

#include <fmt/format.h>

namespace tovalin::gui {

NotifierReaction notifier_reaction(UpdateStatus status, const NotifierContext& c) {
    NotifierReaction r;
    switch (status) {
        case UpdateStatus::AVAILABLE:
            r.show_update_available_card = c.auto_check && !c.auto_download && !c.force_update && c.has_current_update;
            break;
        case UpdateStatus::DOWNLOADING:
            if (!c.auto_check) r.show_progress_dialog = true;
            else if (c.force_update) r.show_force_download_progress = true;
            break;
        case UpdateStatus::DOWNLOADED:
            r.close_progress_dialog = true;
            if (c.force_update && c.has_current_update) r.show_force_update_dialog = true;
            else if (!c.force_update && c.auto_check) r.show_install_card = true;
            break;
        case UpdateStatus::ERROR: r.close_progress_dialog = true; break;
        case UpdateStatus::CANCELLED:
            r.close_progress_dialog = true;
            r.toast_cancelled = true;
            break;
        default: break;
    }
    return r;
}

std::string update_progress_text(const DownloadProgress& p) {
    constexpr double kMiB = 1048576.0;
    auto text = fmt::format("{:.1f} MB / {:.1f} MB", static_cast<double>(p.downloaded) / kMiB,
                            static_cast<double>(p.total_size) / kMiB);
    if (p.speed > 0) text += fmt::format(" ({:.1f} MB/s)", p.speed / kMiB);
    return text;
}

}  // namespace tovalin::gui

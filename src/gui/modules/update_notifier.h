#pragma once
// What the window's update interface does for each event of the update manager: the reaction to a
// status and the progress dialog's status line. Pure functions, so the decisions are testable without
// a window.

#include <string>

#include "gui/modules/auto_update_manager_records.h"

namespace tovalin::gui {

// The manager's state that a status reaction depends on.
struct NotifierContext {
    bool auto_check = false;
    bool force_update = false;
    bool auto_download = true;  // ota.auto_download
    bool has_current_update = false;
};

struct NotifierReaction {
    bool show_update_available_card = false;
    bool show_progress_dialog = false;        // the cancellable one
    bool show_force_download_progress = false;
    bool close_progress_dialog = false;       // done before any dialog or card below
    bool show_force_update_dialog = false;
    bool show_install_card = false;
    bool toast_cancelled = false;             // once for every CANCELLED
};

NotifierReaction notifier_reaction(UpdateStatus status, const NotifierContext& context);

// "{downloaded} MB / {total} MB" with one decimal (1 MB = 1048576 bytes), then " ({speed} MB/s)" when
// the speed is above 0.
std::string update_progress_text(const DownloadProgress& progress);

}  // namespace tovalin::gui

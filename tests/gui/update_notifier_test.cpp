// The update interface's decisions: the reaction to each status and the progress line.

#include <gtest/gtest.h>

#include "gui/modules/update_notifier.h"

namespace tovalin::gui {
namespace {

// Runs notifier_reaction over a table of statuses and contexts with no manager, event loop or
// window, so a wrong decision shows up here apart from any signal or timing problem.
TEST(UpdateNotifierReaction, FollowsTheTable) {
    using S = UpdateStatus;
    struct Case {
        const char* name;
        S status;
        NotifierContext context;
        NotifierReaction want;
    };
    // The context values are positional: automatic check, forced update, automatic download,
    // update present. Reordering the fields of NotifierContext would silently change what the rows
    // mean, as all four are booleans. With DOWNLOADING, {false, true, true, true} expects the
    // ordinary dialog although the update is forced, because the check was manual; turning the
    // first value to true expects the forced progress instead. Reactions a row doesn't name keep
    // their default, so it also catches an extra one.
    const Case cases[] = {
        {"checking", S::CHECKING, {true, false, true, true}, {}},
        {"available, auto, no auto download", S::AVAILABLE, {true, false, false, true}, {.show_update_available_card = true}},
        {"available, auto download on", S::AVAILABLE, {true, false, true, true}, {}},
        {"available, forced", S::AVAILABLE, {true, true, false, true}, {}},
        {"available, manual", S::AVAILABLE, {false, false, false, true}, {}},
        {"available, no update", S::AVAILABLE, {true, false, false, false}, {}},
        {"downloading, manual", S::DOWNLOADING, {false, true, true, true}, {.show_progress_dialog = true}},
        {"downloading, auto forced", S::DOWNLOADING, {true, true, true, true}, {.show_force_download_progress = true}},
        {"downloading, auto silent", S::DOWNLOADING, {true, false, true, true}, {}},
        {"downloaded, forced", S::DOWNLOADED, {false, true, true, true},
         {.close_progress_dialog = true, .show_force_update_dialog = true}},
        {"downloaded, forced without update", S::DOWNLOADED, {true, true, true, false}, {.close_progress_dialog = true}},
        {"downloaded, auto", S::DOWNLOADED, {true, false, true, true},
         {.close_progress_dialog = true, .show_install_card = true}},
        {"downloaded, manual unforced: no card", S::DOWNLOADED, {false, false, true, true}, {.close_progress_dialog = true}},
        {"error", S::ERROR, {true, true, true, true}, {.close_progress_dialog = true}},
        {"cancelled", S::CANCELLED, {false, false, true, true}, {.close_progress_dialog = true, .toast_cancelled = true}},
        {"paused", S::PAUSED, {false, false, true, true}, {}},
        {"installing", S::INSTALLING, {false, true, true, true}, {}},
    };
    for (const auto& c : cases) {
        // Adds the row's name to a failure, since the expectations below are shared by the whole
        // table.
        SCOPED_TRACE(c.name);
        const auto got = notifier_reaction(c.status, c.context);
        // Fields are compared one by one, so a failure names the wrong flag and the remaining rows
        // still run. A field added to NotifierReaction goes unchecked until it gets a line here.
        EXPECT_EQ(got.show_update_available_card, c.want.show_update_available_card);
        EXPECT_EQ(got.show_progress_dialog, c.want.show_progress_dialog);
        EXPECT_EQ(got.show_force_download_progress, c.want.show_force_download_progress);
        EXPECT_EQ(got.close_progress_dialog, c.want.close_progress_dialog);
        EXPECT_EQ(got.show_force_update_dialog, c.want.show_force_update_dialog);
        EXPECT_EQ(got.show_install_card, c.want.show_install_card);
        EXPECT_EQ(got.toast_cancelled, c.want.toast_cancelled);
    }
}

TEST(UpdateNotifierReaction, ProgressTextUsesMebibytesAndShowsOnlyAPositiveSpeed) {
    DownloadProgress p;
    // Divided by 1048576, these bytes give 1.5, 10.0 and 2.0.
    p.downloaded = 1572864;
    p.total_size = 10485760;
    p.speed = 2097152;
    EXPECT_EQ(update_progress_text(p), "1.5 MB / 10.0 MB (2.0 MB/s)");
    // A zero speed drops the whole bracketed part, not just the number.
    p.speed = 0;
    EXPECT_EQ(update_progress_text(p), "1.5 MB / 10.0 MB");
    // A total of zero still gives a complete line.
    p.total_size = 0;
    p.downloaded = 0;
    EXPECT_EQ(update_progress_text(p), "0.0 MB / 0.0 MB");
}

}  // namespace
}  // namespace tovalin::gui

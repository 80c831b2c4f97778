// Renders the update notifier's cards and dialogs and the settings dialog's update card and dialogs
// to PNG files, to judge their looks by eye (run under xvfb-run):
//   tovalin_render_updates <out_dir> [--lang zh-CN]
// Writes update_card_available, update_card_ready, update_progress, update_forced_progress,
// update_forced, update_confirm, update_installing, settings_update_card_<state> and
// settings_update_<dialog> (suffixed _<lang>).
#include <QQuickItem>
#include <QtQml/QQmlExtensionPlugin>

#include "gui/modules/agent_thread.h"
#include "gui/modules/auto_update_manager.h"
#include "gui/modules/settings_panel.h"
#include "gui/modules/settings_update_section.h"
#include "gui/modules/update_notifier.h"
#include "support/account_env.h"
#include "render_common.h"

// Puts the update notifier and the settings dialog's update section into one state after another
// by calling their status handlers directly, and saves a picture of each. The manager is there
// because both need one, but main never starts a check or a download on it. Each block owns its
// notifier or panel, so the cards and dialogs of one object do not depend on those of the next.
// The last block has no such object and opens the installing dialog straight in the QML tree.
Q_IMPORT_QML_PLUGIN(Tovalin_GuiPlugin)

using namespace tovalin;
using namespace tovalin::gui;
using namespace tovalin::gui::render;

namespace {

// Scrolls every flickable of the view to its end (the update card is last on its page).
void scroll_to_end(QQuickItem* root) {
    for (auto* item : root->findChildren<QQuickItem*>()) {
        const QVariant height = item->property("contentHeight");
        // Having both contentHeight and contentY marks an item as a flickable; all others are
        // passed over.
        if (!height.isValid() || !item->property("contentY").isValid()) continue;
        const double end = height.toDouble() - item->height();
        // Content 1500 high in an item 800 high gives contentY 700. Content that fits gives zero
        // or less and is left alone.
        if (end > 0) item->setProperty("contentY", end);
    }
}

}  // namespace

int main(int argc, char* argv[]) {
    prefer_dark_theme();
    QGuiApplication app(argc, argv);
    use_dark_material();
    const auto args = parse_render_args("tovalin_render_updates");
    if (!args) return 2;

    test::AccountEnv env;
    AgentThread loop;
    AutoUpdateManager::Options options;
    // Keeps the manager's home inside the test environment's own root folder.
    options.home = env.root() / "home";
    options.config = &env.config();
    AutoUpdateManager manager(loop.executor(), options);

    DialogLayerView layer(*args);
    if (!layer.ready()) return 1;
    auto& view = layer.view();
    auto* page = layer.page();
    // Captured by reference below, so setting it later changes what grab() does from then on.
    bool scroll = false;
    // Takes the place of the layer's own grab(), because the scrolling has to happen between the
    // wait and the picture. With scrolling on, the default wait grows from 700 to 900 ms.
    const auto grab = [&](const std::string& name, int wait = 700) {
        settle(wait);
        if (scroll) {
            scroll_to_end(view.rootObject());
            settle(200);
        }
        layer.save(name);
    };

    UpdateInfo info{"1.4.0", "0.2.0", "https://updates.example.org/app-1.4.0.tar.gz",
                    "Faster start-up, a new skill market and fixes for the WeChat channel."};
    UpdateSnapshot automatic{UpdateStatus::AVAILABLE, true, false, info};
    {
        UpdateNotifier notifier(page, manager, {});
        settle(500);  // the window's first frames, so that the card's slide-in runs
        notifier._on_status_change(automatic, UpdateStatus::AVAILABLE, /*auto_download=*/false);
        grab("update_card_available");
        // Halfway through the slide-in.
        notifier.dismissCard();
        // The new status travels as the second argument; the reused snapshot itself still reads
        // AVAILABLE.
        notifier._on_status_change(automatic, UpdateStatus::DOWNLOADED, true);
        // Taken after 150 ms, while the card is still moving. The next picture follows 700 ms
        // later, when it has come to rest.
        grab("update_card_ready_sliding", 150);
        grab("update_card_ready");
        notifier.dismissCard();

        // Differs from `automatic` in the second field, which is false here; the third is true
        // only for the forced update below.
        UpdateSnapshot manual{UpdateStatus::DOWNLOADING, false, false, info};
        notifier._on_status_change(manual, UpdateStatus::DOWNLOADING, true);
        DownloadProgress progress;
        // 1572864 of 10485760 is 0.15, so the progress stands at 15 percent.
        progress.total_size = 10485760;
        progress.downloaded = 1572864;
        progress.speed = 2097152;
        notifier._on_progress(progress);
        grab("update_progress");
        // Takes the notifier out of the manual download before the forced one begins.
        notifier._on_status_change(manual, UpdateStatus::ERROR, true);

        // A copy, so that `info` stays unforced for the later blocks.
        UpdateInfo forced = info;
        forced.force_update = true;
        UpdateSnapshot required{UpdateStatus::DOWNLOADING, true, true, forced};
        notifier._on_status_change(required, UpdateStatus::DOWNLOADING, true);
        notifier._on_progress(progress);
        grab("update_forced_progress");
        notifier._on_status_change(required, UpdateStatus::DOWNLOADED, true);
        grab("update_forced");
    }
    {
        UpdateNotifier::Hooks hooks;
        UpdateNotifier notifier(page, manager, hooks);
        UpdateSnapshot done{UpdateStatus::DOWNLOADED, true, false, info};
        notifier._on_status_change(done, UpdateStatus::DOWNLOADED, true);
        // Gives the card time to appear before its install action is called.
        settle(400);
        // The confirmation of the ready card (install_confirmation defaults to on).
        notifier.installFromCard();
        grab("update_confirm");
    }
    {
        SettingsPanel panel(page, {}, {}, {}, &manager, nullptr, {}, {}, SettingsEnvironment{&env.config(), nullptr, {}});
        panel.show("general");
        // Switched on for this page only, where the update card would otherwise lie below the
        // visible part.
        scroll = true;
        // Belongs to the panel, so the pointer must not be used after this block.
        auto* section = panel.update_section();
        grab("settings_update_card_version");
        section->_on_update_status_change(UpdateSnapshot{UpdateStatus::DOWNLOADING, false, false, info}, UpdateStatus::DOWNLOADING);
        grab("settings_update_card_downloading");
        section->_on_update_status_change(UpdateSnapshot{UpdateStatus::DOWNLOADED, false, false, info}, UpdateStatus::DOWNLOADED);
        grab("settings_update_card_available");
        // The failed state is shown without update details, so the snapshot carries nullopt.
        section->_on_update_status_change(UpdateSnapshot{UpdateStatus::ERROR, false, false, std::nullopt}, UpdateStatus::ERROR);
        grab("settings_update_card_failed");

        section->_show_update_dialog(info);
        grab("settings_update_dialog");
        // Each dialog is closed before the next is opened, so that two do not end up in one
        // picture.
        section->closeDialog();
        section->_show_install_confirmation_dialog(info);
        grab("settings_update_confirm");
        section->confirmLater();
        UpdateInfo forced = info;
        forced.force_update = true;
        section->_show_force_update_dialog(forced);
        grab("settings_update_forced");
        scroll = false;
    }
    {
        // The installing dialog as both show it.
        QQuickItem* root = view.rootObject();
        for (auto* item : root->findChildren<QObject*>()) {
            // The class name of a QML type has a generated ending, so only its start is compared.
            // The first match is opened and the loop stops, which keeps a second instance from
            // being drawn over it.
            if (item->property("open").isValid() && QString(item->metaObject()->className()).startsWith("UpdateInstallingDialog")) {
                item->setProperty("open", true);
                break;
            }
        }
        grab("update_installing");
    }
    // Becomes 1 as soon as one picture could not be saved, although the remaining ones are still
    // made.
    return layer.status();
}

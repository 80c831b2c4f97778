// The window's update side as the program wires it: one manager made with the window, which every
// settings dialog's update card uses, and the notifier over it on the window's page.
#include <memory>

#include <QtTest/QtTest>

#include "gui/controllers/main_window.h"
#include "gui/controllers/window_parts.h"
#include "gui/modules/account_services.h"
#include "gui/modules/auto_update_manager.h"
#include "gui/modules/dialog_page.h"
#include "gui/modules/settings_panel.h"
#include "gui/modules/settings_update_section.h"
#include "gui/modules/update_notifier.h"
#include "middleware/storage/database.h"
#include "middleware/storage/models.h"
#include "shared/chat/chat_manager.h"
#include "support/account_env.h"
#include "support/gui_test_main.h"
#include "support/scripted_agent.h"

using namespace tovalin;
using namespace tovalin::gui;

// Builds a real window over a temporary account environment and a fresh database, then follows its
// update manager through start-up, two openings of the settings dialog and the making of a
// notifier. The manager factory is wrapped in a counter, so a second manager made through it would
// show up as a wrong count. The database and its tables come first, then the services, then the
// window, which takes the services over by move.
class WindowUpdatesTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void everyDialogUsesTheWindowsOneManager() {
        test::AccountEnv env;
        auto db = std::make_shared<storage::DatabaseManager>();
        db->init(storage::db_url_from_path(env.root() / "tovalin_r.db"));
        storage::create_tables(db->engine());
        chat::ChatManager::initialize(db);
        // Declared outside the block because the factory holds a reference to it and the window
        // inside the block takes that factory.
        int managers = 0;
        {
            WindowServices services;
            services.config = &env.config();
            WindowPartsOptions parts;
            parts.workspace = env.root() / "workspace";
            // Replaces the hook that ends the process with one that does nothing, so the test
            // program keeps running.
            parts.events.end_process = [](int) {};
            install_account_services(services, parts);
            install_window_parts(services, parts);
            QVERIFY(services.dialogs.make_update_manager);
            QVERIFY(services.dialogs.make_update_notifier);
            // The real factory is copied out before its slot is overwritten. The wrapper holds
            // that copy, not a reference to services, which is moved from a few lines below.
            auto made = services.dialogs.make_update_manager;
            services.dialogs.make_update_manager = [&managers, made](boost::asio::any_io_executor executor) {
                ++managers;
                return made(executor);
            };
            auto w = std::make_unique<TovalinRGUIImproved>(std::move(services), nullptr);
            w->set_agent(std::make_shared<test::ScriptedAgent>());
            AutoUpdateManager* manager = w->update_manager();
            QVERIFY(manager);
            // The count is already 1 before any settings dialog has been opened, so the manager
            // comes with the window and not with the first dialog.
            QCOMPARE(managers, 1);

            // Two openings of the settings dialog: two dialog objects, one manager.
            for (int i = 0; i < 2; ++i) {
                w->_show_settings();
                SettingsPanel* panel = w->settings_panel();
                QVERIFY(panel);
                QVERIFY(panel->update_section()->checkEnabled());
                QVERIFY(panel->update_section()->listening());
                QVERIFY(panel->update_section()->built());
            }
            QCOMPARE(managers, 1);

            // The notifier the window makes in its last start-up step sits on the window's page.
            DialogPage* page = DialogPage::create(nullptr, nullptr);
            auto notifier = make_update_notifier(*w, page, *manager);
            // The factory hands back a more general pointer type; the cast proves that the real
            // notifier was made and gives the type the page is compared with.
            auto* real = dynamic_cast<UpdateNotifier*>(notifier.get());
            QVERIFY(real);
            QCOMPARE(page->updateNotifier(), real);
            notifier.reset();
            // Destroying the notifier must also clear the page's pointer to it, or the page would
            // keep a dangling one.
            QCOMPARE(page->updateNotifier(), nullptr);
        }
        // Runs after the block has closed, so the window is destroyed while the chat manager still
        // has this database.
        chat::ChatManager::initialize();
    }
};

TOVALIN_GUI_TEST_MAIN(WindowUpdatesTest)
#include "window_updates_qtest.moc"

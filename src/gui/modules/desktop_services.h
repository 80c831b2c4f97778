#pragma once
// What the window needs of the settings, account, update, market and WeChat-login side: the objects
// it creates and the calls it makes. That side plugs in through DialogServices; without it the window
// runs with no sign-in and no update check, and the buttons that would open its dialogs are disabled.

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "gui/modules/auth_service.h"
#include "gui/modules/settings_panel.h"
#include "gui/widgets/market_dialog.h"
#include "gui/widgets/user_info_bar.h"

namespace tovalin::gui {

class TovalinRGUIImproved;

class AutoUpdateManager;  // gui/modules/auto_update_manager.h

// What the window needs of its update notifier (gui/modules/update_notifier.h).
class UpdateNotifierSeam {
public:
    virtual ~UpdateNotifierSeam() = default;
    // Runs the manager's automatic check after its start-up delay; awaited on the manager's loop.
    virtual boost::asio::awaitable<void> initialize() = 0;
};

// How the window makes them. An empty factory means that part is not available.
struct DialogServices {
    std::function<std::unique_ptr<AuthService>()> make_auth_service;
    std::function<std::unique_ptr<UserInfoBar>(TovalinRGUIImproved&)> make_user_info_bar;
    // A new dialog object for every call.
    std::function<std::unique_ptr<SettingsPanel>(TovalinRGUIImproved&)> make_settings_panel;
    // The one update manager of the process, living on the given loop (the window's agent loop); the
    // window makes it when it is made, and every settings dialog uses it.
    std::function<std::unique_ptr<AutoUpdateManager>(boost::asio::any_io_executor)> make_update_manager;
    std::function<std::unique_ptr<UpdateNotifierSeam>(TovalinRGUIImproved&, AutoUpdateManager&)> make_update_notifier;
    std::function<std::unique_ptr<MarkketDialog>(TovalinRGUIImproved&)> make_market_dialog;
};

}  // namespace tovalin::gui

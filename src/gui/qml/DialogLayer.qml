import QtQuick
import Tovalin.Gui

// The window's dialogs over everything else: the sign-in dialog, the settings dialog and
// its add-profile form, the skill market.
Item {
    id: root
    implicitWidth: 1200
    implicitHeight: 800

    SettingsDialogView { panel: DialogPage.settingsDialog }
    SettingsAddProfileForm { panel: DialogPage.settingsDialog }
    LoginDialogView { dialog: DialogPage.loginDialog }
    MarketDialogView { dialog: DialogPage.marketDialog }
}

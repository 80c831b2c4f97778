import QtQuick
import Tovalin.Gui

// The window's dialogs over everything else: the sign-in dialog, the settings dialog and
// its add-profile form, and the update notifier's cards and dialogs.
Item {
    id: root
    implicitWidth: 1200
    implicitHeight: 800

    SettingsDialogView { panel: DialogPage.settingsDialog }
    SettingsAddProfileForm { panel: DialogPage.settingsDialog }
    SettingsUpdateDialogs { section: DialogPage.settingsDialog ? DialogPage.settingsDialog.updateSection : null }
    LoginDialogView { dialog: DialogPage.loginDialog }
    UpdateNotifierView { anchors.fill: parent; notifier: DialogPage.updateNotifier }
}

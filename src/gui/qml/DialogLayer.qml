import QtQuick
import Tovalin.Gui

// The window's dialogs over everything else: the sign-in dialog, the settings dialog and
// its add-profile form. Each is made when its view-model first opens it.
Item {
    id: root
    implicitWidth: 1200
    implicitHeight: 800

    LazyLoader {
        anchors.fill: parent
        wanted: DialogPage.settingsDialog !== null
                && (DialogPage.settingsDialog.open || DialogPage.settingsDialog.addProfileOpen)
        sourceComponent: Component {
            Item {
                SettingsDialogView { panel: DialogPage.settingsDialog }
                SettingsAddProfileForm { panel: DialogPage.settingsDialog }
            }
        }
    }
    LazyLoader {
        anchors.fill: parent
        wanted: DialogPage.loginDialog !== null && DialogPage.loginDialog.open
        sourceComponent: Component {
            Item { LoginDialogView { dialog: DialogPage.loginDialog } }
        }
    }
}

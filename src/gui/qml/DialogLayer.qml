import QtQuick
import Tovalin.Gui

// The window's dialogs over everything else: the sign-in dialog, the settings dialog with its
// add-profile form, and the WeChat QR login (opened from the settings dialog or by the window). Each is
// made when its view-model first opens it.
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
    LazyLoader {
        anchors.fill: parent
        wanted: DialogPage.wechatLoginDialog !== null && DialogPage.wechatLoginDialog.open
        sourceComponent: Component {
            Item { WechatLoginDialogView { dialog: DialogPage.wechatLoginDialog } }
        }
    }
}

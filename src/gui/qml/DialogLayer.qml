import QtQuick
import Tovalin.Gui

// The window's dialogs over everything else: the sign-in dialog, the settings dialog with
// its add-profile form, and the WeChat QR login (opened from the settings dialog or by the window).
Item {
    id: root
    implicitWidth: 1200
    implicitHeight: 800

    SettingsDialogView { panel: DialogPage.settingsDialog }
    SettingsAddProfileForm { panel: DialogPage.settingsDialog }
    LoginDialogView { dialog: DialogPage.loginDialog }
    WechatLoginDialogView { dialog: DialogPage.wechatLoginDialog }
}

import QtQuick
import Tovalin.Gui

// The window's dialogs over everything else: the sign-in dialog, the settings dialog with its
// add-profile form and its update card's dialogs, the WeChat QR login (opened from the settings dialog
// or by the window), the skill market, and the update notifier's cards and dialogs. Each is made when
// its view-model first opens it.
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
        wanted: DialogPage.settingsDialog !== null && DialogPage.settingsDialog.updateSection !== null
                && DialogPage.settingsDialog.updateSection.dialog.length > 0
        sourceComponent: Component {
            Item {
                SettingsUpdateDialogs {
                    section: DialogPage.settingsDialog ? DialogPage.settingsDialog.updateSection : null
                }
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
        readonly property UpdateNotifier notifier: DialogPage.updateNotifier
        wanted: notifier !== null && (notifier.cardKind.length > 0 || notifier.progressKind.length > 0
                                      || notifier.forceDialogOpen || notifier.confirmOpen || notifier.installingOpen)
        sourceComponent: Component {
            UpdateNotifierView { notifier: DialogPage.updateNotifier }
        }
    }
    LazyLoader {
        anchors.fill: parent
        wanted: DialogPage.wechatLoginDialog !== null && DialogPage.wechatLoginDialog.open
        sourceComponent: Component {
            Item { WechatLoginDialogView { dialog: DialogPage.wechatLoginDialog } }
        }
    }
    LazyLoader {
        anchors.fill: parent
        wanted: DialogPage.marketDialog !== null && DialogPage.marketDialog.open
        sourceComponent: Component {
            Item { MarketDialogView { dialog: DialogPage.marketDialog } }
        }
    }
}

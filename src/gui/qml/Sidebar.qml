import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovalin.Gui

// The left column: the sessions above, the settings, market and account buttons below.
Rectangle {
    id: root
    implicitWidth: 196
    implicitHeight: 600
    color: Theme.color("GREY_900")

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        // The session list.
        SessionSidebarView {
            Layout.fillWidth: true
            Layout.fillHeight: true
            sidebar: WindowParts.sidebar
        }

        Rectangle {
            Layout.fillWidth: true
            implicitHeight: 1
            color: Theme.color("GREY_800")
        }
        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 8
            Layout.rightMargin: 8
            Layout.topMargin: 6
            Layout.bottomMargin: 6
            spacing: 4
            SidebarButton {
                iconName: "SETTINGS_OUTLINED"
                tip: Tr.t("toolbar.tooltip.settings")
                enabled: App.settingsAvailable
                onClicked: App._show_settings()
            }
            SidebarButton {
                iconName: "SHOPPING_CART_OUTLINED"
                tip: "Market"
                enabled: App.marketAvailable
                onClicked: App._on_markket()
            }
            Item { Layout.fillWidth: true }
            // Signed in: the user's name, and a click signs out; otherwise a click opens sign-in.
            SidebarButton {
                readonly property UserInfoBar bar: DialogPage.userBar
                readonly property bool signedIn: bar !== null && bar.signedIn
                iconName: signedIn ? "ACCOUNT_CIRCLE" : "ACCOUNT_CIRCLE_OUTLINED"
                iconColor: signedIn ? Theme.color("BLUE_400") : Theme.color("GREY_500")
                iconSize: 20
                tip: signedIn ? bar.displayName : Tr.t("auth.click_to_login")
                enabled: App.accountAvailable && bar !== null
                onClicked: signedIn ? bar.logoutClick() : bar.click()
            }
        }
    }
}

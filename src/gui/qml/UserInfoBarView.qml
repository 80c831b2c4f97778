import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovalin.Gui

// The account bar: the click-to-sign-in entry, or the user's name with a sign-out button on hover.
Rectangle {
    id: root
    property UserInfoBar bar: null
    readonly property bool signedIn: bar !== null && bar.signedIn
    implicitWidth: 196
    implicitHeight: 43
    color: "transparent"

    Rectangle {
        anchors.top: parent.top
        width: parent.width
        height: 1
        color: Theme.color("GREY_800")
    }
    Rectangle {
        id: area
        y: 1
        width: parent.width
        height: 42
        color: hover.hovered ? Theme.color("GREY_800") : "transparent"
        HoverHandler {
            id: hover
            cursorShape: root.signedIn ? Qt.ArrowCursor : Qt.PointingHandCursor
            onHoveredChanged: if (root.bar) root.bar.hovered = hovered
        }
        TapHandler { enabled: !root.signedIn; onTapped: root.bar.click() }
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: root.signedIn ? 12 : 16
            anchors.rightMargin: root.signedIn ? 8 : 16
            spacing: 8
            MaterialIcon {
                name: root.signedIn ? "account_circle" : "account_circle_outlined"
                size: 24
                color: root.signedIn ? Theme.color("BLUE_400") : Theme.color("GREY_500")
            }
            Label {
                Layout.fillWidth: true
                text: root.signedIn ? root.bar.displayName : (root.bar ? root.bar.loginText : "")
                color: root.signedIn ? Theme.color("GREY_300") : Theme.color("GREY_500")
                font.pixelSize: 14
                elide: Text.ElideRight
                maximumLineCount: 1
            }
            ToolButton {
                visible: root.bar !== null && root.bar.logoutVisible
                implicitWidth: 28
                implicitHeight: 28
                padding: 0
                contentItem: MaterialIcon {
                    name: "logout"
                    size: 16
                    color: hover.hovered ? Theme.color("RED_400") : Theme.color("GREY_500")
                }
                background: Rectangle { radius: 14; color: parent.hovered ? Qt.rgba(1, 0.3, 0.3, 0.15) : "transparent" }
                ToolTip.visible: hovered
                ToolTip.text: root.bar ? root.bar.logoutTip : ""
                onClicked: root.bar.logoutClick()
            }
        }
    }
}

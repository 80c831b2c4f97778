import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovalin.Gui

// The bar under the input: the model selector, the token meter, the busy spinner and the status line.
Rectangle {
    id: root
    signal selectorClicked()
    // Opened from the keyboard: the menu takes it.
    signal selectorKeyed()
    // The model menu's first control: Tab goes there from the model button while the menu is open.
    property Item menuFirst: null
    readonly property Item selectorButton: selector

    implicitWidth: 800
    implicitHeight: 36
    color: Theme.color("GREY_900")
    // In a narrow window the bar narrows with the chat column (the drawer gives way to the chat, so at
    // 800 px it keeps some 600 px): below 680 px the token meter goes first, below 480 the token count,
    // and the model selector narrows, so that the status line keeps room to be read. Nothing on the bar
    // moves while an answer streams: the selector, the count and the spinner keep their widths (the
    // spinner's place is kept while it is hidden), and the status line takes what is left.
    readonly property bool showsTokens: width >= 480
    readonly property bool showsMeter: width >= 680

    Rectangle { width: parent.width; height: 1; color: Theme.color("GREY_800") }

    RowLayout {
        objectName: "bottomBarRow"
        anchors.fill: parent
        anchors.leftMargin: 20
        anchors.rightMargin: 20
        anchors.topMargin: 4
        anchors.bottomMargin: 4
        spacing: 12

        MaterialIcon { name: "MODEL_TRAINING"; size: 14; color: Theme.color("BLUE_400") }
        Rectangle {
            id: selector
            objectName: "modelSelectorButton"
            implicitWidth: 150
            implicitHeight: 26
            Layout.preferredWidth: root.width >= 560 ? 150 : 110
            Layout.minimumWidth: 90
            radius: 4
            color: Theme.color("GREY_800")
            border.width: 1
            border.color: Theme.color("GREY_700")
            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: 8
                anchors.rightMargin: 4
                spacing: 2
                Text {
                    textFormat: Text.PlainText
                    Layout.fillWidth: true
                    text: App.modelSelector.buttonText
                    color: Theme.color("GREY_300")
                    font.pixelSize: 11
                    elide: Text.ElideRight
                    maximumLineCount: 1
                }
                MaterialIcon { name: "ARROW_DROP_DOWN"; size: 16; color: Theme.color("GREY_400") }
            }
            MouseArea {
                id: selectorArea
                anchors.fill: parent
                hoverEnabled: true
                cursorShape: Qt.PointingHandCursor
                onClicked: root.selectorClicked()
            }
            // Reached with Tab; Space or Enter opens the menu, whose controls come next.
            activeFocusOnTab: true
            Keys.onSpacePressed: root.selectorKeyed()
            Keys.onReturnPressed: root.selectorKeyed()
            Keys.onEnterPressed: root.selectorKeyed()
            Keys.onTabPressed: (event) => {
                if (App.modelSelector.menuOpen && root.menuFirst) root.menuFirst.forceActiveFocus(Qt.TabFocusReason)
                else event.accepted = false
            }
            Accessible.role: Accessible.Button
            Accessible.name: App.modelSelector.buttonText
            // Not while its menu is open: the tip would lie over the menu's last row.
            ToolTip.visible: selectorArea.containsMouse && !App.modelSelector.menuOpen
            ToolTip.text: Tr.t("settings.sections.provider")
        }
        Rectangle { visible: root.showsTokens; implicitWidth: 1; implicitHeight: 16; color: Theme.color("GREY_700") }
        MaterialIcon { visible: root.showsTokens; name: "TOKEN"; size: 12; color: Theme.color("GREY_500") }
        Text {
            id: tokenText
            visible: root.showsTokens
            textFormat: Text.PlainText
            text: App.feedback.tokenText
            color: Theme.color("GREY_400")
            font.pixelSize: 11
            // As wide as a six-digit count of a six-digit window, so that the meter stays put as it counts.
            Layout.preferredWidth: Math.max(implicitWidth, tokenRoom.advanceWidth)
            TextMetrics { id: tokenRoom; font: tokenText.font; text: "000,000 / 000,000" }
        }
        Rectangle {
            visible: root.showsMeter
            implicitWidth: 80
            implicitHeight: 4
            radius: 2
            color: Theme.color("GREY_800")
            Rectangle {
                width: parent.width * App.feedback.tokenValue
                height: parent.height
                radius: 2
                color: Theme.color(App.feedback.tokenColor)
            }
        }
        // A long status (an error's whole text) is elided at its end, and shown whole on hover. It
        // takes the room the controls on its left leave, so it is elided inside the bar instead of
        // running on under the drawer.
        Text {
            id: statusLine
            objectName: "statusLine"
            Layout.fillWidth: true
            Layout.minimumWidth: 40
            horizontalAlignment: Text.AlignRight
            textFormat: Text.PlainText
            text: App.feedback.statusText.replace(/\n/g, " ")
            elide: Text.ElideRight
            maximumLineCount: 1
            color: Theme.color("GREY_500")
            font.pixelSize: 12
            HoverHandler { id: statusHover }
            ToolTip.visible: statusHover.hovered && statusLine.truncated
            ToolTip.text: App.feedback.statusText
            ToolTip.delay: 300
        }
        // Its place is kept while nothing runs.
        Item {
            implicitWidth: 20
            implicitHeight: 20
            BusyIndicator {
                anchors.fill: parent
                visible: App.isProcessing
                running: App.isProcessing
                padding: 0
            }
        }
    }
}

import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovalin.Gui

// A skill run inside a reply: live step rows, then the run's result.
Item {
    id: root
    // The renderer hands in the card's view-model; standing alone the card makes its own.
    property SkillExecutionView view: SkillExecutionView {}

    implicitWidth: 520
    implicitHeight: card.implicitHeight + 8

    Rectangle {
        id: card
        x: 48
        y: 4
        width: root.width - 48
        implicitHeight: column.implicitHeight + 16
        color: Theme.color("GREY_800")
        radius: 6

        Rectangle {
            width: 3
            height: parent.height
            radius: 1
            color: Theme.color(root.view.statusColor)
        }

        ColumnLayout {
            id: column
            x: 12 + 3
            y: 8
            width: card.width - 24 - 3
            spacing: 4

            RowLayout {
                spacing: 8
                MaterialIcon { name: root.view.icon; size: 18; color: Theme.color(root.view.statusColor) }
                Text {
                    textFormat: Text.PlainText
                    Layout.fillWidth: true
                    text: root.view.title
                    color: Theme.color("WHITE")
                    font.pixelSize: 13
                    font.weight: Font.Medium
                    elide: Text.ElideRight
                }
                Text {
                    textFormat: Text.PlainText
                    text: root.view.statusText
                    color: Theme.color(root.view.statusColor)
                    font.pixelSize: 11
                }
            }
            Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Theme.color("GREY_700") }

            // The expandable tile of steps.
            ItemDelegate {
                id: tileHeader
                Layout.fillWidth: true
                padding: 4
                contentItem: RowLayout {
                    width: tileHeader.availableWidth
                    ColumnLayout {
                        spacing: 0
                        Text { textFormat: Text.PlainText; text: root.view.stepsTitle; color: Theme.color("GREY_400"); font.pixelSize: 12 }
                        Text { textFormat: Text.PlainText; text: root.view.stepsSubtitle; color: Theme.color("GREY_500"); font.pixelSize: 10 }
                    }
                    Item { Layout.fillWidth: true }
                    MaterialIcon {
                        name: root.view.expanded ? "expand_less" : "expand_more"
                        size: 18
                        color: Theme.color("GREY_400")
                    }
                }
                onClicked: root.view.expanded = !root.view.expanded
            }
            Column {
                visible: root.view.expanded
                Layout.fillWidth: true
                spacing: 2
                Repeater {
                    model: root.view.steps
                    delegate: RowLayout {
                        id: stepRow
                        required property int number
                        required property string tool
                        required property string summary
                        required property string statusIcon
                        required property string statusColor
                        required property bool hasBadge
                        required property string badgeText
                        required property string badgeBackground
                        required property string badgeColor
                        width: column.width
                        spacing: 6
                        Text {
                            textFormat: Text.PlainText
                            Layout.preferredWidth: 24
                            horizontalAlignment: Text.AlignHCenter
                            text: stepRow.number
                            font.bold: true
                            font.pixelSize: 11
                            color: Theme.color(stepRow.statusColor)
                        }
                        Text {
                            textFormat: Text.PlainText
                            Layout.preferredWidth: 100
                            text: stepRow.tool
                            elide: Text.ElideRight
                            font.pixelSize: 11
                            color: Theme.color("WHITE")
                        }
                        MaterialIcon { name: stepRow.statusIcon; size: 14; color: Theme.color(stepRow.statusColor) }
                        Rectangle {
                            visible: stepRow.hasBadge
                            implicitWidth: badge.implicitWidth + 8
                            implicitHeight: badge.implicitHeight + 2
                            radius: 3
                            color: Theme.color(stepRow.badgeBackground)
                            Text {
                                textFormat: Text.PlainText
                                id: badge
                                anchors.centerIn: parent
                                text: stepRow.badgeText
                                font.bold: true
                                font.pixelSize: 9
                                color: Theme.color(stepRow.badgeColor)
                            }
                        }
                        Text {
                            textFormat: Text.PlainText
                            Layout.fillWidth: true
                            text: stepRow.summary
                            elide: Text.ElideRight
                            font.pixelSize: 10
                            color: Theme.color("GREY_400")
                        }
                    }
                }
            }

            // The result panel, once the run has finished.
            Rectangle {
                visible: root.view.resultVisible
                Layout.fillWidth: true
                Layout.topMargin: 8
                implicitHeight: resultColumn.implicitHeight + 16
                color: Theme.color("GREY_900")
                radius: 4
                ColumnLayout {
                    id: resultColumn
                    x: 8
                    y: 8
                    width: parent.width - 16
                    spacing: 4
                    Text {
                        textFormat: Text.PlainText
                        visible: root.view.finalResponse.length > 0
                        text: Tr.t("chat.result_label")
                        font.bold: true
                        font.pixelSize: 12
                        color: Theme.color("WHITE")
                    }
                    Rectangle {
                        visible: root.view.finalResponse.length > 0
                        Layout.fillWidth: true
                        implicitHeight: response.implicitHeight + 16
                        color: Theme.color("GREY_800")
                        radius: 4
                        TextEdit {
                            id: response
                            x: 8
                            y: 8
                            width: parent.width - 16
                            text: root.view.finalResponse
                            readOnly: true
                            selectByMouse: true
                            wrapMode: TextEdit.Wrap
                            textFormat: TextEdit.PlainText
                            font.pixelSize: 11
                            color: Theme.color("GREY_300")
                        }
                    }
                    Rectangle {
                        visible: root.view.statItems.length > 0
                        Layout.fillWidth: true
                        implicitHeight: 1
                        color: Theme.color("GREY_700")
                    }
                    Text {
                        textFormat: Text.PlainText
                        visible: root.view.statItems.length > 0
                        text: Tr.t("chat.stats_label")
                        font.pixelSize: 11
                        color: Theme.color("GREY_400")
                    }
                    Repeater {
                        model: root.view.statItems
                        delegate: Text {
                            required property string modelData
                            Layout.fillWidth: true
                            text: "• " + modelData
                            wrapMode: Text.Wrap
                            font.pixelSize: 10
                            color: Theme.color("GREY_300")
                        }
                    }
                    Rectangle {
                        visible: root.view.errorText.length > 0
                        Layout.fillWidth: true
                        implicitHeight: 1
                        color: Theme.color("GREY_700")
                    }
                    Text {
                        textFormat: Text.PlainText
                        visible: root.view.errorText.length > 0
                        text: Tr.t("chat.error_label")
                        font.pixelSize: 11
                        color: Theme.color("RED_400")
                    }
                    Text {
                        textFormat: Text.PlainText
                        visible: root.view.errorText.length > 0
                        Layout.fillWidth: true
                        text: root.view.errorText
                        wrapMode: Text.Wrap
                        font.pixelSize: 10
                        color: Theme.color("RED_300")
                    }
                }
            }
        }
    }
}

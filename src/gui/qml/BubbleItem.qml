import QtQuick
import QtQuick.Layouts
import Tovalin.Gui

// One item of a streaming bubble, drawn by its kind.
Loader {
    id: bubble
    property MessageRenderer renderer: null
    property string kind: "notice"
    property string text: ""
    property string noticeKind: "info"
    property string params: ""
    property QtObject view: null
    property string borderColor: "BLUE_400"
    property string arrow: ""
    property int group: -1
    sourceComponent: kind === "notice" ? notice
                   : kind === "step" ? stepHeader
                   : kind === "step_text" ? stepText
                   : kind === "tool" ? toolCard
                   : kind === "skill" ? skillCard : errorBox

    Component {
        id: notice
        SystemMessageWidget { width: bubble.width; message: bubble.text; kind: bubble.noticeKind }
    }
    Component {
        id: stepHeader
        Item {
            width: bubble.width
            implicitHeight: header.height + 8
            Rectangle {
                id: header
                x: 20
                y: 4
                width: parent.width - 20
                height: label.implicitHeight + 16
                radius: 6
                color: Theme.color("GREY_800")
                border.width: 0
                Rectangle { width: 3; height: parent.height; radius: 1; color: Theme.color(bubble.borderColor) }
                Rectangle {
                    anchors.fill: parent
                    radius: 6
                    color: "transparent"
                    border.width: 1
                    border.color: Theme.color("GREY_700")
                }
                Text {
                    textFormat: Text.PlainText
                    id: label
                    x: 15
                    anchors.verticalCenter: parent.verticalCenter
                    width: parent.width - 50
                    text: bubble.text
                    elide: Text.ElideRight
                    color: Theme.color("BLUE_300")
                    font.pixelSize: 12
                }
                MaterialIcon {
                    visible: bubble.arrow.length > 0
                    anchors.right: parent.right
                    anchors.rightMargin: 10
                    anchors.verticalCenter: parent.verticalCenter
                    name: bubble.arrow.length > 0 ? bubble.arrow : "expand_more"
                    size: 16
                    color: Theme.color("GREY_400")
                }
                MouseArea {
                    anchors.fill: parent
                    enabled: bubble.arrow.length > 0
                    cursorShape: enabled ? Qt.PointingHandCursor : Qt.ArrowCursor
                    onClicked: if (bubble.renderer) bubble.renderer.toggleStep(bubble.group)
                }
            }
        }
    }
    Component {
        id: stepText
        Item {
            width: bubble.width
            implicitHeight: panel.height
            Rectangle {
                id: panel
                x: 48
                width: parent.width - 48
                height: stepMarkdown.implicitHeight + 16
                radius: 6
                color: Theme.color("GREY_900")
                TextEdit {
                    id: stepMarkdown
                    x: 8
                    y: 8
                    width: parent.width - 16
                    readOnly: true
                    selectByMouse: true
                    wrapMode: TextEdit.Wrap
                    textFormat: TextEdit.RichText
                    color: Theme.color("GREY_300")
                    font.pixelSize: 13
                    MarkdownStyler { id: stepStyler; markdown: bubble.text; font: stepMarkdown.font }
                    MarkdownTableGrid { anchors.fill: parent; document: stepMarkdown.textDocument }
                    Component.onCompleted: stepStyler.target = textDocument
                }
            }
        }
    }
    Component {
        id: toolCard
        SkillCallWidget {
            width: bubble.width
            skillName: bubble.view ? bubble.view.skillName : ""
            status: bubble.view ? bubble.view.status : "running"
            result: bubble.view ? bubble.view.result : null
            paramsText: bubble.params
        }
    }
    Component {
        id: skillCard
        SkillExecutionWidget {
            width: bubble.width
            view: bubble.view
        }
    }
    Component {
        id: errorBox
        Rectangle {
            width: bubble.width
            implicitHeight: errorText.implicitHeight + 16
            radius: 4
            color: Theme.color("RED_900")
            Text {
                textFormat: Text.PlainText
                id: errorText
                x: 8
                y: 8
                width: parent.width - 16
                text: bubble.text
                wrapMode: Text.Wrap
                // RED_400 on RED_900 reads at 1.9:1; RED_50 at 5.7:1.
                color: Theme.color("RED_50")
                font.pixelSize: 13
            }
        }
    }
}

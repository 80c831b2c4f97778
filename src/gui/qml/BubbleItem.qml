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
                height: stepColumn.height + 16
                radius: 6
                color: Theme.color("GREY_900")
                // The step's text in blocks, as the main text: prose wraps in the panel; a table
                // scrolls sideways inside it; code is a box.
                Column {
                    id: stepColumn
                    objectName: "stepText"
                    x: 8
                    y: 8
                    width: parent.width - 16
                    Repeater {
                        model: bubble.view
                        delegate: Loader {
                            id: stepPiece
                            required property string blockText
                            required property string kind
                            required property string code
                            required property string language
                            required property bool continues
                            required property bool goesOn
                            required property int gap
                            required property int tableColumns
                            // Inside list items: as far in as the items' text (Qt's 40 pixels a level).
                            required property int indent
                            x: indent * 40
                            sourceComponent: kind === "code" ? stepCode : tableColumns > 0 ? stepTable : stepMarkdown
                            Component {
                                id: stepMarkdown
                                MarkdownBlock {
                                    width: stepColumn.width - stepPiece.x
                                    topPadding: stepPiece.gap
                                    markdown: stepPiece.blockText
                                    color: Theme.color("GREY_300")
                                    font.pixelSize: 13
                                }
                            }
                            Component {
                                id: stepTable
                                MarkdownTable {
                                    width: stepColumn.width - stepPiece.x
                                    topPadding: stepPiece.gap
                                    columns: stepPiece.tableColumns
                                    markdown: stepPiece.blockText
                                    pictured: true
                                    textColor: Theme.color("GREY_300")
                                    fontSize: 13
                                }
                            }
                            Component {
                                id: stepCode
                                Item {
                                    width: stepColumn.width - stepPiece.x
                                    height: box.height + (stepPiece.continues ? 0 : 4) + (stepPiece.goesOn ? 0 : 4)
                                    CodeBlock {
                                        id: box
                                        y: stepPiece.continues ? 0 : 4
                                        width: parent.width
                                        code: stepPiece.code
                                        language: stepPiece.language
                                        continues: stepPiece.continues
                                        goesOn: stepPiece.goesOn
                                    }
                                }
                            }
                        }
                    }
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

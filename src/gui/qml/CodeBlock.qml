import QtQuick
import QtQuick.Controls
import Tovalin.Gui

// A code box with its language and a copy button. The code wraps inside the box, so no line runs past
// the bubble, and a wrapped line's continuation hangs under its own text, two columns in, behind a
// mark (CodeWrap): it never reads as a line of its own. (Wrapped rather than scrolled sideways: a long
// block is shown in pieces, and one sideways scroll per piece would tear the box's lines apart.) A
// long code block comes in pieces (laid out one by one): the pieces of one block draw
// one box, a piece that continues the previous one without header and top edge, one that goes on in
// the next without bottom edge.
Item {
    id: root
    objectName: "codeBlock"
    property string code: ""
    property alias language: view.language
    // What the copy button copies: the code of every piece of the box (the piece's own code when empty).
    property string copyText: ""
    property bool continues: false
    property bool goesOn: false
    // The code's text view, for tests that check nothing of it is cut off.
    readonly property alias codeText: codeEdit

    // A growing piece takes only the code added to it: the lines it shows keep their layout and
    // their nodes (its whole text set again was laid out twice and drawn anew at every piece).
    property string shownCode: ""
    function showCode() {
        if (shownCode.length > 0 && code.length > shownCode.length && code.startsWith(shownCode))
            codeEdit.insert(codeEdit.length, code.substring(shownCode.length))
        else
            codeEdit.text = code
        shownCode = code
    }
    onCodeChanged: showCode()
    Component.onCompleted: if (shownCode !== code) showCode()

    implicitWidth: 400
    implicitHeight: column.y + column.height + (goesOn ? 0 : 16)
    // A joined piece's box reaches past the piece's edge by its corner, which the clip cuts off.
    clip: continues || goesOn

    Rectangle {
        y: root.continues ? -16 : 0
        width: root.width
        height: root.height - y + (root.goesOn ? 16 : 0)
        color: Theme.color("GREY_900")
        radius: 8
        border.width: 1
        border.color: Theme.color("GREY_800")
    }

    CodeBlockView {
        id: view
        code: root.copyText.length > 0 ? root.copyText : root.code
        onCopied: (message) => {
            if (!root.copiedTip) root.copiedTip = copiedTipComponent.createObject(copyButton)
            root.copiedTip.show(message, 1500)
        }
    }
    // Made on the first copy: a popup for every box (a streamed answer makes one at every code piece)
    // was a tenth of a box's making.
    property ToolTip copiedTip: null
    Component {
        id: copiedTipComponent
        ToolTip {}
    }

    // Plain positioning, not a layout: a layout asks the text view for its unwrapped width too, which
    // lays the code out twice.
    Column {
        id: column
        x: 16
        y: root.continues ? 0 : 16
        width: Math.max(0, root.width - 32)

        Item {
            visible: !root.continues
            width: column.width
            // Not from `visible`, which reads false under a hidden parent: a box made out of sight
            // would lose its header's height.
            height: root.continues ? 0 : 28 + 8
            Text {
                textFormat: Text.PlainText
                anchors.verticalCenter: copyButton.verticalCenter
                text: view.languageLabel
                color: Theme.color("GREY_400")
                font.pixelSize: 11
                font.weight: Font.Medium
            }
            // A plain item, not a control: a control with its style was a sixth of a box's making,
            // and a streamed answer makes a box at every code piece.
            Item {
                id: copyButton
                objectName: "copyButton"
                anchors.right: parent.right
                width: 28
                height: 28
                readonly property bool hovered: copyArea.containsMouse
                signal clicked()
                onClicked: view.copy(root.Window.window !== null)
                activeFocusOnTab: true
                Keys.onSpacePressed: clicked()
                Keys.onReturnPressed: clicked()
                Accessible.role: Accessible.Button
                Accessible.name: "Copy code"
                Accessible.onPressAction: clicked()
                Rectangle {
                    anchors.fill: parent
                    radius: 4
                    color: copyArea.pressed ? Theme.withOpacity("WHITE", 0.16)
                                            : copyButton.hovered || copyButton.activeFocus ? Theme.withOpacity("WHITE", 0.1)
                                                                                            : "transparent"
                }
                MaterialIcon { anchors.centerIn: parent; name: "content_copy"; size: 16; color: Theme.color("GREY_400") }
                MouseArea {
                    id: copyArea
                    anchors.fill: parent
                    hoverEnabled: true
                    cursorShape: Qt.PointingHandCursor
                    onClicked: copyButton.clicked()
                }
                ToolTip.visible: hovered
                ToolTip.text: "Copy code"
            }
        }
        TextEdit {
            id: codeEdit
            width: column.width
            readOnly: true
            selectByMouse: true
            wrapMode: TextEdit.Wrap
            textFormat: TextEdit.PlainText
            color: Theme.color("GREY_300")
            selectionColor: Theme.color("BLUE_400")
            font.family: Theme.monoFont
            font.pixelSize: 13
            CodeWrap { id: wrap; document: codeEdit.textDocument; font: codeEdit.font }
            Repeater {
                model: wrap.marks
                Text {
                    required property point modelData
                    x: modelData.x
                    y: modelData.y
                    text: wrap.markText
                    textFormat: Text.PlainText
                    color: Theme.color("GREY_600")
                    font: codeEdit.font
                }
            }
        }
    }
}

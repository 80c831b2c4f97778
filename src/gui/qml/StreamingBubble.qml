import QtQuick
import QtQuick.Layouts
import Tovalin.Gui

// The assistant's bubble while its reply streams: notices, step groups, tool and skill cards above
// the reply's main text.
Item {
    id: root
    objectName: "streamingBubble"
    property MessageRenderer renderer: null
    // The renderer this bubble shows lives while the bubble does (MessageRenderer.viewAttached).
    property MessageRenderer shownRenderer: null

    function showRenderer() {
        if (shownRenderer === renderer) return
        if (shownRenderer) shownRenderer.viewDetached()
        shownRenderer = renderer
        if (shownRenderer) shownRenderer.viewAttached()
    }
    onRendererChanged: showRenderer()
    Component.onCompleted: showRenderer()
    Component.onDestruction: if (shownRenderer) shownRenderer.viewDetached()

    implicitWidth: 800
    // Laid out as the finished message that takes its place (ChatMessage): the same margins, the same
    // bubble width and the text at the same place in it, so the end of the stream moves nothing.
    implicitHeight: row.implicitHeight + 16
    // The widest an answer's bubble is (ChatList.widestAnswer); the chat column decides below that.
    property int widestBubble: 900
    // The part of the bubble the list shows or is about to show, in the bubble's own coordinates: a
    // finished block of the main text outside it lets its view go and keeps its height (the window
    // draws every node of every view it holds at each frame, and a long answer's views cost more
    // than a frame has).
    property real shownTop: -Infinity
    property real shownBottom: Infinity
    // The part of the bubble inside the list's view: a block's view outside it is not drawn (its nodes
    // leave the scene, which the window otherwise moves, sorts and clips at every frame).
    property real viewTop: -Infinity
    property real viewBottom: Infinity

    RowLayout {
        id: row
        y: 8
        width: root.width
        spacing: 12

        Rectangle {
            Layout.alignment: Qt.AlignTop
            implicitWidth: 40
            implicitHeight: 40
            radius: 20
            color: Theme.color("GREEN_700")
            MaterialIcon { anchors.centerIn: parent; name: "smart_toy"; size: 22; color: Theme.color("WHITE") }
        }
        ColumnLayout {
            Layout.alignment: Qt.AlignTop
            spacing: 4

            Rectangle {
                id: box
                objectName: "bubble"
                implicitWidth: Math.max(0, Math.min(root.widestBubble, root.width - 52))
                implicitHeight: content.implicitHeight + 32
                // The shadow two pixels down, as under the finished message.
                Layout.bottomMargin: 2
                radius: 16
                color: Theme.color("GREY_800")
                Rectangle { z: -1; y: 2; width: parent.width; height: parent.height; radius: parent.radius; color: Theme.color("BLACK12") }
                // The corner next to the avatar is sharper (radius 4).
                Rectangle { width: 16; height: 16; radius: 4; color: parent.color }

                ColumnLayout {
                    id: content
                    x: 16
                    y: 16
                    width: box.width - 32
                    spacing: 10

                    Repeater {
                        model: root.renderer ? root.renderer.items : null
                        delegate: Item {
                            id: entry
                            required property string kind
                            required property string text
                            required property string noticeKind
                            required property string params
                            required property QtObject view
                            required property bool shown
                            required property string borderColor
                            required property string arrow
                            required property int group
                            Layout.fillWidth: true
                            // A folded step's body takes no room.
                            visible: shown
                            implicitHeight: shown ? bubbleItem.implicitHeight : 0
                            BubbleItem {
                                id: bubbleItem
                                width: entry.width
                                active: entry.shown
                                renderer: root.renderer
                                kind: entry.kind
                                text: entry.text
                                noticeKind: entry.noticeKind
                                params: entry.params
                                view: entry.view
                                borderColor: entry.borderColor
                                arrow: entry.arrow
                                group: entry.group
                            }
                        }
                    }
                    // The main text, on the bubble itself as in the finished message (no frame of its
                    // own, which narrowed it): finished Markdown blocks, the last of them the block
                    // that is still growing.
                    Item {
                        id: mainBox
                        visible: root.renderer !== null && root.renderer.contentVisible && root.renderer.hasText
                        Layout.fillWidth: true
                        implicitHeight: mainColumn.implicitHeight
                        Column {
                            id: mainColumn
                            width: parent.width
                            Repeater {
                                id: pieces
                                model: root.renderer ? root.renderer.blocks : null
                                // Markdown, or a fenced code block as a code box (its pieces one box).
                                delegate: Item {
                                    id: piece
                                    required property int index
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
                                    readonly property real innerWidth: width - indent * 40
                                    // A code box keeps apart from the text around it, its pieces do not.
                                    width: mainColumn.width
                                    readonly property int topGap: kind === "code" && !continues && index > 0 ? 8 : 0
                                    readonly property int bottomGap: kind === "code" && !goesOn ? 8 : 0
                                    // Its top in the bubble's coordinates.
                                    readonly property real topInBubble: 8 + 16 + mainBox.y + y
                                    // The growing last block always has its view. The kept height (that of its last
                                    // view), not the height: the height follows the view, which follows `near`.
                                    readonly property bool near: index === pieces.count - 1 ||
                                        (topInBubble + keptHeight >= root.shownTop && topInBubble <= root.shownBottom)
                                    property real keptHeight: 0
                                    // A view just made, or given new text, takes its height over the next
                                    // frames (a code box's column is placed at a frame's polish, a Markdown view
                                    // takes new text after a frame): until two frames have been drawn it stays,
                                    // so the height it keeps is its laid-out one. A view let go before kept its
                                    // first line's height, which moved the pieces below it near, whose new views
                                    // did the same, and the bubble shrank by half.
                                    property int freshFrames: 0
                                    readonly property bool fresh: freshFrames > 0
                                    function refresh() { if (pieceLoader.status === Loader.Ready) freshFrames = 2 }
                                    onBlockTextChanged: refresh()
                                    onCodeChanged: refresh()
                                    Connections {
                                        target: piece.fresh ? root.Window.window : null
                                        function onFrameSwapped() { piece.freshFrames-- }
                                    }
                                    height: pieceLoader.status === Loader.Ready ? pieceLoader.height : keptHeight
                                    // The loaded view sets its own width: a loader given a width asks its view
                                    // for its unwrapped width too, which lays a text view out twice.
                                    Loader {
                                        id: pieceLoader
                                        x: piece.indent * 40
                                        active: piece.keptHeight === 0 || piece.near || piece.fresh
                                        visible: piece.topInBubble + piece.height >= root.viewTop && piece.topInBubble <= root.viewBottom
                                        onLoaded: piece.refresh()
                                        // Made again as it comes near: in slices, with its height kept.
                                        asynchronous: piece.keptHeight > 0
                                        onHeightChanged: if (item !== null && height > 0) piece.keptHeight = height
                                        sourceComponent: piece.kind === "code" ? codePiece
                                                       : piece.tableColumns > 0 ? tablePiece : markdownPiece
                                    }
                                    Component {
                                        id: markdownPiece
                                        MarkdownBlock { width: piece.innerWidth; topPadding: piece.gap; markdown: piece.blockText }
                                    }
                                    Component {
                                        id: tablePiece
                                        MarkdownTable { width: piece.innerWidth; topPadding: piece.gap; columns: piece.tableColumns; markdown: piece.blockText; pictured: true }
                                    }
                                    Component {
                                        id: codePiece
                                        Item {
                                            width: piece.innerWidth
                                            height: box.height + piece.topGap + piece.bottomGap
                                            CodeBlock {
                                                id: box
                                                y: piece.topGap
                                                width: piece.innerWidth
                                                code: piece.code
                                                language: piece.language
                                                continues: piece.continues
                                                goesOn: piece.goesOn
                                            }
                                        }
                                    }
                                }
                            }
                        }
                    }
                }
            }
            Text {
                textFormat: Text.PlainText
                text: root.renderer ? root.renderer.timeText : ""
                color: Theme.color("GREY_500")
                font.pixelSize: 10
            }
        }
        Item { Layout.fillWidth: true }
    }
}

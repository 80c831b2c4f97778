import QtQuick
import QtQuick.Layouts
import Tovalin.Gui

// A finished chat bubble: avatar, content and the metadata line under it.
Item {
    id: root
    property alias text: view.text
    property alias isUser: view.isUser
    property alias timestamp: view.timestamp
    property alias maxWidth: view.maxWidth
    property alias steps: view.steps
    property alias durationSeconds: view.durationSeconds
    property alias modelName: view.modelName
    property alias delivery: view.delivery
    property bool showAvatar: true
    // Every block laid out. A long message takes its blocks over several frames and shows when all
    // are there, so the window never stalls on one long answer.
    // (A message has at least one block: before its blocks are made it is not ready either.)
    readonly property bool ready: blockRepeater.count > 0 && loadedBlocks >= blockRepeater.count
    property int loadedBlocks: 0
    // The part of the message the list shows or is about to show, in the message's own coordinates.
    // A block laid out once and then outside it lets its view go and keeps its height: the window
    // draws every node of every view it holds at each frame, shown or not, and a long answer's
    // views made every frame of a scroll cost more than the frame has.
    property real shownTop: -Infinity
    property real shownBottom: Infinity
    // The part of the message inside the list's view: a block's view outside it is not drawn (its
    // nodes leave the scene, which the window otherwise moves, sorts and clips at every frame).
    property real viewTop: -Infinity
    property real viewBottom: Infinity
    // Blocks let their views go once the message has shown for a moment: a text view settles its
    // height in the turns after it is made, and a view let go before would keep a height it then
    // changes when it comes back.
    // They go a few at a time (the first `cullable` blocks may go; blocks near the shown part cost no
    // step): a long answer's views all let go at once took one turn of 10-20 ms to destroy.
    property int cullable: 0
    // Every block far from the shown part has let its view go. A message that replaces a streamed
    // bubble waits for this behind it: the frame that shows a message makes the nodes of every view it
    // holds.
    readonly property bool settled: ready && cullable >= blockRepeater.count
    // Set as the message takes a streamed bubble's place: the views it holds stay until the next frame
    // has drawn it. Until the list has laid the row out at its new height, the view's place in the
    // message is not yet where it will be, and every block would seem far.
    property bool holdViews: false
    onHoldViewsChanged: {
        for (let i = 0; i < blockRepeater.count; ++i) {
            const block = blockRepeater.itemAt(i)
            if (block) block.held = holdViews && block.hasView
        }
    }
    Connections {
        target: root.holdViews ? root.Window.window : null
        function onFrameSwapped() { root.holdViews = false }
    }
    onReadyChanged: if (ready) cullingTimer.start()
    Timer {
        id: cullingTimer
        interval: 250
        onTriggered: {
            let far = 0
            let next = root.cullable
            for (; next < blockRepeater.count && far < 4; ++next) {
                const block = blockRepeater.itemAt(next)
                if (block && !block.near) ++far
            }
            root.cullable = next
            if (root.cullable < blockRepeater.count) {
                interval = 16
                start()
            }
        }
    }

    implicitWidth: row.implicitWidth
    implicitHeight: ready ? row.implicitHeight + 16 : 0
    visible: ready

    ChatMessageView { id: view }
    // The bubble never passes the chat column's edge (the workspace drawer may narrow the column).
    readonly property int shownWidth: Math.max(0, Math.min(view.bubbleWidth, root.width - (root.showAvatar ? 52 : 0)))

    RowLayout {
        id: row
        y: 8
        width: root.width
        spacing: 0
        layoutDirection: view.isUser ? Qt.RightToLeft : Qt.LeftToRight

        Rectangle {
            visible: root.showAvatar
            Layout.alignment: Qt.AlignTop
            Layout.leftMargin: view.isUser ? 12 : 0
            Layout.rightMargin: view.isUser ? 0 : 12
            implicitWidth: 40
            implicitHeight: 40
            radius: 20
            color: Theme.color(view.avatarColor)
            MaterialIcon { anchors.centerIn: parent; name: view.avatarIcon; size: 22; color: Theme.color("WHITE") }
        }

        ColumnLayout {
            Layout.alignment: Qt.AlignTop
            spacing: 4

            Item {
                Layout.alignment: view.isUser ? Qt.AlignRight : Qt.AlignLeft
                implicitWidth: root.shownWidth
                implicitHeight: bubble.height + 2

                // The bubble's shadow, two pixels down.
                Rectangle {
                    y: 2
                    width: bubble.width
                    height: bubble.height
                    radius: bubble.radius
                    color: Theme.color("BLACK12")
                }
                Rectangle {
                    id: bubble
                    objectName: "bubble"
                    width: root.shownWidth
                    height: content.implicitHeight + 32
                    radius: 16
                    color: Theme.color(view.bubbleColor)
                    // The corner next to the avatar is sharper (radius 4).
                    Rectangle {
                        width: 16
                        height: 16
                        radius: 4
                        x: view.isUser ? parent.width - width : 0
                        color: parent.color
                    }

                    Column {
                        id: content
                        x: 16
                        y: 16
                        width: bubble.width - 32
                        Repeater {
                            id: blockRepeater
                            model: view.blocks
                            delegate: Item {
                                id: block
                                required property int index
                                required property string kind
                                required property string text
                                required property string language
                                required property string html
                                required property bool joined
                                required property bool goesOn
                                required property string copyText
                                required property int gap
                                required property int tableColumns
                                // Inside list items (code in an item, or the item's text after it): as
                                // far in as the items' text, Qt's 40 pixels a list level.
                                required property int indent
                                readonly property real innerWidth: width - indent * 40
                                property bool counted: false
                                readonly property bool hasView: loader.status === Loader.Ready
                                // Keeps its view while the message holds its views.
                                property bool held: false
                                // The height of its view, kept while the view is let go.
                                property real keptHeight: 0
                                // Its top in the message's coordinates: the bubble's content starts 24 below.
                                readonly property real topInMessage: 24 + y
                                readonly property bool near: topInMessage + height >= root.shownTop && topInMessage <= root.shownBottom
                                width: content.width
                                // The gap above it: none inside a code box or a paragraph cut for its
                                // length, a reader's spacing between paragraphs, tables and headings.
                                height: loader.y + (loader.status === Loader.Ready ? loader.height : keptHeight)
                                Component.onDestruction: if (counted) root.loadedBlocks--
                                // The loaded view sets its own width: a loader given a width asks its
                                // view for its unwrapped width too, which lays a text view out twice.
                                Loader {
                                    id: loader
                                    x: block.indent * 40
                                    y: block.gap
                                    visible: block.topInMessage + block.height >= root.viewTop && block.topInMessage <= root.viewBottom
                                    // Laid out once for its height, then, once the message has shown (its
                                    // blocks in their places), only near the shown part.
                                    active: !block.counted || block.index >= root.cullable || block.near || block.held
                                    onHeightChanged: if (item !== null && height > 0) block.keptHeight = height
                                    asynchronous: view.loadsInSteps
                                    sourceComponent: block.kind === "code" ? codeBlock
                                                   : block.kind === "markdown" ? (block.tableColumns > 0 ? tableText : markdownText)
                                                   : block.kind === "rich" ? richText : plainText
                                    onLoaded: if (!block.counted) { block.counted = true; root.loadedBlocks++ }
                                }
                                Component {
                                    id: markdownText
                                    TextEdit {
                                        id: markdownEdit
                                        width: block.innerWidth
                                        readOnly: true
                                        selectByMouse: true
                                        wrapMode: TextEdit.Wrap
                                        textFormat: TextEdit.RichText
                                        color: Theme.color("WHITE")
                                        selectionColor: Theme.color("BLUE_400")
                                        font.pixelSize: 14
                                        onLinkActivated: (link) => view.openLink(link)
                                        // Copies with the lists' numbers as shown (the view's own copy loses them).
                                        Keys.onPressed: (event) => { if (event.matches(StandardKey.Copy) && styler.copySelection(selectionStart, selectionEnd)) event.accepted = true }
                                        MarkdownStyler { id: styler; markdown: block.text; font: markdownEdit.font }
                                        MarkdownTableGrid { anchors.fill: parent; document: markdownEdit.textDocument }
                                        Component.onCompleted: styler.target = textDocument
                                    }
                                }
                                Component {
                                    id: tableText
                                    MarkdownTable { width: block.innerWidth; columns: block.tableColumns; markdown: block.text }
                                }
                                Component {
                                    id: richText
                                    TextEdit {
                                        text: block.html
                                        width: block.width
                                        readOnly: true
                                        selectByMouse: true
                                        wrapMode: TextEdit.Wrap
                                        textFormat: TextEdit.RichText
                                        color: Theme.color("WHITE")
                                        selectionColor: Theme.color("BLUE_400")
                                        font.pixelSize: 14
                                    }
                                }
                                Component {
                                    id: plainText
                                    TextEdit {
                                        text: block.text
                                        width: block.width
                                        readOnly: true
                                        selectByMouse: true
                                        wrapMode: TextEdit.Wrap
                                        textFormat: TextEdit.PlainText
                                        color: Theme.color("WHITE")
                                        selectionColor: Theme.color("BLUE_400")
                                        font.pixelSize: 14
                                    }
                                }
                                Component {
                                    id: codeBlock
                                    CodeBlock {
                                        width: block.innerWidth
                                        code: block.text
                                        language: block.language
                                        continues: block.joined
                                        goesOn: block.goesOn
                                        copyText: block.copyText
                                    }
                                }
                            }
                        }
                    }
                }
            }
            Text {
                textFormat: Text.PlainText
                Layout.alignment: view.isUser ? Qt.AlignRight : Qt.AlignLeft
                text: view.metadata
                color: Theme.color("GREY_500")
                font.pixelSize: 10
            }
        }

        Item { Layout.fillWidth: true }
    }
}

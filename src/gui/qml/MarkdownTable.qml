import QtQuick
import QtQuick.Controls
import Tovalin.Gui

// A Markdown table in a bubble. Its cells break between words only, and each column is given some
// room, so a wide table never wraps to a letter a line in a narrow chat: it is laid out as wide as
// that needs and, when that is wider than the bubble, scrolls sideways inside it (the scroll bar under
// it, a drag or a sideways wheel). The wheel's up and down still scroll the chat.
//
// `pictured` (a reply that streams): the table is drawn as a picture made off the GUI thread, and
// becomes text, to select or to follow a link, once the pointer moves over it. A growing table
// laid out again as text at every piece held the window for most of a frame.
Flickable {
    id: root
    objectName: "markdownTable"
    property string markdown: ""
    // Space above the table (the gap to the block before it).
    property real topPadding: 0
    // The narrowest a column is laid out (about a dozen Latin or six CJK characters): a column's
    // text wraps at its words within it.
    readonly property int columnWidth: 96
    // The table's columns (its header's cells).
    property int columns: 0
    property bool pictured: false
    property color textColor: Theme.color("WHITE")
    property int fontSize: 14
    // Text once asked for (the pointer came over the picture, or the table is too large for one).
    property bool madeText: false
    readonly property bool asText: !pictured || madeText
    // The text view; null while the table is a picture.
    readonly property Item view: textLoader.item
    readonly property Item shown: asText ? textLoader.item : picture
    // (A header of hundreds of bars is no reason for a view hundreds of thousands of pixels wide:
    // past 40 columns they share that width, still broken between words only.)
    readonly property real tableWidth: Math.max(width, Math.min(columns, 40) * columnWidth)

    readonly property bool scrolls: contentWidth > width + 0.5

    implicitHeight: contentHeight + (scrolls ? bar.height + 2 : 0)
    height: implicitHeight
    contentWidth: Math.max(width, !asText ? picture.contentWidth : view ? view.contentWidth + view.leftPadding : 0)
    contentHeight: shown ? shown.height : 0
    flickableDirection: Flickable.HorizontalFlick
    boundsBehavior: Flickable.StopAtBounds
    interactive: scrolls
    clip: scrolls
    ScrollBar.horizontal: ScrollBar {
        id: bar
        objectName: "tableScrollBar"
        policy: root.scrolls ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
    }

    // Made text when the pointer moves over it, not when the picture moves under a pointer that
    // rests (the list following a streamed answer).
    HoverHandler {
        id: pointer
        enabled: !root.asText
        property point lastAt: Qt.point(NaN, NaN)
        onHoveredChanged: if (!hovered) lastAt = Qt.point(NaN, NaN)
        onPointChanged: {
            if (!hovered) return
            const at = point.scenePosition
            if (!isNaN(lastAt.x) && (at.x !== lastAt.x || at.y !== lastAt.y)) root.madeText = true
            lastAt = at
        }
    }
    // A tap (a touch screen has no pointer to move) makes it text too.
    TapHandler {
        enabled: !root.asText
        onTapped: root.madeText = true
    }
    MarkdownPicture {
        id: picture
        objectName: "tablePicture"
        visible: !root.asText
        Accessible.role: Accessible.StaticText
        Accessible.name: root.markdown
        width: root.tableWidth
        height: implicitHeight
        markdown: root.asText ? "" : root.markdown
        topPadding: root.topPadding
        font.pixelSize: root.fontSize
        color: root.textColor
        onTooLarge: root.madeText = true
    }
    Loader {
        id: textLoader
        active: root.asText
        sourceComponent: MarkdownBlock {
            width: root.tableWidth
            topPadding: root.topPadding
            markdown: root.markdown
            wrapMode: TextEdit.WordWrap
            color: root.textColor
            font.pixelSize: root.fontSize
        }
    }
}

import QtQuick
import QtQuick.Controls
import Tovalin.Gui

// A Markdown table in a bubble. Its cells break between words only, and each column is given some
// room, so a wide table never wraps to a letter a line in a narrow chat: it is laid out as wide as
// that needs and, when that is wider than the bubble, scrolls sideways inside it (the scroll bar under
// it, a drag or a sideways wheel). The wheel's up and down still scroll the chat.
Flickable {
    id: root
    objectName: "markdownTable"
    property alias markdown: table.markdown
    // Space above the table (the gap to the block before it).
    property alias topPadding: table.topPadding
    // The narrowest a column is laid out (about a dozen Latin or six CJK characters): a column's
    // text wraps at its words within it.
    readonly property int columnWidth: 96
    // The table's columns (its header's cells).
    property int columns: 0
    readonly property bool scrolls: contentWidth > width + 0.5
    readonly property alias view: table

    implicitHeight: table.height + (scrolls ? bar.height + 2 : 0)
    height: implicitHeight
    contentWidth: Math.max(width, table.contentWidth + table.leftPadding)
    contentHeight: table.height
    flickableDirection: Flickable.HorizontalFlick
    boundsBehavior: Flickable.StopAtBounds
    interactive: scrolls
    clip: scrolls
    ScrollBar.horizontal: ScrollBar {
        id: bar
        objectName: "tableScrollBar"
        policy: root.scrolls ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
    }

    MarkdownBlock {
        id: table
        // (A header of hundreds of bars is no reason for a view hundreds of thousands of pixels wide:
        // past 40 columns they share that width, still broken between words only.)
        width: Math.max(root.width, Math.min(root.columns, 40) * root.columnWidth)
        wrapMode: TextEdit.WordWrap
    }
}

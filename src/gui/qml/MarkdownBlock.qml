import QtQuick
import Tovalin.Gui

// One block of streamed Markdown, selectable, in the chat's code colours (MarkdownStyler fills the
// view's document in one edit: the view lays it out once). While a reply streams, the pieces that
// arrive in one turn of the event loop are laid out together.
TextEdit {
    id: root
    property string markdown: ""
    property bool openLinks: true

    readOnly: true
    selectByMouse: true
    wrapMode: TextEdit.Wrap
    textFormat: TextEdit.RichText
    color: Theme.color("WHITE")
    selectionColor: Theme.color("BLUE_400")
    font.pixelSize: 14
    onLinkActivated: (link) => links.openLink(link)
    // Copies with the lists' numbers as shown (the view's own copy loses them).
    Keys.onPressed: (event) => { if (event.matches(StandardKey.Copy) && styler.copySelection(selectionStart, selectionEnd)) event.accepted = true }
    MarkdownStyler { id: styler; markdown: root.markdown; font: root.font }
    MarkdownTableGrid {
        anchors.fill: parent
        // The lines are placed in the document's coordinates: the text starts after the padding.
        anchors.topMargin: root.topPadding
        anchors.leftMargin: root.leftPadding
        document: root.textDocument
    }
    Component.onCompleted: styler.target = textDocument
    ChatMessageView { id: links }
}

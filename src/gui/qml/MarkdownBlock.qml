import QtQuick
import Tovalin.Gui

// One block of streamed Markdown, selectable, in the chat's code colours. The styler fills the
// document in one edit (the view is given no text of its own).
TextEdit {
    id: root
    property string markdown: ""
    property bool openLinks: true

    readOnly: true
    selectByMouse: true
    wrapMode: TextEdit.Wrap
    textFormat: TextEdit.MarkdownText
    color: Theme.color("WHITE")
    selectionColor: Theme.color("BLUE_400")
    font.pixelSize: 14
    onMarkdownChanged: styler.show(textDocument, markdown)
    Component.onCompleted: styler.show(textDocument, markdown)
    onLinkActivated: (link) => links.openLink(link)
    MarkdownStyler { id: styler }
    ChatMessageView { id: links }
}

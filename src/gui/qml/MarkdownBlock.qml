import QtQuick
import Tovalin.Gui

// One block of streamed Markdown, selectable, in the chat's code colours.
TextEdit {
    id: root
    property string markdown: ""
    property bool openLinks: true

    text: styler.safe(markdown)
    readOnly: true
    selectByMouse: true
    wrapMode: TextEdit.Wrap
    textFormat: TextEdit.MarkdownText
    color: Theme.color("WHITE")
    selectionColor: Theme.color("BLUE_400")
    font.pixelSize: 14
    onTextChanged: styler.style(textDocument)
    onLinkActivated: (link) => links.openLink(link)
    MarkdownStyler { id: styler }
    ChatMessageView { id: links }
}

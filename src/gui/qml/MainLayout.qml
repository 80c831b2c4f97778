import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovalin.Gui

// The window's content: sidebar, divider and chat column, with the overlays above them.
Rectangle {
    id: root
    implicitWidth: 1200
    implicitHeight: 800
    color: Theme.color("GREY_900")
    // What the first frame does not show waits for it: the drawer is open at start, shown (made and
    // filled) 0.1 s after the first frame; the dialogs' files load when a dialog is first wanted.
    property bool firstFrameShown: false
    // The drawer takes its room beside the chat only while the chat column keeps a readable width
    // (its lines some 60 characters long). Where it would not, it gives way: it is not shown, and
    // comes back once the window is wide enough; opened there with its toggle, it lies over the chat,
    // which keeps its width.
    readonly property int drawerWidth: 280
    readonly property int readableChatWidth: 560
    readonly property bool drawerDocks: width - 197 - drawerWidth >= readableChatWidth
    // The user's choice: open from the start, then as the toggle leaves it.
    property bool drawerWanted: false
    property bool drawerOverlays: false
    readonly property bool drawerOpen: drawerWanted && (drawerDocks || drawerOverlays)
    onDrawerDocksChanged: if (drawerDocks) drawerOverlays = false
    function toggleDrawer() {
        if (drawerOpen) {
            drawerWanted = false
            drawerOverlays = false
        } else {
            drawerWanted = true
            drawerOverlays = !drawerDocks
        }
    }
    onDrawerOpenChanged: if (drawerOpen && WindowParts.files && !drawerFilled) { drawerFilled = true; WindowParts.files.refresh() }
    // Escape closes the drawer while it lies over the chat (the window's key rules take Escape first).
    Binding { target: WindowParts; property: "drawerOverlaid"; value: root.drawerOpen && root.drawerOverlays }
    Connections {
        target: WindowParts
        function onCloseOverlaidDrawer() { if (root.drawerOpen && root.drawerOverlays) root.toggleDrawer() }
    }
    property bool drawerFilled: false
    Connections {
        target: root.Window.window
        enabled: !root.firstFrameShown
        function onFrameSwapped() {
            root.firstFrameShown = true
            drawerDelay.start()
        }
    }
    // Not a QML Timer: one would have the window draw frames all along its 0.1 s.
    NextTurn { id: drawerDelay; interval: 100; onTriggered: root.drawerWanted = true }
    // The one tip every control shares is made before the dialogs that show it; among popups of one
    // z the older lies under the newer, so the tip is raised above them all (the market's tips
    // showed under its card).
    Component.onCompleted: ToolTip.toolTip.z = 1000

    RowLayout {
        anchors.fill: parent
        spacing: 0

        Sidebar {
            Layout.fillHeight: true
            Layout.preferredWidth: 196
        }
        Rectangle {
            Layout.fillHeight: true
            Layout.preferredWidth: 1
            color: Theme.color("GREY_800")
        }
        ColumnLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            spacing: 0

            Toolbar { Layout.fillWidth: true }
            ChatList {
                id: chat
                Layout.fillWidth: true
                Layout.fillHeight: true
            }
            InputArea {
                id: inputArea
                Layout.fillWidth: true
                onScrollChat: (step) => root.scrollChat(step)
            }
            // Always the column's last control.
            BottomInfoBar {
                id: bottomBar
                Layout.fillWidth: true
                menuFirst: modelMenu.item ? modelMenu.item.firstControl : null
                onSelectorClicked: {
                    root.menuByKeyboard = false
                    App.modelSelector.toggleMenu(root.width, root.height)
                }
                onSelectorKeyed: {
                    root.menuByKeyboard = true
                    App.modelSelector.toggleMenu(root.width, root.height)
                }
            }
        }
        // The drawer's room beside the chat column.
        Item {
            Layout.fillHeight: true
            Layout.preferredWidth: root.drawerWidth
            visible: root.drawerOpen && !root.drawerOverlays
        }
    }

    // An overlaid drawer closes at a press beside it, which goes on to what lies under it.
    MouseArea {
        objectName: "drawerOutside"
        enabled: root.drawerOpen && root.drawerOverlays
        visible: enabled
        width: root.width - root.drawerWidth
        height: root.height
        onPressed: (mouse) => {
            root.toggleDrawer()
            mouse.accepted = false
        }
    }

    // The drawer: in its room beside the chat, or over the chat's messages (above the input).
    Rectangle {
        visible: root.drawerOpen && root.drawerOverlays
        x: root.width - root.drawerWidth - width
        width: 8
        height: drawerLoader.height
        gradient: Gradient {
            orientation: Gradient.Horizontal
            GradientStop { position: 0; color: "transparent" }
            GradientStop { position: 1; color: Theme.color("BLACK38") }
        }
    }
    LazyLoader {
        id: drawerLoader
        objectName: "drawerLoader"
        x: root.width - root.drawerWidth
        width: root.drawerWidth
        height: root.drawerOverlays ? chat.y + chat.height : root.height
        visible: root.drawerOpen
        wanted: root.drawerOpen
        sourceComponent: Component { WorkspaceDrawer { files: WindowParts.files } }
    }

    // The drawer toggle, pinned to the right edge, or beside the open drawer.
    Rectangle {
        width: 16
        height: 40
        radius: 4
        anchors.verticalCenter: parent.verticalCenter
        x: root.width - (root.drawerOpen ? 296 : 16)
        color: Theme.withOpacity("GREY_400", toggleArea.containsMouse || root.drawerOpen ? 0.15 : 0.05)
        MaterialIcon {
            anchors.centerIn: parent
            name: root.drawerOpen ? "CHEVRON_RIGHT" : "CHEVRON_LEFT"
            size: 16
            color: toggleArea.containsMouse || root.drawerOpen ? Theme.color("GREY_300") : Theme.color("GREY_500")
        }
        MouseArea {
            id: toggleArea
            anchors.fill: parent
            hoverEnabled: true
            onClicked: root.toggleDrawer()
        }
        activeFocusOnTab: true
        Keys.onSpacePressed: root.toggleDrawer()
        Keys.onReturnPressed: root.toggleDrawer()
        Keys.onEnterPressed: root.toggleDrawer()
        Accessible.role: Accessible.Button
        Accessible.name: Tr.t("file_browser.tooltip")
        ToolTip.visible: toggleArea.containsMouse
        ToolTip.text: Tr.t("file_browser.tooltip")
    }

    // Dialogs and menus are made when first opened.
    LazyLoader {
        anchors.fill: parent
        wanted: WindowParts.conversations !== null && WindowParts.conversations.dialogKind !== ""
        sourceComponent: Component {
            Item { SessionDialog { conversations: WindowParts.conversations } }
        }
    }
    // Its controls follow the model button in the Tab order; opened from the keyboard, it takes it.
    property bool menuByKeyboard: false
    LazyLoader {
        id: modelMenu
        anchors.fill: parent
        wanted: App.modelSelector.menuOpen
        sourceComponent: Component {
            ModelSelectorMenu {
                button: bottomBar.selectorButton
                focusOnOpen: root.menuByKeyboard
            }
        }
    }

    // Page Up and Page Down from the input move the chat by most of its height, Ctrl+Home and
    // Ctrl+End to its first and last message, as the user's own scrolling does: away from the end it
    // stops following, back at the end it follows again.
    function scrollChat(step) {
        if (step === 2) {
            chat.showEnd()
            return
        }
        chat.pinning = true
        if (step === -2) {
            // (The first rows are made there, and say where the top is.)
            chat.positionViewAtBeginning()
            chat.contentY = chat.originY - chat.topMargin
        } else chat.contentY = Math.max(chat.originY - chat.topMargin,
                                      Math.min(chat.endPosition(), chat.contentY + step * Math.max(40, chat.height - 60)))
        chat.pinning = false
        chat.userMoved()
    }
    // By its file, so that the dialogs' types and imports load only when the first of them is wanted:
    // a dialog object the window made (it makes each when the user first opens it), or a card or
    // dialog of the update notifier. Not after the first frame in the background: an asynchronous
    // load has the window draw a frame for each slice of it, some twenty of them at the start.
    readonly property var updateNotifier: DialogPage.updateNotifier
    LazyLoader {
        objectName: "dialogLayerLoader"
        anchors.fill: parent
        wanted: DialogPage.loginDialog !== null || DialogPage.settingsDialog !== null
                || DialogPage.wechatLoginDialog !== null || DialogPage.marketDialog !== null
                || (root.updateNotifier !== null
                    && (root.updateNotifier.cardKind.length > 0 || root.updateNotifier.progressKind.length > 0
                        || root.updateNotifier.forceDialogOpen || root.updateNotifier.confirmOpen
                        || root.updateNotifier.installingOpen))
        source: "DialogLayer.qml"
    }
    // Above the input and the bar under it (the model selector stays in reach while a toast shows).
    ToastView { anchors.fill: parent; clearance: inputArea.height + bottomBar.height + 12 }
    StartupOverlay { anchors.fill: parent }

    LazyLoader {
        anchors.fill: parent
        wanted: App.feedback.errorVisible
        sourceComponent: Component {
            Item {
                PanelDialog {
                    id: errorDialog
                    anchors.centerIn: Overlay.overlay
                    modal: true
                    width: Math.min(480, root.width - 40)
                    visible: App.feedback.errorVisible
                    closePolicy: Popup.NoAutoClose
                    // Enter and Escape answer it as its one button does (the view-model closes it, so
                    // the binding above holds): an error that comes back at every try (a full disk)
                    // must not need the mouse each time.
                    focus: true
                    Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.5) }
                    header: Label {
                        textFormat: Text.PlainText
                        text: Tr.t("dialogs.error_title")
                        color: Theme.color("RED_400")
                        font.pixelSize: 18
                        font.weight: Font.DemiBold
                        padding: 20
                        bottomPadding: 0
                    }
                    // The message wraps within the dialog's width and is read whole: past the room the
                    // window leaves, it scrolls rather than running under the button.
                    contentItem: Flickable {
                        id: errorScroll
                        implicitHeight: Math.min(errorText.implicitHeight, Math.max(60, root.height - 200))
                        contentHeight: errorText.implicitHeight
                        clip: true
                        boundsBehavior: Flickable.StopAtBounds
                        // In the dialog's right padding, beside the text rather than over it.
                        ScrollBar.vertical: ScrollBar {
                            parent: errorScroll.parent
                            anchors.top: errorScroll.top
                            anchors.bottom: errorScroll.bottom
                            anchors.left: errorScroll.right
                            anchors.leftMargin: 2
                            policy: errorScroll.contentHeight > errorScroll.height ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
                        }
                        focus: true
                        Keys.onEscapePressed: App.feedback.closeError()
                        Keys.onReturnPressed: App.feedback.closeError()
                        Keys.onEnterPressed: App.feedback.closeError()
                        Label {
                            id: errorText
                            objectName: "errorDialogText"
                            width: errorScroll.width
                            textFormat: Text.PlainText
                            text: App.feedback.errorMessage
                            wrapMode: Text.Wrap
                            color: Theme.color("WHITE")
                        }
                    }
                    footer: DialogButtonBox {
                        // On the dialog's own panel: a box of the style's colour squared its lower corners.
                        background: Item {}
                        Button {
                            objectName: "errorDialogConfirm"
                            text: Tr.t("dialogs.confirm")
                            flat: true
                            onClicked: App.feedback.closeError()
                        }
                    }
                }
            }
        }
    }

    LazyLoader {
        anchors.fill: parent
        wanted: App.modelSelector.pendingDelete.length > 0
        sourceComponent: Component {
            Item {
                PanelDialog {
                    id: deleteDialog
                    anchors.centerIn: Overlay.overlay
                    modal: true
                    width: Math.min(420, root.width - 40)
                    visible: App.modelSelector.pendingDelete.length > 0
                    // Escape answers "cancel". (The popup's own close leaves the binding above in place.)
                    closePolicy: Popup.CloseOnEscape
                    focus: true
                    onClosed: if (App.modelSelector.pendingDelete.length > 0) App.modelSelector.cancelDelete()
                    Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.5) }
                    header: Label {
                        textFormat: Text.PlainText
                        text: Tr.t("dialogs.delete_model_title")
                        color: Theme.color("WHITE")
                        font.pixelSize: 18
                        padding: 20
                        bottomPadding: 0
                    }
                    contentItem: Label {
                        textFormat: Text.PlainText
                        text: Tr.t("dialogs.delete_model_msg", {"name": App.modelSelector.pendingDelete})
                        wrapMode: Text.Wrap
                        color: Theme.color("GREY_300")
                    }
                    // Deleting cannot be undone: Enter cancels, the delete takes Tab then Enter.
                    initialFocus: modelDeleteCancel
                    footer: DialogButtonBox {
                        alignment: Qt.AlignRight
                        Button {
                            id: modelDeleteCancel
                            objectName: "modelDeleteCancel"
                            text: Tr.t("dialogs.cancel")
                            flat: true
                            onClicked: App.modelSelector.cancelDelete()
                        }
                        Button {
                            text: Tr.t("dialogs.confirm")
                            flat: true
                            Material.foreground: Theme.color("RED_400")
                            onClicked: App.modelSelector.confirmDelete()
                        }
                    }
                }
            }
        }
    }

    // Last: drawn inside whatever control the keyboard has reached.
    FocusRing { host: root }
    // Highlights of hovered, focused and pressed controls where the window is drawn in software.
    SoftwareHighlights { }
}

import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tovalin.Gui

// The application window: the three panes, the start-up overlay above them, toasts and dialogs.
ApplicationWindow {
    id: window
    // The first size fits the screen's free area (a 768 px laptop, an 800×600 remote desktop): the
    // message box and the bottom bar are on screen from the start.
    readonly property size firstSize: WindowParts.firstWindowSize(window)
    width: firstSize.width
    height: firstSize.height
    // The narrowest and shortest window whose layouts all fit: the chat column keeps its controls and
    // the dialogs (a share of the window) their fields, which scroll where the window is short.
    minimumWidth: 760
    minimumHeight: 500
    visible: true
    title: "Tovalin-R"
    Material.theme: Material.Dark
    Material.accent: Theme.color("BLUE_400")
    color: Theme.color("GREY_900")

    onWidthChanged: App.pageWidth = width
    onHeightChanged: App.pageHeight = height

    MainLayout {
        anchors.fill: parent
    }

    // The agent's initialisation starts with the window, not after its first frame (the program starts
    // it even before this file loads; a second call does nothing).
    Component.onCompleted: {
        App.pageWidth = width
        App.pageHeight = height
        WindowParts.attachWindow(window)
        App.build()
    }
}

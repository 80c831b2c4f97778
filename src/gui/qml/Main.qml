import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tovalin.Gui

// The application window: the three panes, the start-up overlay above them, toasts and dialogs.
ApplicationWindow {
    id: window
    width: 1200
    height: 800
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

    // The agent's initialisation, behind the start-up overlay, starts once the first frame is shown
    // (or after a few seconds when none is).
    property bool built: false
    function buildOnce() {
        if (built) return
        built = true
        App.build()
    }
    onFrameSwapped: buildOnce()
    Timer { interval: 5000; running: !window.built; onTriggered: window.buildOnce() }

    Component.onCompleted: {
        App.pageWidth = width
        App.pageHeight = height
        WindowParts.attachWindow(window)
    }
}

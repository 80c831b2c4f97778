import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tovalin.Gui

// The application window. For now it shows the chat widgets; the full window comes with the layout.
ApplicationWindow {
    id: window
    width: 1200
    height: 800
    visible: true
    title: "Tovalin-R"
    Material.theme: Material.Dark
    Material.accent: Theme.color("BLUE_400")
    color: Theme.color("GREY_900")

    WidgetGallery {
        anchors.fill: parent
    }
}

import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tovalin.Gui

// A context menu on an opaque GREY_800 panel with a border (see PopupPanel); its entries are
// PanelMenuItem, each with an icon.
Menu {
    id: control
    Material.elevation: 0
    topPadding: 4
    bottomPadding: 4
    background: PopupPanel {
        implicitWidth: 180
        implicitHeight: 40
    }
}

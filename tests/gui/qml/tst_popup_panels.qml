import QtQuick
import QtQuick.Controls
import QtTest
import Tovalin.Gui

// Every kind of popup the window opens, drawn by the software scene graph (the back end these tests
// run on, as on machines without OpenGL): the panel behind a popup's text is opaque, so nothing of the
// page shows through it, and a switch keeps its knob. The page is a colour no panel has.
Rectangle {
    id: root
    width: 900
    height: 650
    color: "#ff00ff"

    PanelMenu {
        id: menu
        PanelMenuItem { text: "Rename"; iconName: "edit" }
        PanelMenuItem { text: "Delete"; iconName: "delete"; danger: true }
    }
    PanelDialog {
        id: dialog
        x: 40
        y: 200
        width: 360
        modal: false
        title: "确认清空缓存：a title long enough to need a second line"
        Label { text: "The panel behind this text is opaque." }
        standardButtons: Dialog.Ok | Dialog.Cancel
    }
    PanelComboBox {
        id: combo
        x: 500
        y: 20
        width: 220
        model: ["Follow system", "Dark", "Light"]
    }
    PanelSwitch {
        id: toggle
        x: 500
        y: 560
        checked: true
    }

    TestCase {
        name: "PopupPanels"
        when: windowShown

        // Pixels of the page's colour inside the rectangle, corners (rounded) and border left out.
        function seeThrough(image, x, y, w, h) {
            let found = 0
            for (let px = Math.ceil(x) + 8; px < x + w - 8; px += 3) {
                for (let py = Math.ceil(y) + 8; py < y + h - 8; py += 3) {
                    if (Qt.colorEqual(image.pixel(px, py), root.color)) ++found
                }
            }
            return found
        }

        function test_menuPanelIsOpaque() {
            menu.popup(root, 30, 30)
            tryCompare(menu, "opened", true)
            const image = grabImage(root)
            verify(menu.width > 100 && menu.height > 60)
            compare(seeThrough(image, menu.x, menu.y, menu.width, menu.height), 0)
            // The entries are drawn on it (an icon and a text per entry): not a blank panel either.
            let shades = {}
            for (let py = menu.y + 8; py < menu.y + menu.height - 8; py += 2)
                shades[image.pixel(menu.x + 24, py).toString()] = true
            verify(Object.keys(shades).length > 2)
            menu.close()
            tryCompare(menu, "visible", false)
        }

        function test_dialogPanelAndItsTitleBand() {
            dialog.open()
            tryCompare(dialog, "opened", true)
            const image = grabImage(root)
            compare(seeThrough(image, dialog.x, dialog.y, dialog.width, dialog.height), 0)
            // The title wraps instead of being cut off, on the panel's own colour (no band of
            // another tone behind it).
            verify(dialog.header.lineCount >= 2)
            const panel = image.pixel(dialog.x + dialog.width - 12, dialog.y + dialog.height / 2)
            const band = image.pixel(dialog.x + dialog.width - 12, dialog.y + 12)
            verify(Qt.colorEqual(panel, band), panel + " / " + band)
            dialog.close()
            tryCompare(dialog, "visible", false)
        }

        function test_comboListIsOpaque() {
            combo.popup.open()
            tryCompare(combo.popup, "opened", true)
            const image = grabImage(root)
            const at = combo.mapToItem(root, combo.popup.x, combo.popup.y)
            verify(combo.popup.height > 60)
            compare(seeThrough(image, at.x, at.y, combo.popup.width, combo.popup.height), 0)
            combo.popup.close()
            tryCompare(combo.popup, "visible", false)
        }

        function test_switchHasItsKnob() {
            const image = grabImage(root)
            const knob = toggle.indicator.children[1]
            const center = knob.mapToItem(root, knob.width / 2, knob.height / 2)
            verify(Qt.colorEqual(image.pixel(center.x, center.y), Theme.color("BLUE_300")),
                   "" + image.pixel(center.x, center.y))
        }
    }
}

import QtQuick
import QtQuick.Controls
import QtTest
import Tovalin.Gui

// A dialog behind the lazy loader: nothing is made until it is first wanted, then the popup opens in
// the window and its item stays when it is no longer wanted (a second opening is instant).
Item {
    id: root
    width: 600
    height: 400
    property bool wanted: false
    property int made: 0

    LazyLoader {
        id: loader
        anchors.fill: parent
        wanted: root.wanted
        sourceComponent: Component {
            Item {
                property alias popup: popup
                Component.onCompleted: root.made += 1
                Popup {
                    id: popup
                    parent: Overlay.overlay
                    width: 100
                    height: 100
                    visible: root.wanted
                }
            }
        }
    }

    TestCase {
        name: "LazyLoader"
        when: windowShown

        function test_madeOnFirstWantAndKept() {
            compare(loader.item, null)
            compare(root.made, 0)
            root.wanted = true
            verify(loader.item !== null)
            tryCompare(loader.item.popup, "opened", true)
            root.wanted = false
            tryCompare(loader.item.popup, "visible", false)
            verify(loader.item !== null)
            root.wanted = true
            tryCompare(loader.item.popup, "opened", true)
            compare(root.made, 1)
        }
    }
}

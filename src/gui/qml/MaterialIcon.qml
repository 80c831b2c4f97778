import QtQuick
import Tovalin.Gui

// One glyph of the Material icon font.
Text {
    textFormat: Text.PlainText
    property string name: "handyman"
    property int size: 18

    text: Theme.icon(name)
    font.family: Theme.iconFont
    font.pixelSize: size
    color: Theme.color("WHITE")
    verticalAlignment: Text.AlignVCenter
    horizontalAlignment: Text.AlignHCenter
}

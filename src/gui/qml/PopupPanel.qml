import QtQuick
import Tovalin.Gui

// The opaque panel behind every menu, popup, dialog and combo-box list. The style's own panels are
// painted through an elevation layer that the software scene graph (no OpenGL: virtual machines,
// remote desktops) leaves out, which left their text floating over the page; plain rectangles are
// drawn by every back end.
Rectangle {
    color: Theme.color("GREY_800")
    border.width: 1
    border.color: Theme.color("GREY_700")
    radius: 6
}

import QtQuick

// Builds its component the first time it is wanted and keeps it: the window starts without making the
// dialogs and menus nobody has opened yet. The component's root is an Item that holds the popup, so the
// popup has a parent in the window from its first frame.
Loader {
    id: loader
    property bool wanted: false
    property bool used: false
    active: wanted || used
    onLoaded: used = true
}

import QtQuick

// What a Material ripple shows of a hovered, focused or pressed control, drawn where the window is drawn
// in software (SoftwareHighlights): the ripple's colour over its own area (a circle around its middle as
// wide as its diagonal, when the ripple has no rounded clip), a shade stronger while pressed. The
// ripple's own state and colour tell no change, so its control's are followed.
Rectangle {
    id: highlight
    objectName: "softwareHighlight"
    property Item ripple: null
    property Item control: null
    property color tint: "transparent"
    property real rippleRadius: 0
    readonly property bool round: ripple !== null && !ripple.clip && rippleRadius === 0
    readonly property real across: ripple ? Math.sqrt(ripple.width * ripple.width + ripple.height * ripple.height) : 0
    readonly property bool pressed: control !== null && (control.down === true || control.pressed === true)
    x: !ripple ? 0 : round ? ripple.x + (ripple.width - across) / 2 : ripple.x
    y: !ripple ? 0 : round ? ripple.y + (ripple.height - across) / 2 : ripple.y
    width: !ripple ? 0 : round ? across : ripple.width
    height: !ripple ? 0 : round ? across : ripple.height
    z: ripple ? ripple.z : 0
    radius: round ? across / 2 : rippleRadius
    color: tint
    visible: control !== null && control.enabled && (pressed || control.visualFocus === true || control.hovered === true)
    Rectangle {
        anchors.fill: parent
        radius: parent.radius
        color: highlight.tint
        visible: highlight.pressed
    }
}

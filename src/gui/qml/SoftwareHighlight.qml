import QtQuick

// What a Material ripple shows of a hovered, focused or pressed control, drawn where the window is drawn
// in software (SoftwareHighlights): the ripple's colour over its own area (a circle around its middle as
// wide as its diagonal, when the ripple has no rounded clip), a shade stronger while pressed. The
// ripple's own state and colour tell no change, so its control's are followed.
Rectangle {
    id: highlight
    required property Item ripple
    required property Item control
    required property color tint
    required property real rippleRadius
    readonly property bool round: !ripple.clip && rippleRadius === 0
    readonly property real across: Math.sqrt(ripple.width * ripple.width + ripple.height * ripple.height)
    readonly property bool pressed: control.down === true || control.pressed === true
    x: round ? ripple.x + (ripple.width - across) / 2 : ripple.x
    y: round ? ripple.y + (ripple.height - across) / 2 : ripple.y
    width: round ? across : ripple.width
    height: round ? across : ripple.height
    z: ripple.z
    radius: round ? across / 2 : rippleRadius
    color: tint
    visible: control.enabled && (pressed || control.visualFocus === true || control.hovered === true)
    Rectangle {
        anchors.fill: parent
        radius: parent.radius
        color: highlight.tint
        visible: highlight.pressed
    }
}

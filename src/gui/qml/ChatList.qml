import QtQuick
import QtQuick.Controls
import Tovalin.Gui

// The chat: finished messages and the bubble of a reply that is still streaming.
ListView {
    id: list
    implicitWidth: 800
    implicitHeight: 500
    clip: true
    spacing: 12
    topMargin: 20
    bottomMargin: 20
    leftMargin: 20
    rightMargin: 20
    model: App.chat
    boundsBehavior: Flickable.StopAtBounds
    ScrollBar.vertical: ScrollBar {}
    // Finished messages still laying out their blocks (ChatMessage.ready).
    property int loadingMessages: 0

    delegate: Loader {
        id: row
        required property string kind
        required property string text
        required property bool isUser
        required property var timestamp
        required property int maxWidth
        required property var steps
        required property var durationSeconds
        required property string modelName
        required property QtObject renderer
        width: list.width - list.leftMargin - list.rightMargin
        sourceComponent: kind === "stream" ? streamComponent : messageComponent

        // A finished message that lays its blocks out over several frames counts as loading; the
        // streamed bubble it replaces stays on screen until nothing loads (at most two seconds).
        readonly property bool loading: kind !== "stream" && item !== null && !item.ready
        property bool counted: false
        onLoadingChanged: {
            if (loading !== counted) {
                counted = loading
                list.loadingMessages += loading ? 1 : -1
            }
        }
        Component.onDestruction: if (counted) list.loadingMessages--
        ListView.onRemove: {
            if (kind === "stream") {
                ListView.delayRemove = true
                holdTimer.start()
            }
        }
        Timer {
            id: holdTimer
            interval: 16
            repeat: true
            property int ticks: 0
            onTriggered: {
                if (list.loadingMessages === 0 || ++ticks > 125) {
                    stop()
                    row.ListView.delayRemove = false
                    scrollTimer.restart()
                }
            }
        }

        Component {
            id: messageComponent
            ChatMessage {
                width: row.width
                text: row.text
                isUser: row.isUser
                timestamp: row.timestamp
                maxWidth: row.maxWidth
                steps: row.steps
                durationSeconds: row.durationSeconds
                modelName: row.modelName
            }
        }
        Component {
            id: streamComponent
            StreamingBubble {
                width: row.width
                renderer: row.renderer
            }
        }
    }

    // Scrolls to the end after the layout has taken the new content (50 ms), with an animation.
    NumberAnimation {
        id: scrollAnimation
        target: list
        property: "contentY"
        easing.type: Easing.OutCubic
    }
    Timer {
        id: scrollTimer
        interval: 50
        property int animationMs: 100
        onTriggered: {
            const end = Math.max(list.originY, list.contentHeight + list.originY - list.height + list.bottomMargin)
            scrollAnimation.stop()
            scrollAnimation.duration = animationMs
            scrollAnimation.to = end
            scrollAnimation.start()
        }
    }
    Connections {
        target: App
        function onScrollToEnd(animationMs) {
            scrollTimer.animationMs = animationMs
            scrollTimer.restart()
        }
    }
}

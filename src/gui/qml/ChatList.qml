import QtQuick
import QtQuick.Controls
import Tovalin.Gui

// The chat: finished messages and the bubble of a reply that is still streaming.
//
// The list follows its end (a streaming answer, a conversation just opened, messages laying out their
// blocks) until the user scrolls away from it, and follows again once they scroll back to the end or
// send a message. While it does not follow, nothing moves the view: the text at its top stays there
// when the chat column changes width and when a streamed answer is replaced by the finished message.
ListView {
    id: list
    objectName: "chatList"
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
    // Counts from the rows of the model as it was before its last reset do not count: a reset drops
    // every row at once, and rows still loading then would be counted forever.
    property int resetCount: 0

    // Whether the view stays at the end as content arrives.
    property bool following: true
    // The view is being moved by the list itself (not by the user).
    property bool pinning: false
    readonly property real endY: endPosition()
    // Computed afresh where the view moves: a handler of contentHeight may run before endY's binding
    // has taken the new height.
    function endPosition() { return Math.max(originY - topMargin, originY + contentHeight + bottomMargin - height) }
    // Where the user left the view: the row at its top and how far down that row it was (a fraction,
    // which survives the row's text wrapping again at another width).
    property int anchorIndex: -1
    property real anchorFraction: 0
    property real lastContentY: 0

    function pinToEnd() {
        if (pinning) return
        // The view moved since we last saw it and its contentY handler has not run yet (a move lays
        // out the rows it reaches before it tells): that move is the user's, taken first.
        if (Math.abs(contentY - lastContentY) > 0.5) {
            userMoved()
            if (!following) return
        }
        pinning = true
        // Moving the view lays out the rows it reaches, which may move the end again.
        for (let i = 0; i < 4 && Math.abs(contentY - endPosition()) > 0.5; ++i) contentY = endPosition()
        pinning = false
        lastContentY = contentY
    }
    // After a streamed answer was replaced: the view keeps its distance to the end of the chat.
    function keepDistanceToEnd(fromEnd) {
        forceLayout()
        pinning = true
        contentY = Math.max(originY - topMargin, originY + contentHeight - fromEnd)
        pinning = false
        lastContentY = contentY
        rememberAnchor()
    }
    // Follows the end again and goes there (the user sent something, a conversation was opened). The
    // view goes at once: an animation would be taken for the user's own scrolling while it runs.
    function showEnd() {
        following = true
        pinToEnd()
    }
    function rememberAnchor() {
        for (let y = contentY; y < contentY + height; y += spacing) {
            const index = indexAt(width / 2, y)
            if (index < 0) continue
            const item = itemAtIndex(index)
            if (!item || item.height <= 0) continue
            anchorIndex = index
            anchorFraction = (contentY - item.y) / item.height
            return
        }
        anchorIndex = -1
    }
    function restoreAnchor() {
        if (following || anchorIndex < 0) return
        forceLayout()
        const item = itemAtIndex(anchorIndex)
        if (!item) return
        pinning = true
        contentY = Math.min(endPosition(), item.y + anchorFraction * item.height)
        pinning = false
        lastContentY = contentY
    }

    // Only the user moves the view up (the list's own layout keeps its position); scrolled down back
    // to the end, it follows again.
    function userMoved() {
        if (contentY >= endPosition() - 2 && contentY >= lastContentY) following = true
        else if (contentY < lastContentY - 0.5) following = false
        lastContentY = contentY
        if (!following) rememberAnchor()
    }
    onContentYChanged: if (!pinning) userMoved()
    // The end moves as content arrives at it, as rows above it lay out (the origin moves) and as the
    // view's height changes.
    // (Not on endY's own change: moving the view inside its binding's update is a binding loop.)
    onContentHeightChanged: if (following) pinToEnd()
    onOriginYChanged: if (following) pinToEnd()
    onHeightChanged: if (following) pinToEnd()
    // A new width wraps every text again: the view goes back to the row it showed.
    onWidthChanged: if (!following) Qt.callLater(restoreAnchor)
    Connections {
        target: list.model
        // Another conversation: it opens at its latest message.
        function onModelReset() {
            list.resetCount++
            list.loadingMessages = 0
            list.following = true
            list.pinToEnd()
        }
    }

    delegate: Loader {
        id: row
        required property int index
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
        property int countedAt: -1
        onLoadingChanged: {
            if (loading !== counted) {
                if (loading) countedAt = list.resetCount
                counted = loading
                if (countedAt === list.resetCount) list.loadingMessages += loading ? 1 : -1
            }
        }
        Component.onDestruction: if (counted && countedAt === list.resetCount) list.loadingMessages--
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
                    // The finished message ends with the same text as the bubble it replaces (the
                    // bubble's notices and steps above it go): a reader inside the answer keeps
                    // their distance to the end of the chat.
                    const reading = !list.following && row.y <= list.contentY && row.y + row.height > list.contentY
                    const fromEnd = list.originY + list.contentHeight - list.contentY
                    row.ListView.delayRemove = false
                    // Called on the list: this row is gone by then.
                    if (reading) Qt.callLater(list.keepDistanceToEnd, fromEnd)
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

    Connections {
        target: App
        // The user's own message or a command's answer: the list follows its end again. Content
        // streamed into the last bubble needs no call: the list follows it while it follows its end.
        function onScrollToEnd(animationMs, userAction) {
            if (userAction) list.showEnd()
            else if (list.following) list.pinToEnd()
        }
    }
}

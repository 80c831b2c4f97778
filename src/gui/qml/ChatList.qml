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
    // No row is current: a current row would stay made wherever the view is, and its (invisible)
    // highlight would glide after it at the list's highlight speed, a frame every few milliseconds
    // whenever a row above it changed height.
    currentIndex: -1
    highlightFollowsCurrentItem: false
    keyNavigationEnabled: false
    // The widest an answer's bubble is; below that the chat column decides (beside the avatar), while
    // it streams and once it has ended alike.
    readonly property int widestAnswer: 900
    ScrollBar.vertical: ScrollBar {
        id: bar
        onPressedChanged: {
            if (pressed) list.holdFromEnd = -1
            else if (list.following) list.pinToEnd()
            else list.rememberAnchor()
        }
    }
    // The user moves the view: the wheel, a drag and a flick move it as a movement, the scroll bar
    // while it is pressed. Any other move is the list's own (it guesses the height of rows it has not
    // made, and moves the view when a row it makes is not what it guessed): that neither stops nor
    // starts following the end. A function, not a binding: inside the handler of movementEnded a binding
    // on `moving` has not seen the movement end yet.
    function userScrolling() { return moving || bar.pressed }
    // Finished messages still laying out their blocks (ChatMessage.ready).
    property int loadingMessages: 0
    // Counts from the rows of the model as it was before its last reset do not count: a reset drops
    // every row at once, and rows still loading then would be counted forever.
    property int resetCount: 0
    // While a conversation opens, its rows make their messages one a turn, the row nearest the end
    // first: made together, the rows of the first screen took a frame and more in the turn that opened
    // it. A row added later (the user's own message, a command's answer), or made as the user scrolls
    // once the conversation has opened, makes its message at once.
    property bool opening: false
    property var waitingRows: []
    function waitToMake(row) {
        waitingRows.push(row)
        makeTimer.start()
    }
    function stopWaiting(row) {
        const at = waitingRows.indexOf(row)
        if (at >= 0) waitingRows.splice(at, 1)
    }
    // Each in a turn of its own: a QML Timer of no interval ran them all in the turn that opened the
    // conversation, one after the other.
    NextTurn {
        id: makeTimer
        onTriggered: {
            let next = -1
            for (let i = 0; i < list.waitingRows.length; ++i) {
                if (next < 0 || list.waitingRows[i].index > list.waitingRows[next].index) next = i
            }
            if (next >= 0) list.waitingRows.splice(next, 1)[0].made = true
            if (list.waitingRows.length > 0) start()
        }
    }
    onLoadingMessagesChanged: if (loadingMessages === 0 && waitingRows.length === 0) opening = false

    // Whether the view stays at the end as content arrives.
    property bool following: true
    // The view is being moved by the list itself (not by the user).
    property bool pinning: false
    readonly property real endY: endPosition()
    // Computed afresh where the view moves: a handler of contentHeight may run before endY's binding
    // has taken the new height.
    function endPosition() { return Math.max(originY - topMargin, contentEnd() + bottomMargin - height) }
    // Where the last row ends. The list guesses the height of the rows it has not made from those it
    // has, and its origin and content height swing with that guess (a send makes two short rows after
    // long answers): inside the handler of one, the other may not have followed yet, and their sum was
    // off by up to the whole conversation, which took the view to its first rows for a frame. The last
    // row, once made, says where the end is.
    function contentEnd() {
        const last = count > 0 ? itemAtIndex(count - 1) : null
        return last ? last.y + last.height : originY + contentHeight
    }
    // Where the user left the view: the row at its top and how far down that row it was (a fraction,
    // which survives the row's text wrapping again at another width), and, where a text lies at the
    // view's top, the character there and how far above its line the view starts: the line the
    // reader was on, found again however the text wraps at the new width.
    property int anchorIndex: -1
    property real anchorFraction: 0
    property var anchorText: null
    property int anchorPosition: -1
    property real anchorOffset: 0
    // Frames through which the view goes back to that line after the width changed: the messages lay
    // their blocks out again at the new width over the next frames.
    property int anchorFrames: 0
    property real lastContentY: 0

    function pinToEnd() {
        // A pin asked for later (Qt.callLater) may come after the user left the end: it is dropped.
        if (pinning || !following) return
        // While the user moves the view, it is theirs: moving it here would stop the wheel's or the
        // flick's movement before its first step and take the view back to the end under the user's
        // hand. Where the movement ends decides (movementEnded). A move whose contentY handler has not
        // run yet (a move lays out the rows it reaches before it tells) is taken first.
        if (userScrolling()) {
            if (Math.abs(contentY - lastContentY) > 0.5) userMoved()
            return
        }
        pinning = true
        // The end is read off the last row. A view away from it (a row above grew and pushed it out of
        // the view) goes there first, which makes it.
        if (count > 0 && !itemAtIndex(count - 1)) positionViewAtEnd()
        // Moving the view lays out the rows it reaches, which may move the end again.
        for (let i = 0; i < 4 && Math.abs(contentY - endPosition()) > 0.5; ++i) contentY = endPosition()
        pinning = false
        lastContentY = contentY
    }

    // The rows above the last one show with it, or none of the chat shows. A row still laying out its
    // blocks (an opened conversation makes its rows one a turn, a row scrolled to makes its blocks over
    // a few frames) holds a screen's height and draws nothing: a frame that would draw the last message
    // below such a row in the view (after an open, or a send far from the end) draws no row at all,
    // until the rows in the view are ready. Looked at once a frame, after the list has laid out.
    // The rows stay in the scene, only undrawn (opacity, not visibility): what reads them meanwhile (the
    // reader's line, a press) finds them where they are.
    function historyPending() {
        if (count === 0) return false
        const last = itemAtIndex(count - 1)
        const top = contentY
        const bottom = contentY + height
        if (!last || last.y >= bottom || last.y + last.height <= top) return false
        // Up from the last row to the view's top: a row missing there is not made yet.
        for (let i = count - 2, above = last.y; i >= 0 && above > top; --i) {
            const row = itemAtIndex(i)
            // (A finished message laying out behind the streamed bubble it replaces shows the bubble.)
            if (!row || (row.loading && row.streamRenderer === null)) return true
            above = row.y
        }
        return false
    }
    // However slow the rows are to lay out (a loaded machine), the chat is undrawn a moment at most.
    Timer {
        id: pendingLimit
        interval: 1000
        onTriggered: list.contentItem.opacity = 1
    }
    property bool historyWaited: false
    Connections {
        target: list.Window.window
        function onAfterAnimating() {
            const pending = list.historyPending()
            if (!pending) list.historyWaited = false
            else if (!list.historyWaited && !pendingLimit.running) {
                list.historyWaited = true
                pendingLimit.restart()
            }
            const hide = pending && pendingLimit.running
            if ((list.contentItem.opacity === 0) !== hide) list.contentItem.opacity = hide ? 0 : 1
        }
    }

    // After a streamed answer was replaced: the view keeps its distance to the end of the chat, also
    // while the finished message's blocks settle their heights, until the user moves the view.
    property real holdFromEnd: -1
    function keepDistanceToEnd(fromEnd) {
        holdFromEnd = fromEnd
        forceLayout()
        holdDistanceToEnd()
    }
    function holdDistanceToEnd() {
        if (pinning) return
        pinning = true
        contentY = Math.max(originY - topMargin, contentEnd() - holdFromEnd)
        pinning = false
        lastContentY = contentY
        rememberAnchor()
    }
    onMovementStarted: {
        holdFromEnd = -1
        anchorFrames = 0
    }
    // Follows the end again and goes there (the user sent something, a conversation was opened). The
    // view goes at once: an animation would be taken for the user's own scrolling while it runs.
    function showEnd() {
        following = true
        holdFromEnd = -1
        pinToEnd()
    }
    // The text view under a point of `item` (its coordinates), with the point in the view's.
    function textAt(item, x, y) {
        for (let at = item; at; ) {
            if (typeof at.positionToRectangle === "function") return {view: at, x: x, y: y}
            const child = at.childAt(x, y)
            if (!child) return null
            const p = at.mapToItem(child, x, y)
            x = p.x
            y = p.y
            at = child
        }
        return null
    }
    // (The text's line is looked for once the view stands, not at every step of the user's move.)
    function rememberAnchor() {
        anchorText = null
        const withText = !userScrolling()
        for (let y = contentY; y < contentY + height; y += spacing) {
            const index = indexAt(width / 2, y)
            if (index < 0) continue
            const item = itemAtIndex(index)
            if (!item || item.height <= 0) continue
            anchorIndex = index
            anchorFraction = (contentY - item.y) / item.height
            // A line of text at (or just under) the view's top, in a bubble on either side.
            for (let dy = 0; withText && dy < 48 && !anchorText; dy += 8) {
                for (const x of [leftMargin + 72, width / 2, width - rightMargin - 72]) {
                    const hit = textAt(item, x - item.x, y + dy - item.y)
                    if (!hit) continue
                    const position = hit.view.positionAt(hit.x, hit.y)
                    const line = hit.view.positionToRectangle(position)
                    anchorText = hit.view
                    anchorPosition = position
                    anchorOffset = contentY - hit.view.mapToItem(contentItem, line.x, line.y).y
                    break
                }
            }
            return
        }
        anchorIndex = -1
    }
    function restoreAnchor() {
        if (following || anchorIndex < 0) return
        forceLayout()
        let y = -1
        if (anchorText) {
            const line = anchorText.positionToRectangle(anchorPosition)
            y = anchorText.mapToItem(contentItem, line.x, line.y).y + anchorOffset
        } else {
            const item = itemAtIndex(anchorIndex)
            if (!item) return
            y = item.y + anchorFraction * item.height
        }
        pinning = true
        contentY = Math.min(endPosition(), Math.max(originY - topMargin, y))
        pinning = false
        lastContentY = contentY
    }
    Connections {
        target: list.anchorFrames > 0 ? list.Window.window : null
        function onFrameSwapped() {
            list.anchorFrames--
            list.restoreAnchor()
        }
    }

    // A control of a message reached with Tab (a copy button) is brought into view, as the user would
    // scroll to it: above the view it stops following the end, at the end it follows again.
    function showFocused(item) {
        const top = item.mapToItem(contentItem, 0, 0).y - 8
        const bottom = item.mapToItem(contentItem, 0, item.height).y + 8
        let to = contentY
        if (top < contentY || bottom - top > height) to = top
        else if (bottom > contentY + height) to = bottom - height
        if (Math.abs(to - contentY) < 0.5) return
        to = Math.min(endPosition(), Math.max(originY - topMargin, to))
        following = to >= endPosition() - 2
        holdFromEnd = -1
        anchorFrames = 0
        contentY = to
        lastContentY = contentY
        if (!following) rememberAnchor()
    }
    Connections {
        target: list.Window.window
        function onActiveFocusItemChanged() {
            const item = list.Window.window ? list.Window.window.activeFocusItem : null
            if (!item || item === list) return
            // Where the keyboard brought it: a click keeps the view where the user has it.
            if (item.focusReason !== undefined && item.focusReason !== Qt.TabFocusReason
                    && item.focusReason !== Qt.BacktabFocusReason) return
            for (let at = item.parent; at; at = at.parent) {
                if (at === list.contentItem) {
                    list.showFocused(item)
                    return
                }
            }
        }
    }

    // The user moved the view: up, it stops following; down back to the end, it follows again.
    function userMoved() {
        anchorFrames = 0
        if (contentY >= endPosition() - 2 && contentY >= lastContentY) following = true
        else if (contentY < lastContentY - 0.5) following = false
        lastContentY = contentY
        if (!following) rememberAnchor()
    }
    onContentYChanged: {
        if (pinning) return
        if (userScrolling()) userMoved()
        else if (following) Qt.callLater(pinToEnd)
        else lastContentY = contentY
    }
    onMovementEnded: {
        userMoved()
        if (following) pinToEnd()
        else Qt.callLater(rememberAnchor)  // once `moving` has seen the movement end
    }
    // The end moves as content arrives at it, as rows above it lay out (the origin moves) and as the
    // view's height changes.
    // (Not on endY's own change: moving the view inside its binding's update is a binding loop.)
    onContentHeightChanged: following ? pinToEnd() : holdFromEnd >= 0 ? holdDistanceToEnd() : undefined
    onOriginYChanged: following ? pinToEnd() : holdFromEnd >= 0 ? holdDistanceToEnd() : undefined
    onHeightChanged: if (following) pinToEnd()
    // A new width wraps every text again: the view goes back to the row it showed.
    onWidthChanged: {
        if (following) return
        anchorFrames = 30
        Qt.callLater(restoreAnchor)
    }
    Connections {
        target: list.model
        // Another conversation: it opens at its latest message.
        function onModelAboutToBeReset() {
            list.opening = true
            list.waitingRows = []
        }
        function onModelReset() {
            list.resetCount++
            list.holdFromEnd = -1
            list.loadingMessages = 0
            list.following = true
            list.pinToEnd()
        }
    }

    delegate: Item {
        id: row
        required property int index
        required property string kind
        required property string text
        required property bool isUser
        required property var timestamp
        required property int maxWidth
        required property var steps
        required property var durationSeconds
        required property string delivery
        required property string modelName
        required property QtObject renderer
        width: list.width - list.leftMargin - list.rightMargin
        // A message still laying out its blocks is not shown yet, but holds a screen's height: at no
        // height, the list would make every row of the conversation to fill its view, all of them would
        // lay out their blocks at once, and the latest answer would wait behind the oldest.
        height: streamRenderer !== null ? streamLoader.height : loading ? Math.max(list.height, 1) : messageLoader.height

        // The streamed bubble of this row. When the reply ends, the row becomes the finished message
        // in place; the bubble stays shown until that message has laid out its blocks and let the
        // views far from the shown part go (see holdTimer), and the two change places in one
        // frame, so the row changes its height once.
        property QtObject streamRenderer: null
        // The bubble the finished message replaced, hidden: taking its views down cost a third of a
        // frame, and in the turn of the swap it came on top of the frame that draws the message.
        property QtObject leavingRenderer: null
        Timer {
            id: leaveTimer
            interval: 300
            onTriggered: row.leavingRenderer = null
        }
        function takeRenderer() { if (renderer) streamRenderer = renderer }
        onRendererChanged: takeRenderer()
        // Whether its message may be made (list.opening).
        property bool made: false
        Component.onCompleted: {
            takeRenderer()
            if (list.opening && row.index < list.model.openedRows && row.kind !== "stream") list.waitToMake(row)
            else made = true
            countLoading()
        }
        function dropStream() {
            if (!streamRenderer) return
            holdTimer.stop()
            // The finished message ends with the same text as the bubble it replaces (the bubble's
            // notices and steps above it go): a reader inside the answer keeps their distance to the
            // end of the chat. Above the answer, nothing moves.
            const reading = !list.following && row.y <= list.contentY && row.y + row.height > list.contentY
            const fromEnd = list.contentEnd() - list.contentY
            if (messageLoader.item) messageLoader.item.holdViews = true
            // Hidden, the bubble keeps the views it has: none is made or let go for it any more.
            const bubble = streamLoader.item
            if (bubble) {
                bubble.shownTop = bubble.shownTop
                bubble.shownBottom = bubble.shownBottom
                bubble.viewTop = bubble.viewTop
                bubble.viewBottom = bubble.viewBottom
            }
            leavingRenderer = streamRenderer
            streamRenderer = null
            leaveTimer.restart()
            if (reading) list.keepDistanceToEnd(fromEnd)
        }

        // A finished message still to be made, or that lays its blocks out over several frames, counts
        // as loading.
        readonly property bool loading: (!made && row.kind !== "stream") ||
                                        (messageLoader.item !== null && !messageLoader.item.ready)
        onLoadingChanged: countLoading()
        function countLoading() {
            // A row going away takes its message's blocks down one by one, which makes the message
            // not ready again: that is no loading, and nothing would count it back.
            if (gone) return
            if (loading !== counted) {
                if (loading) countedAt = list.resetCount
                counted = loading
                if (countedAt === list.resetCount) list.loadingMessages += loading ? 1 : -1
            }
        }
        readonly property bool settled: messageLoader.item !== null && messageLoader.item.settled
        onSettledChanged: if (settled && !gone) dropStream()
        property bool counted: false
        property int countedAt: -1
        property bool gone: false
        Component.onDestruction: {
            gone = true
            if (!made) list.stopWaiting(row)
            if (counted && countedAt === list.resetCount) list.loadingMessages--
            counted = false
        }
        // At most four seconds for the message to lay its blocks out (a long answer takes one on a
        // loaded machine); letting its far views go after is a few steps of 16 ms.
        Timer {
            id: holdTimer
            interval: 4000
            running: row.streamRenderer !== null && row.kind !== "stream" && !(messageLoader.item && messageLoader.item.ready)
            onTriggered: row.dropStream()
        }

        Loader {
            id: streamLoader
            width: row.width
            active: row.streamRenderer !== null || row.leavingRenderer !== null
            visible: row.streamRenderer !== null
            sourceComponent: StreamingBubble {
                width: row.width
                widestBubble: list.widestAnswer
                shownTop: list.contentY - row.y - list.height
                shownBottom: list.contentY - row.y + 2 * list.height
                viewTop: list.contentY - row.y
                viewBottom: list.contentY - row.y + list.height
                renderer: row.streamRenderer || row.leavingRenderer
            }
        }
        Loader {
            id: messageLoader
            width: row.width
            active: row.kind !== "stream" && row.made
            // The finished message that replaces a streamed bubble is made in slices while the bubble
            // still shows: made at once, it fell in the same turn as the reply's last piece and its end.
            asynchronous: row.streamRenderer !== null
            visible: row.streamRenderer === null
            sourceComponent: ChatMessage {
                width: row.width
                // A screen above and below the view: blocks about to scroll in are there before. Behind
                // the streamed bubble, the message lies as it will once it shows: ending where the
                // bubble ends where the view keeps its distance to the end (it follows the end, or its
                // top is inside the answer), else where the bubble starts.
                readonly property real behindBubble: row.streamRenderer !== null && (list.following || row.y <= list.contentY)
                                                     ? implicitHeight - streamLoader.height : 0
                shownTop: list.contentY - row.y - list.height + behindBubble
                shownBottom: list.contentY - row.y + 2 * list.height + behindBubble
                viewTop: list.contentY - row.y + behindBubble
                viewBottom: list.contentY - row.y + list.height + behindBubble
                text: row.text
                isUser: row.isUser
                timestamp: row.timestamp
                maxWidth: row.isUser ? row.maxWidth : list.widestAnswer
                steps: row.steps
                durationSeconds: row.durationSeconds
                modelName: row.modelName
                delivery: row.delivery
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

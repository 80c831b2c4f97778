#pragma once
// Runs `triggered` in a later turn of the event loop, after input and frames have had theirs. A QML
// Timer of no interval, Qt.callLater and a queued call are posted events, and the loop delivers an
// event posted while it delivers others in the same pass: work handed on that way, however finely
// it was cut, still ran in the turn that handed it on.
//
//   NextTurn { id: next; onTriggered: { makeOne(); if (more) next.start() } }
//
// With an interval it runs that many milliseconds later, as a plain timer of the event loop. A QML
// Timer keeps time with the animations instead: while one runs, the window draws frame after frame as
// for an animation, with nothing changed (some twenty frames for 0.1 s where nothing waits for the
// display's refresh, each a whole window for a software renderer).

#include <QObject>
#include <QTimer>
#include <QtQml/qqmlregistration.h>

namespace tovalin::gui {

class NextTurn : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(int interval READ interval WRITE setInterval NOTIFY intervalChanged)

public:
    explicit NextTurn(QObject* parent = nullptr);

    // Once, however often it is asked before it runs.
    Q_INVOKABLE void start();

    int interval() const { return timer_.interval(); }
    void setInterval(int ms);

Q_SIGNALS:
    void triggered();
    void intervalChanged();

private:
    QTimer timer_;  // a zero timer: the loop looks at timers after the events posted so far
};

}  // namespace tovalin::gui

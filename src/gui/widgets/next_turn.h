#pragma once
// Runs `triggered` in a later turn of the event loop, after input and frames have had theirs. A QML
// Timer of no interval, Qt.callLater and a queued call are posted events, and the loop delivers an
// event posted while it delivers others in the same pass: work handed on that way, however finely
// it was cut, still ran in the turn that handed it on.
//
//   NextTurn { id: next; onTriggered: { makeOne(); if (more) next.start() } }

#include <QObject>
#include <QTimer>
#include <QtQml/qqmlregistration.h>

namespace tovalin::gui {

class NextTurn : public QObject {
    Q_OBJECT
    QML_ELEMENT

public:
    explicit NextTurn(QObject* parent = nullptr);

    // Once, however often it is asked before it runs.
    Q_INVOKABLE void start();

Q_SIGNALS:
    void triggered();

private:
    QTimer timer_;  // a zero timer: the loop looks at timers after the events posted so far
};

}  // namespace tovalin::gui

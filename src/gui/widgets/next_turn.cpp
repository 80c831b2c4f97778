/*
 * Emits `triggered` from a single-shot timer the object holds; a `start` while that timer is
 * pending leaves its deadline where it was.
 */
#include "gui/widgets/next_turn.h"

namespace tovalin::gui {

NextTurn::NextTurn(QObject* parent) : QObject(parent) {
    timer_.setSingleShot(true);
    timer_.setInterval(0);
    connect(&timer_, &QTimer::timeout, this, &NextTurn::triggered);
}

void NextTurn::setInterval(int ms) {
    ms = ms < 0 ? 0 : ms;
    if (ms == timer_.interval()) return;
    timer_.setInterval(ms);
    Q_EMIT intervalChanged();
}

void NextTurn::start() {
    if (!timer_.isActive()) timer_.start();
}

}  // namespace tovalin::gui

#include "gui/widgets/next_turn.h"

namespace tovalin::gui {

NextTurn::NextTurn(QObject* parent) : QObject(parent) {
    timer_.setSingleShot(true);
    timer_.setInterval(0);
    connect(&timer_, &QTimer::timeout, this, &NextTurn::triggered);
}

void NextTurn::start() {
    if (!timer_.isActive()) timer_.start();
}

}  // namespace tovalin::gui

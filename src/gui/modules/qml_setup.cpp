#include "gui/modules/qml_setup.h"

#include <QObject>
#include <QQmlEngine>
#include <QQmlIncubationController>
#include <QTimer>

namespace tovalin::gui {

namespace {

// How long one slice of asynchronous view making may run before the event loop turns again. A
// window's own controller gives it a third of a frame, twice over without a threaded render loop,
// which with one heavy object on top held the GUI thread past a frame.
constexpr int kIncubationSliceMs = 2;

// Makes the engine's asynchronous objects one slice per turn of the event loop, so input, timers
// and frames come between the slices. Owned by the engine (a child object); the engine does not
// own its controller. The next slice waits for a timer, not a posted event: an event posted while a
// slice runs is delivered in the same turn, so a slice that overran (one view that cannot be cut,
// a table laid out) ran on into the next one, and a frame with them.
class SlicedIncubation final : public QObject, public QQmlIncubationController {
public:
    explicit SlicedIncubation(QObject* engine) : QObject(engine) {
        next_slice_.setSingleShot(true);
        next_slice_.setInterval(0);
        QObject::connect(&next_slice_, &QTimer::timeout, this, [this]() {
            incubateFor(kIncubationSliceMs);
            if (incubatingObjectCount() > 0) next_slice_.start();
        });
    }

protected:
    void incubatingObjectCountChanged(int count) override {
        if (count > 0 && !next_slice_.isActive()) next_slice_.start();
    }

private:
    QTimer next_slice_;
};

}  // namespace

void add_module_import_path(QQmlEngine& engine) {
    engine.addImportPath(QStringLiteral("qrc:/"));
    if (!engine.incubationController()) engine.setIncubationController(new SlicedIncubation(&engine));
}

}  // namespace tovalin::gui

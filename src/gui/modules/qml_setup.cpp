#include "gui/modules/qml_setup.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QQmlEngine>
#include <QQmlIncubationController>

namespace tovalin::gui {

namespace {

// How long one slice of asynchronous view making may run before the event loop turns again. A
// window's own controller gives it a third of a frame, twice over without a threaded render loop,
// which with one heavy object on top held the GUI thread past a frame.
constexpr int kIncubationSliceMs = 2;

// Makes the engine's asynchronous objects one slice per turn of the event loop, so input, timers
// and frames come between the slices. Owned by the engine (a child object); the engine does not
// own its controller.
class SlicedIncubation final : public QObject, public QQmlIncubationController {
public:
    explicit SlicedIncubation(QObject* engine) : QObject(engine) {}

protected:
    void incubatingObjectCountChanged(int count) override {
        if (count > 0) post_slice();
    }

    bool event(QEvent* event) override {
        if (event->type() != slice_event()) return QObject::event(event);
        slice_posted_ = false;
        incubateFor(kIncubationSliceMs);
        if (incubatingObjectCount() > 0) post_slice();
        return true;
    }

private:
    static QEvent::Type slice_event() {
        static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
        return type;
    }

    void post_slice() {
        if (slice_posted_) return;
        slice_posted_ = true;
        QCoreApplication::postEvent(this, new QEvent(slice_event()), Qt::LowEventPriority);
    }

    bool slice_posted_ = false;
};

}  // namespace

void add_module_import_path(QQmlEngine& engine) {
    engine.addImportPath(QStringLiteral("qrc:/"));
    if (!engine.incubationController()) engine.setIncubationController(new SlicedIncubation(&engine));
}

}  // namespace tovalin::gui

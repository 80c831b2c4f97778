/*
 * Wraps work called from Qt so that an exception ends in the log and, if given, in a report.
 */
#include "gui/modules/qt_boundary.h"

#include <clocale>
#include <exception>

#include "utils/logger.h"

namespace tovalin::gui {

namespace {

auto boundary_log() { return tovalin::get_logger("gui.app"); }

}  // namespace

bool run_guarded(std::string_view what, const std::function<void()>& work, const ErrorReport& report) {
    std::string message;
    try {
        work();
        return true;
    } catch (const std::exception& e) {
        message = e.what();
    } catch (...) {
        message = "unknown error";
    }
    boundary_log()->error("[App] {} failed: {}", what, message);
    if (report) {
        // The report is foreign code too; what it throws must not leave either.
        try {
            report(message);
        } catch (const std::exception& e) {
            boundary_log()->error("[App] Could not report the failure: {}", e.what());
        } catch (...) {
        }
    }
    return false;
}

GuardedApplication::GuardedApplication(int& argc, char** argv) : QGuiApplication(argc, argv) {
    // Must follow the base constructor, which sets the locale from the environment.
    std::setlocale(LC_NUMERIC, "C");
}

bool GuardedApplication::notify(QObject* receiver, QEvent* event) {
    // Stays false when delivery throws, so the event counts as unhandled.
    bool handled = false;
    run_guarded("Event handling", [&]() { handled = QGuiApplication::notify(receiver, event); });
    return handled;
}

}  // namespace tovalin::gui

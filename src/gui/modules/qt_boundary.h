#pragma once
// Where Qt calls our code (event filters, QML-invokable methods, queued calls, event delivery) no
// exception may pass: Qt's own frames are not exception-safe, and one escaping exception ends the
// program. Work done there goes through `run_guarded`, which logs what it throws and reports it.

#include <functional>
#include <string>
#include <string_view>

#include <QGuiApplication>

namespace tovalin::gui {

using ErrorReport = std::function<void(const std::string& message)>;

// Runs `work`; an exception is logged with `what` and handed to `report` (when given). True when
// `work` ended normally.
bool run_guarded(std::string_view what, const std::function<void()>& work, const ErrorReport& report = {});

// The program's application object: event delivery (key and mouse events, queued calls, timers) is the
// last place an exception is caught, logged and dropped.
//
// Qt's start sets the C library's locale from the user's environment. Numbers then keep the C form
// ("1.5", never "1,5") in the C library's reading and writing (strtod, printf and what builds on them), as
// the configuration, the skills' files and the peers hold them. Qt's own locale (QLocale) and the other
// categories still follow the user.
class GuardedApplication : public QGuiApplication {
public:
    GuardedApplication(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;
};

}  // namespace tovalin::gui

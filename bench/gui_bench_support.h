// What the window benchmarks share: an offscreen software-rendered Qt unless the caller chose a
// platform, a temporary home folder that is removed at the end, the Material look of the program and
// the calling thread's CPU clock.
#pragma once

#include <time.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <QQuickStyle>

#include "bench_report.h"
#include "gui/modules/theme.h"

namespace tovalin::bench {

// The calling thread's CPU time in milliseconds.
inline double thread_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Made before the application object: points HOME and the XDG folders at a new temporary folder
// named after the benchmark, and removes it when destroyed.
class GuiBenchHome {
public:
    explicit GuiBenchHome(const std::string& name) : folder_(name) {
        if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 0);
        if (!std::getenv("QT_QUICK_BACKEND")) setenv("QT_QUICK_BACKEND", "software", 0);
        setenv("HOME", path().c_str(), 1);
        setenv("XDG_CONFIG_HOME", (path() / ".config").c_str(), 1);
        setenv("XDG_DATA_HOME", (path() / ".local/share").c_str(), 1);
    }

    const std::filesystem::path& path() const { return folder_.path(); }

private:
    TempBenchFolder folder_;
};

// After the application object is made.
inline void use_program_style() {
    QQuickStyle::setStyle(QStringLiteral("Material"));
    gui::install_dark_palette();
}

}  // namespace tovalin::bench

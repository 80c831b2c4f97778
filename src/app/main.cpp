// The desktop program's entry point.

#include <cstdio>
#include <cstring>

#include "app/desktop_app.h"
#include "version.h"

int main(int argc, char* argv[]) {
    // Asked by the update installer for the version of the program on disk: answered before anything
    // else starts (no window, no lock, no files).
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("Tovalin-R %.*s\n", static_cast<int>(tovalin::version.size()), tovalin::version.data());
        return 0;
    }
    // Asked by the update installer before a new version takes the program's name: it loads what a
    // start needs, off screen, and touches nothing of the user's.
    if (argc == 2 && std::strcmp(argv[1], "--self-test") == 0) return tovalin::app::run_self_test(argv[0]);
    return tovalin::app::run_desktop(argc, argv);
}

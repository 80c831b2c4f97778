// The main of the Qt Test program: runs the test class its first argument names, or lists them all.
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "support/gui_test_main.h"

Q_IMPORT_QML_PLUGIN(Tovalin_GuiPlugin)

namespace tovalin::test {
namespace {

std::map<std::string, GuiTestRun>& registry() {
    static std::map<std::string, GuiTestRun> runs;
    return runs;
}

}  // namespace

bool register_gui_test(const char* name, GuiTestRun run) {
    registry().emplace(name, run);
    return true;
}

}  // namespace tovalin::test

int main(int argc, char** argv) {
    const auto& runs = tovalin::test::registry();
    const auto found = argc > 1 ? runs.find(argv[1]) : runs.end();
    if (found == runs.end()) {
        std::fprintf(stderr, "usage: %s <test class> [Qt Test arguments]\ntest classes:\n", argv[0]);
        for (const auto& [name, run] : runs) std::fprintf(stderr, "  %s\n", name.c_str());
        return argc > 1 ? 2 : 0;
    }
    tovalin::test::ScopedHome home;
    // Qt Test reads its own arguments after the class name; the program's name stays first.
    argv[1] = argv[0];
    return found->second(argc - 1, argv + 1);
}

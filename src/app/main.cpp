// The desktop program's entry point.

#include "app/desktop_app.h"

int main(int argc, char* argv[]) { return tovalin::app::run_desktop(argc, argv); }

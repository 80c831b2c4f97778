#pragma once
// Where the window is drawn. Qt Quick draws through OpenGL wherever an OpenGL library answers, and
// without a GPU Mesa answers with its CPU rasteriser: every shader of the first frame is then compiled
// by LLVM on the CPU (a third of a second at a start), LLVM's code and a thread per core stay mapped,
// and every frame is drawn whole. Qt Quick's own software scene graph draws the same window with a
// fraction of that, and only what changed. So where OpenGL could only be the CPU, the window is drawn
// in software; a back end the user names (QT_QUICK_BACKEND, QSG_RHI_BACKEND) is left to Qt.
// What the software scene graph cannot draw as OpenGL does: Material's ripple (drawn in the window's
// corner, so SoftwareHighlights draws a plain highlight at the control instead, without the expanding
// wave of a press), lines thinner than a pixel (Theme.hairline is a whole pixel there), and Material's
// elevation shadows (popups carry explicit backgrounds).

#include <optional>
#include <string>

class QGuiApplication;

namespace tovalin::gui {

// What decides it, read from the machine.
struct GraphicsFacts {
    bool user_chose = false;         // QT_QUICK_BACKEND or QSG_RHI_BACKEND is set
    bool forced_software = false;    // LIBGL_ALWAYS_SOFTWARE asks Mesa for its CPU rasteriser
    bool vendor_driver = false;      // a vendor's own GPU driver that needs no DRM render node (/dev/nvidiactl)
    bool render_node = false;        // a DRM render node (/dev/dri/renderD*) that the process may open
    // The X server offers direct rendering (DRI3 or DRI2); none on a platform other than X11. Xvfb, VNC
    // servers and a display forwarded over SSH offer neither, and Mesa then rasterises on the CPU even on
    // a machine with a GPU.
    std::optional<bool> x_direct_rendering;
};

// A boolean variable of Mesa's as Mesa reads it: "1", "true", "y" or "yes" (any case) is true; anything
// else, "0", "no" and "off" among them, is false.
bool mesa_flag_true(const char* value);

// True when OpenGL here would be Mesa's CPU rasteriser and the user named no back end.
bool draw_in_software(const GraphicsFacts& facts);

// The facts of this process (the X server's extensions through the application's own connection).
GraphicsFacts read_graphics_facts(const QGuiApplication& app);

// Chooses the software scene graph for the windows still to be made when `draw_in_software` says so.
// Called after the application object exists and before the first window; answers the reason logged.
std::string choose_scene_graph(const QGuiApplication& app);

}  // namespace tovalin::gui

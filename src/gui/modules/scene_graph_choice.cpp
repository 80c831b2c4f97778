/*
 * Decides before the first window whether Qt Quick should draw with its software scene graph. The
 * facts are gathered from the environment, the device files and the X server, a pure rule judges
 * them, and the API is switched when the rule says so. Keeping the rule apart from the gathering
 * lets it be judged on made-up facts.
 */
#include "scene_graph_choice.h"

#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <QGuiApplication>
#include <QQuickWindow>
#include <QSGRendererInterface>

#ifdef TOVALIN_HAVE_XCB
#include <xcb/xcb.h>
#endif

namespace tovalin::gui {
namespace {

// A variable set to an empty string counts as not set.
bool env_set(const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
}


// A DRM render node the process may open for reading and writing, as Mesa does.
bool has_render_node() {
    // A missing or unreadable /dev/dri sets `ec`, which ends the loop and answers false without
    // throwing.
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/dev/dri", ec), end; !ec && it != end; it.increment(ec)) {
        const auto name = it->path().filename().string();
        if (name.rfind("renderD", 0) == 0 && ::access(it->path().c_str(), R_OK | W_OK) == 0) return true;
    }
    return false;
}

#ifdef TOVALIN_HAVE_XCB
// A failed request gives a null reply and counts as not offered. The reply is the caller's to
// free.
bool x_offers(xcb_connection_t* connection, const char* extension) {
    const auto cookie = xcb_query_extension(connection, static_cast<uint16_t>(std::strlen(extension)), extension);
    xcb_query_extension_reply_t* reply = xcb_query_extension_reply(connection, cookie, nullptr);
    const bool present = reply && reply->present;
    std::free(reply);
    return present;
}
#endif

std::optional<bool> x_direct_rendering(const QGuiApplication& app) {
#if defined(TOVALIN_HAVE_XCB) && QT_CONFIG(xcb)
    if (auto* x11 = app.nativeInterface<QNativeInterface::QX11Application>()) {
        if (auto* connection = x11->connection()) return x_offers(connection, "DRI3") || x_offers(connection, "DRI2");
    }
#else
    (void)app;
#endif
    return std::nullopt;
}

}  // namespace

bool mesa_flag_true(const char* value) {
    if (!value) return false;
    for (const char* yes : {"1", "true", "y", "yes"})
        if (::strcasecmp(value, yes) == 0) return true;
    return false;
}

// The order is the rule: a user's choice beats all else, and the vendor driver is asked before the
// render node because it needs none. Without /dev/dri, the vendor driver or a choice the answer is
// true; an unset `x_direct_rendering`, as on Wayland, does not lead to software.
bool draw_in_software(const GraphicsFacts& facts) {
    if (facts.user_chose) return false;
    if (facts.forced_software) return true;
    if (facts.vendor_driver) return false;
    if (!facts.render_node) return true;
    return facts.x_direct_rendering.has_value() && !*facts.x_direct_rendering;
}

GraphicsFacts read_graphics_facts(const QGuiApplication& app) {
    GraphicsFacts facts;
    facts.user_chose = env_set("QT_QUICK_BACKEND") || env_set("QSG_RHI_BACKEND");
    facts.forced_software = mesa_flag_true(std::getenv("LIBGL_ALWAYS_SOFTWARE"));
    facts.vendor_driver = ::access("/dev/nvidiactl", F_OK) == 0;
    facts.render_node = has_render_node();
    facts.x_direct_rendering = x_direct_rendering(app);
    return facts;
}

std::string choose_scene_graph(const QGuiApplication& app) {
    const auto platform = QGuiApplication::platformName();
    // Only where a window is shown on a desktop: the offscreen and minimal platforms, and others, are
    // left to Qt.
    if (platform != QLatin1String("xcb") && !platform.startsWith(QLatin1String("wayland"))) return {};
    const auto facts = read_graphics_facts(app);
    if (!draw_in_software(facts)) return {};
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    // Tested in the order of `draw_in_software`, so the reason names the rule that decided.
    if (facts.forced_software) return "LIBGL_ALWAYS_SOFTWARE is set";
    if (!facts.render_node) return "no GPU render node";
    return "the X server offers no direct rendering";
}

}  // namespace tovalin::gui

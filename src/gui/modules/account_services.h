#pragma once
// Plugs the account and settings dialogs into the window: the factories of its dialog services (the
// account service, the user bar, a new settings dialog per opening) and the account hooks of its event
// reactions, around one shared sign-in dialog and the window's dialog page.

namespace tovalin::gui {

struct WindowServices;
struct WindowPartsOptions;

void install_account_services(WindowServices& services, WindowPartsOptions& parts);

}  // namespace tovalin::gui

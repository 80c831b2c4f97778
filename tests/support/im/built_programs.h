// The programs and plugins of the build that the IM tests start or load, found at run time (see
// build_path): ctest names them in the environment, and a test program started by hand finds them
// where the build puts them beside it.
#pragma once
#include <string>

#include "support/temp_home.h"

namespace tovalin::test {

// The command line program `tovalin`.
inline std::string cli_path() { return build_path("TOVALIN_CLI_PATH", "../src/tovalin").string(); }

// `tovalin feishu` inside a process whose Feishu bridge already runs.
inline std::string feishu_command_host_path() {
    return build_path("FEISHU_COMMAND_HOST_PATH", "feishu_command_host").string();
}

// The folder of the channel adapter plugins the registry discovers.
inline std::filesystem::path im_plugin_dir() { return build_path("TOVALIN_IM_PLUGIN_DIR", "im_plugins"); }

}  // namespace tovalin::test

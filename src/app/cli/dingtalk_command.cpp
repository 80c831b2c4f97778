// `tovalin dingtalk`: the start-up sequence without its gateway step, then a DingTalk bridge in the
// foreground until Ctrl+C.

#include <CLI/CLI.hpp>

#include "app/cli/commands.h"
#include "im/dingtalk_bridge_command.h"

namespace tovalin::app::cli {

void add_dingtalk_command(CLI::App& app, int& exit_status) {
    auto* command = app.add_subcommand("dingtalk", "Run the DingTalk bridge in the foreground");
    command->callback([&exit_status]() {
        exit_status = run_after_startup([]() {
            im::dingtalk_bridge_command();
            return 0;
        });
    });
}

}  // namespace tovalin::app::cli

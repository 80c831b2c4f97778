// `tovalin dingtalk`: the start-up sequence without its gateway step, then a DingTalk bridge in the
// foreground until Ctrl+C.

#include <cstdio>
#include <exception>

#include <CLI/CLI.hpp>

#include "app/cli/commands.h"
#include "bootstrap.h"
#include "im/dingtalk_bridge_command.h"

namespace tovalin::app::cli {

void add_dingtalk_command(CLI::App& app, int& exit_status) {
    auto* command = app.add_subcommand("dingtalk", "Run the DingTalk bridge in the foreground");
    command->callback([&exit_status]() {
        try {
            bootstrap_sync(/*background_skill_sync=*/true, /*start_gateway=*/false);
        } catch (const std::exception&) {
            finish_command();
            exit_status = 1;  // the sequence has printed why
            return;
        }
        try {
            im::dingtalk_bridge_command();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "Error: %s\n", e.what());
            exit_status = 1;
        }
        finish_command();
    });
}

}  // namespace tovalin::app::cli

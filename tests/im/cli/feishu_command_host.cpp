// `tovalin feishu` in a process whose Feishu bridge already runs, as in the desktop application after
// /feishu start or the start-up's own: the start-up's flag is set before the command line is read.

#include <CLI/CLI.hpp>

#include "app/cli/commands.h"
#include "bootstrap.h"

int main(int argc, char** argv) {
    tovalin::app::init_process_environment();
    tovalin::app::_feishu_bridge_started = true;
    CLI::App app{"The feishu command with a bridge already running", "feishu-command-host"};
    app.require_subcommand(1);
    int exit_status = 0;
    tovalin::app::cli::add_feishu_command(app, exit_status);
    CLI11_PARSE(app, argc, argv);
    return exit_status;
}

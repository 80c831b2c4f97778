// The `tovalin` command line: one subcommand per entry of the list below.

#include <CLI/CLI.hpp>

#include "app/cli/commands.h"
#include "bootstrap.h"

int main(int argc, char** argv) {
    tovalin::app::init_process_environment();
    CLI::App app{"Tovalin-R command line", "tovalin"};
    app.require_subcommand(1);
    int exit_status = 0;

    tovalin::app::cli::add_gateway_worker_command(app, exit_status);
    tovalin::app::cli::add_feishu_command(app, exit_status);

    CLI11_PARSE(app, argc, argv);
    return exit_status;
}

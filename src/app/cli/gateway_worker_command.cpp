// `tovalin gateway-worker`: the start-up sequence without its gateway step, then an agent worker that
// joins the gateway of a running application (or another gateway) until Ctrl+C.

#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include <CLI/CLI.hpp>

#include "app/cli/commands.h"
#include "bootstrap.h"
#include "im/gateway/cli.h"

namespace tovalin::app::cli {

void add_gateway_worker_command(CLI::App& app, int& exit_status) {
    struct Arguments {
        im::GatewayWorkerCommandOptions command;
        std::string token_file;
    };
    auto args = std::make_shared<Arguments>();  // held by the callback, which the parser keeps
    auto* command = app.add_subcommand("gateway-worker", "Run an agent worker for a running IM gateway");
    command->add_option("--url", args->command.gateway_url,
                        "The gateway's worker endpoint (default: ws://<gateway.websocket_host>:<gateway.websocket_port> "
                        "of config.json)");
    command->add_option("--agent-id", args->command.agent_id,
                        "The worker's id at the gateway (the application's own worker is agent_main)")
        ->capture_default_str();
    command->add_option("--token-file", args->token_file,
                        "The gateway's token file (default: gateway.token beside config.json)");
    command->callback([args, &exit_status]() {
        if (!args->token_file.empty()) args->command.token_file = args->token_file;
        // The terminal shows the banner and what goes wrong; the log file keeps the whole story.
        set_console_log_level("WARNING");
        exit_status = run_after_startup([args]() { return im::gateway_worker_command(args->command); });
    });
}

}  // namespace tovalin::app::cli

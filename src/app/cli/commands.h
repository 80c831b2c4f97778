#pragma once
// The subcommands of the `tovalin` program. Each lives in a file of its own in this folder and adds
// itself to the parser through one function; main() calls them in turn. A command's run sets the
// program's exit status.

namespace CLI {
class App;
}

namespace tovalin::app::cli {

// `gateway-worker [--url] [--agent-id] [--token-file]`.
void add_gateway_worker_command(CLI::App& app, int& exit_status);

// `feishu`: the Feishu bridge until Ctrl+C.
void add_feishu_command(CLI::App& app, int& exit_status);
// The command's work once the start-up sequence has run. Errors other than the interrupt reach the
// caller.
void feishu_bridge_command();

// What every command does before its own work ends the program: waits for the background skill
// synchronisation, stops the HTTP transfer thread and flushes the log, so no thread outlives main().
void finish_command();

}  // namespace tovalin::app::cli

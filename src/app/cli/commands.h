#pragma once
// The subcommands of the `tovalin` program. Each lives in a file of its own in this folder and adds
// itself to the parser through one function; main() calls them in turn. A command's run sets the
// program's exit status.

#include <functional>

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
// `dingtalk`: the DingTalk bridge until Ctrl+C.
void add_dingtalk_command(CLI::App& app, int& exit_status);

// `wecom`: the WeCom smart-robot bridge in the foreground. wecom_bridge_command() returns on Ctrl+C
// (after the farewell line) or when the bridge ends by itself; other failures reach its caller.
void add_wecom_command(CLI::App& app, int& exit_status);
void wecom_bridge_command();

// How every command runs: the start-up sequence without its gateway step (the desktop's gateway owns
// the ports and the platforms' connections), then `work`, whose result is the exit status; an error
// out of `work` is printed as "Error: ..." and gives 1. finish_command() ends both.
int run_after_startup(const std::function<int()>& work);

// What every command does before its own work ends the program: waits for the background skill
// synchronisation, stops the HTTP client's transfers and flushes the log, so no thread outlives main().
void finish_command();

}  // namespace tovalin::app::cli

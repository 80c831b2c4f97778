#pragma once
// The foreground command `tovalin gateway-worker`: an agent worker of its own (not the process-wide
// one) joined to a gateway that already runs, until Ctrl+C (or SIGTERM).

#include <exception>
#include <filesystem>
#include <string>

namespace tovalin::im {

struct GatewayWorkerCommandOptions {
    // Empty: the configured gateway's (configured_gateway_url()).
    std::string gateway_url;
    std::string agent_id = "agent_main";
    // The gateway's token; empty: "gateway.token" beside config.json.
    std::filesystem::path token_file{};
};

// The worker endpoint of the gateway that config.json describes: ws://<gateway.websocket_host>:
// <gateway.websocket_port> (an IPv6 host in brackets).
std::string configured_gateway_url();

// How a terminal command reports the error that ended it, on standard error in the session's
// language: "Error: <what>", and for missing credentials where to put them.
void print_command_error(const std::exception& error);
// The line a terminal command prints when Ctrl+C ends it.
void print_farewell();

// Runs until interrupted; answers the exit status (0 after an interrupt, 1 when the worker could not
// start, its error printed on standard error). Every loop it made has ended when it returns.
int gateway_worker_command(GatewayWorkerCommandOptions options = {});

}  // namespace tovalin::im

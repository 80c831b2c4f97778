#pragma once
// The foreground command `tovalin gateway-worker`: an agent worker of its own (not the process-wide
// one) joined to a gateway that already runs, until Ctrl+C (or SIGTERM).

#include <filesystem>
#include <string>

namespace tovalin::im {

struct GatewayWorkerCommandOptions {
    std::string gateway_url = "ws://127.0.0.1:8765";
    std::string agent_id = "agent_main";
    // The gateway's token; empty: "gateway.token" beside config.json.
    std::filesystem::path token_file{};
};

// Runs until interrupted; answers the exit status (0 after an interrupt, 1 when the worker could not
// start, its error printed on standard error). Every loop it made has ended when it returns.
int gateway_worker_command(GatewayWorkerCommandOptions options = {});

}  // namespace tovalin::im

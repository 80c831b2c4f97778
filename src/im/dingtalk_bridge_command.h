#pragma once
// The foreground command `tovalin dingtalk`: a DingTalk bridge of its own (not the process-wide one)
// run on this thread until Ctrl+C or until its connection ends by itself.

#include <functional>
#include <memory>

#include "im/dingtalk_bridge.h"

namespace tovalin::im {

struct DingtalkBridgeCommandOptions {
    DingtalkBridgeOptions bridge{};
    // Called with the command's bridge before it starts.
    std::function<void(const std::shared_ptr<DingtalkBridge>&)> on_bridge{};
};

// Prints the banner and runs the bridge. Ctrl+C prints the farewell, stops the bridge and returns once
// the message being handled (if any) is answered; a second Ctrl+C ends the process at once. A bridge
// that ends by itself returns without the farewell. Any error of the bridge's start is rethrown.
void dingtalk_bridge_command(DingtalkBridgeCommandOptions options = {});

}  // namespace tovalin::im

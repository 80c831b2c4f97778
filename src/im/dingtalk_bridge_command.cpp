#include "im/dingtalk_bridge_command.h"

#include <csignal>
#include <cstdio>
#include <exception>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "im/gateway/cli.h"
#include "utils/terminal.h"

namespace tovalin::im {

namespace asio = boost::asio;

void dingtalk_bridge_command(DingtalkBridgeCommandOptions options) {
    utils::print_banner("Tovalin-R × 钉钉 Bridge");

    auto bridge = std::make_shared<DingtalkBridge>(std::move(options.bridge));
    if (options.on_bridge) options.on_bridge(bridge);

    // Declared after the bridge: the loop, and every handling still queued on it, goes first.
    asio::io_context io;
    asio::signal_set signals(io, SIGINT);
    std::exception_ptr failure;

    asio::co_spawn(io, bridge->start(), [&](std::exception_ptr error) {
        failure = error;
        signals.cancel();  // nothing more to wait for: the loop ends once the last handling is done
    });
    signals.async_wait([&](const boost::system::error_code& ec, int) {
        if (ec) return;
        // From here a second Ctrl+C ends the process the ordinary way.
        boost::system::error_code ignored;
        signals.clear(ignored);
        print_farewell();
        bridge->stop_now();
    });
    io.run();

    if (failure) std::rethrow_exception(failure);
}

}  // namespace tovalin::im

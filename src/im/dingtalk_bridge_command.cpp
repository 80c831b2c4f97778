#include "im/dingtalk_bridge_command.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <fmt/color.h>
#include <fmt/core.h>

namespace tovalin::im {

namespace asio = boost::asio;

namespace {

void print_line(const fmt::text_style& style, const std::string& text) {
    if (isatty(STDOUT_FILENO)) fmt::print(style, "{}", text);
    else fmt::print("{}", text);
    fmt::print("\n");
    std::fflush(stdout);
}

}  // namespace

void dingtalk_bridge_command(DingtalkBridgeCommandOptions options) {
    print_line(fmt::emphasis::bold | fmt::fg(fmt::terminal_color::cyan), "Tovalin-R × 钉钉 Bridge");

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
        std::printf("\n");
        print_line(fmt::emphasis::faint, "正在退出...");
        bridge->stop_now();
    });
    io.run();

    if (failure) std::rethrow_exception(failure);
}

}  // namespace tovalin::im

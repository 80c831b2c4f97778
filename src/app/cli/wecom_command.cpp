// `tovalin wecom`: the start-up sequence without its gateway step, then the WeCom smart-robot bridge in
// the foreground until Ctrl+C (or until the connection ends by itself, when the platform refuses the
// robot).

#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/core.h>

#include "app/cli/commands.h"
#include "bootstrap.h"
#include "im/gateway/cli.h"
#include "im/wecom_bridge.h"
#include "utils/terminal.h"

namespace tovalin::app::cli {

namespace asio = boost::asio;

namespace {

// How long Ctrl+C waits for the connection to close before the loop is ended.
constexpr std::chrono::seconds kExitLimit{5};

asio::awaitable<void> _run_bridge(std::shared_ptr<im::WecomBridge> bridge) { co_await bridge->start(); }

}  // namespace

void wecom_bridge_command() {
    utils::print_banner("Tovalin-R × 企业微信 Bridge");

    // Made before the loop, so that it outlives whatever the loop still holds when it goes.
    auto bridge = std::make_shared<im::WecomBridge>();
    asio::io_context io;
    asio::signal_set interrupt(io, SIGINT);
    asio::steady_timer exit_limit(io);
    std::exception_ptr failure;
    bool interrupted = false;

    asio::co_spawn(io, _run_bridge(bridge), [&](std::exception_ptr error) {
        failure = error;
        boost::system::error_code ignored;
        interrupt.cancel(ignored);
        exit_limit.cancel();
        io.stop();  // an agent run still going ends with the command
    });
    interrupt.async_wait([&](const boost::system::error_code& ec, int) {
        if (ec) return;
        interrupted = true;
        im::print_farewell();
        bridge->stop_now();  // the connection closes and the bridge's start returns
        exit_limit.expires_after(kExitLimit);
        exit_limit.async_wait([&](const boost::system::error_code& waited) {
            if (!waited) io.stop();
        });
    });
    io.run();

    if (failure && !interrupted) std::rethrow_exception(failure);
}

void add_wecom_command(CLI::App& app, int& exit_status) {
    auto* command = app.add_subcommand("wecom", "Answer WeCom smart-robot messages with the agent until Ctrl+C");
    command->callback([&exit_status]() {
        exit_status = run_after_startup([]() {
            wecom_bridge_command();
            return 0;
        });
    });
}

}  // namespace tovalin::app::cli

// `tovalin feishu`: the Feishu bridge in the foreground of a terminal until Ctrl+C. Inside a process
// where a bridge already runs (started by the window or the start-up), it only keeps the process alive.

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <future>
#include <string>
#include <thread>

#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_future.hpp>

#include "app/cli/commands.h"
#include "bootstrap.h"
#include "im/feishu_bridge.h"
#include "im/gateway/cli.h"
#include "utils/terminal.h"
#include "utils/terminal_text.h"

namespace tovalin::app::cli {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> _run_bridge(im::FeishuBridge* bridge) {
    co_await bridge->start();
}

// Waits for Ctrl+C on a loop of its own.
void keep_alive_until_interrupted() {
    asio::io_context loop;
    asio::signal_set signals(loop, SIGINT);
    signals.async_wait([](const boost::system::error_code&, int) {});
    loop.run();
}

}  // namespace

void feishu_bridge_command() {
    if (_feishu_bridge_started.load()) {
        utils::print_dim(utils::terminal_text("cli.feishu_kept_alive",
                                              "The Feishu long connection is already open (started by the start-up); "
                                              "keeping the process running... (Ctrl+C to quit)"));
        keep_alive_until_interrupted();
        im::print_farewell();
        return;
    }

    utils::print_banner("Tovalin-R × 飞书 Bridge");
    im::FeishuBridge bridge;

    // The bridge's blocking start holds this thread, so Ctrl+C is awaited on a thread of its own, which
    // stops the bridge from there.
    std::promise<void> start_returned;
    auto returned = start_returned.get_future();
    std::atomic<bool> interrupted{false};
    asio::io_context signal_loop;
    asio::signal_set signals(signal_loop, SIGINT);
    signals.async_wait([&](const boost::system::error_code& ec, int) {
        if (ec || returned.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return;
        interrupted = true;
        im::print_farewell();
        // A stop that comes before the start has made its receiver ends that start; an answer being
        // written is given its grace and reaches its sender before the start returns.
        bridge.stop_now();
    });
    std::thread signal_thread([&signal_loop]() { signal_loop.run(); });

    std::exception_ptr failure;
    {
        asio::io_context loop;
        auto done = asio::co_spawn(loop, _run_bridge(&bridge), asio::use_future);
        loop.run();
        try {
            done.get();
        } catch (...) {
            failure = std::current_exception();
        }
    }
    start_returned.set_value();
    asio::post(signal_loop, [&signals]() { signals.cancel(); });
    signal_thread.join();

    if (interrupted) return;
    if (failure) std::rethrow_exception(failure);
    // The receiver gave up by itself: the command ends without a farewell.
}

void add_feishu_command(CLI::App& app, int& exit_status) {
    auto* command = app.add_subcommand("feishu", "Run the Feishu bridge: Feishu messages answered by the agent");
    command->callback([&exit_status]() {
        exit_status = run_after_startup([]() {
            feishu_bridge_command();
            return 0;
        });
    });
}

}  // namespace tovalin::app::cli

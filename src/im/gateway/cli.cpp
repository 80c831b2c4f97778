/*
 * Runs a gateway agent worker in the foreground on an event loop of its own and turns the outcome
 * into an exit status. The worker's start and the wait for SIGINT or SIGTERM are queued side by
 * side on that loop, and whichever callback fires records the result in locals that are read once
 * the loop has ended. The address comes from the options or else the configuration, and the token
 * is read from disk whenever the worker asks for it.
 */
#include "im/gateway/cli.h"

#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "im/gateway/agent_worker.h"
#include "middleware/config/config_manager.h"
#include "middleware/im/gateway/gateway.h"
#include "utils/file_io.h"
#include "utils/logger.h"
#include "utils/terminal.h"
#include "utils/terminal_text.h"
#include "utils/text.h"

namespace tovalin::im {

namespace asio = boost::asio;

namespace {

auto cli_log() {
    static auto logger = get_logger("im.gateway.cli");
    return logger;
}

// The token the gateway wrote for local workers; empty when there is none to read (the gateway then
// refuses the worker and says why).
std::string read_token(const std::filesystem::path& file) {
    // A missing or unreadable file is logged and not thrown, so the worker can still make its
    // attempt and ask again at the next one.
    std::string error;
    const auto text = utils::read_regular_file(file, &error);
    if (!text) {
        cli_log()->warn("[GatewayWorker] No gateway token at {}: {}", file.string(), error);
        return {};
    }
    // Trimmed so that a line end at the close of the file does not become part of the token.
    return std::string(utils::trim(*text));
}

}  // namespace

std::string configured_gateway_url() {
    const auto gateway = config::g_config.gateway();
    const bool ipv6 = gateway.websocket_host.find(':') != std::string::npos;
    return "ws://" + (ipv6 ? "[" + gateway.websocket_host + "]" : gateway.websocket_host) + ":" +
           std::to_string(gateway.websocket_port);
}

void print_command_error(const std::exception& error) {
    std::string message = error.what();
    // Errors that also carry a wording key are shown in the session's language, with what() as the
    // fallback text; others keep what() as it is.
    if (const auto* wording = dynamic_cast<const utils::TerminalWording*>(&error))
        message = utils::terminal_text(wording->wording_key(), message, wording->wording_values());
    const auto line = utils::terminal_text("cli.error", "Error: {message}", {{"message", message}});
    std::fprintf(stderr, "%s\n", line.c_str());
}

void print_farewell() {
    std::printf("\n");
    utils::print_dim(utils::terminal_text("cli.quitting", "Quitting..."));
}

int gateway_worker_command(GatewayWorkerCommandOptions options) {
    if (options.gateway_url.empty()) options.gateway_url = configured_gateway_url();
    utils::print_banner("Tovalin-R × Gateway Agent Worker");
    utils::print_dim("Connecting to " + options.gateway_url + "...");

    GatewayAgentWorkerOptions worker_options;
    const auto token_file = options.token_file.empty() ? default_gateway_token_file() : options.token_file;
    // Read at every connect: a gateway that restarted has written a new token.
    worker_options.token_source = [token_file] { return read_token(token_file); };

    asio::io_context io;
    auto worker = std::make_shared<GatewayAgentWorker>(options.gateway_url, options.agent_id, worker_options);
    asio::signal_set signals(io, SIGINT, SIGTERM);
    // Both callbacks write these locals by reference, without a lock, because they run inside
    // io.run() on this thread.
    std::exception_ptr failure;
    bool interrupted = false;

    asio::co_spawn(io, worker->start(), [&](std::exception_ptr error) {
        // A start that ends without error does not end the command: the pending signal wait still
        // keeps the loop alive.
        if (!error) return;
        failure = error;
        signals.cancel();  // nothing to wait for: the loop runs out of work and ends
    });
    signals.async_wait([&](const boost::system::error_code& ec, int) {
        // Cancelling the set after a failed start also lands here, with an error code; that must
        // not count as an interrupt.
        if (ec) return;
        interrupted = true;
        print_farewell();
        // The loop is stopped only once stop() has finished, whether or not it failed.
        asio::co_spawn(io, worker->stop(), [&](std::exception_ptr) { io.stop(); });
    });
    io.run();
    worker.reset();

    // A start that fails because of the interrupt still counts as a normal end, status 0.
    if (failure && !interrupted) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            print_command_error(e);
        }
        return 1;
    }
    return 0;
}

}  // namespace tovalin::im

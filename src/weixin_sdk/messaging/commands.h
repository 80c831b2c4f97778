#pragma once
// Slash commands for a running bot: texts that begin with "/" are answered by registered handlers
// instead of the normal reply path. Four built-ins look after the bot: /echo, /toggle-debug, /status
// and /help. Commands match exactly (case matters).

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace tovalin::weixin {

class DebugModeManager;
class WeixinClient;

inline constexpr const char* COMMAND_PREFIX = "/";

// What a handler may read. Absent optionals are absent keys; `extra` carries any other key untouched.
struct CommandContext {
    std::optional<std::string> account_id{};
    std::optional<std::string> user_id{};
    DebugModeManager* debug_manager = nullptr;
    WeixinClient* client = nullptr;  // its debug manager serves /toggle-debug when there is no debug_manager
    nlohmann::json extra = nlohmann::json::object();
};

// A handler answers null (no reply), a text, or any other value (sent as its JSON text, e.g. 42).
using CommandHandler =
    std::function<boost::asio::awaitable<nlohmann::json>(std::vector<std::string> args, CommandContext& context)>;
using PlainCommandHandler = std::function<nlohmann::json(const std::vector<std::string>& args, CommandContext& context)>;

struct ParsedCommand {
    std::string command;  // with its "/"; empty for a text that is no command
    std::vector<std::string> args;
};

// Used on one event loop; holds no lock.
class SlashCommandRegistry {
public:
    SlashCommandRegistry();

    // Throws std::invalid_argument "Command must start with '/': {command}". Registering again replaces
    // the handler and description, resets the count and keeps the command's place.
    CommandHandler register_command(const std::string& command, CommandHandler handler, std::string description = "");
    PlainCommandHandler register_command(const std::string& command, PlainCommandHandler handler,
                                         std::string description = "");
    // The decorator form: answers a function that registers the handler it is given.
    std::function<CommandHandler(CommandHandler)> register_command(const std::string& command,
                                                                   std::string description = "");
    bool unregister(const std::string& command);

    static bool is_command(std::string_view text);
    static ParsedCommand parse_command(std::string_view text);

    // The reply, or nullopt for a text that is no command or a handler that answered nothing.
    boost::asio::awaitable<std::optional<std::string>> process(std::string text, CommandContext context);

    std::vector<std::string> get_commands() const;
    std::vector<std::pair<std::string, std::string>> get_command_info() const;
    std::vector<std::pair<std::string, int>> get_usage_stats() const;
    double start_time() const { return start_time_; }

    // Tests move the start time to check the uptime line.
    void set_start_time_for_tests(double seconds_since_epoch) { start_time_ = seconds_since_epoch; }

private:
    struct Entry {
        std::string command;
        CommandHandler handler;
        std::string description;
        int count = 0;
    };
    Entry* find(const std::string& command);
    void store(const std::string& command, CommandHandler handler, std::string description);

    nlohmann::json echo(const std::vector<std::string>& args);
    nlohmann::json toggle_debug(const std::vector<std::string>& args, CommandContext& context);
    nlohmann::json status(CommandContext& context);
    nlohmann::json help(const std::vector<std::string>& args);

    std::vector<Entry> entries_;
    double start_time_;
};

// The one registry of the process, with the built-in commands.
SlashCommandRegistry& get_default_registry();

}  // namespace tovalin::weixin

/*
 * Routes slash-command texts to registered handlers and turns what they answer into reply text. A
 * text goes through is_command and parse_command, is looked up by exact name in entries_, and its
 * handler is awaited by process, which maps the JSON result or an exception to a reply. Plain
 * handlers are wrapped as coroutines, so process has a single kind to call. The built-ins are
 * ordinary entries that read the registry's own state: /status reports the counts process keeps,
 * /help the stored descriptions. entries_ keeps registration order, and pointers into it last only
 * until the next registration or removal.
 */
#include "weixin_sdk/messaging/commands.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "utils/regex.h"
#include "utils/text.h"
#include "weixin_sdk/client.h"
#include "weixin_sdk/log.h"
#include "weixin_sdk/messaging/debug_mode.h"

namespace tovalin::weixin {

namespace asio = boost::asio;

namespace {

auto commands_log() { return sdk_logger("messaging.commands"); }

double wall_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

using utils::py_strip;

// Adapts a synchronous handler to the awaitable type. The coroutine reads `plain` through the
// closure object, so whoever calls the result must keep that function object alive until the
// coroutine has finished; process does so with its local copy.
CommandHandler wrap(PlainCommandHandler plain) {
    return [plain = std::move(plain)](std::vector<std::string> args, CommandContext& context) -> asio::awaitable<nlohmann::json> {
        co_return plain(args, context);
    };
}

}  // namespace

// The built-ins capture `this`, so the registry must stay at its address as long as they can be
// called.
SlashCommandRegistry::SlashCommandRegistry() : start_time_(wall_seconds()) {
    store("/echo", wrap([this](const auto& args, CommandContext&) { return echo(args); }),
          "Echo message back with timing stats");
    store("/toggle-debug", wrap([this](const auto& args, CommandContext& c) { return toggle_debug(args, c); }),
          "Toggle debug mode on/off");
    store("/status", wrap([this](const auto&, CommandContext& c) { return status(c); }), "Show bot status information");
    store("/help", wrap([this](const auto& args, CommandContext&) { return help(args); }), "Show available commands");
}

// Linear search by exact name; null when nothing matches. The pointer is into the vector, so
// adding or erasing an entry can leave it dangling.
SlashCommandRegistry::Entry* SlashCommandRegistry::find(const std::string& command) {
    for (auto& e : entries_)
        if (e.command == command) return &e;
    return nullptr;
}

void SlashCommandRegistry::store(const std::string& command, CommandHandler handler, std::string description) {
    // An empty description becomes a default: "/foo" is listed as "Custom command: /foo".
    if (description.empty()) description = "Custom command: " + command;
    // Overwriting in place keeps the names in entries_ unique, which find and unregister rely on
    // since they stop at the first match.
    if (auto* existing = find(command)) {
        existing->handler = std::move(handler);
        existing->description = std::move(description);
        existing->count = 0;
        return;
    }
    entries_.push_back({command, std::move(handler), std::move(description), 0});
}

CommandHandler SlashCommandRegistry::register_command(const std::string& command, CommandHandler handler,
                                                      std::string description) {
    // rfind with position 0 only tries a match at the very start, so this is a prefix test. It
    // runs before store, so a refused name leaves the registry unchanged.
    if (command.rfind(COMMAND_PREFIX, 0) != 0) {
        throw std::invalid_argument("Command must start with '/': " + command);
    }
    // The handler is passed on as a copy because the caller gets the original back.
    store(command, handler, std::move(description));
    return handler;
}

PlainCommandHandler SlashCommandRegistry::register_command(const std::string& command, PlainCommandHandler handler,
                                                           std::string description) {
    // wrap answers a CommandHandler, so this picks the overload above, which also does the prefix
    // check.
    register_command(command, wrap(handler), std::move(description));
    return handler;
}

std::function<CommandHandler(CommandHandler)> SlashCommandRegistry::register_command(const std::string& command,
                                                                                     std::string description) {
    // A bad name is refused here, at the call that names the command, not later when the returned
    // function is given its handler.
    if (command.rfind(COMMAND_PREFIX, 0) != 0) {
        throw std::invalid_argument("Command must start with '/': " + command);
    }
    // Name and description are captured by value because the returned function may run after the
    // arguments are gone. The registry is captured by pointer and must still exist then. Nothing
    // is registered until the function is called.
    return [this, command, description](CommandHandler handler) {
        store(command, handler, description);
        SPDLOG_LOGGER_DEBUG(commands_log(), "Registered command: {}", command);
        return handler;
    };
}

// Answers false when no such command exists. Built-ins can be removed in the same way as others.
bool SlashCommandRegistry::unregister(const std::string& command) {
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.command == command; });
    if (it == entries_.end()) return false;
    entries_.erase(it);
    SPDLOG_LOGGER_DEBUG(commands_log(), "Unregistered command: {}", command);
    return true;
}

bool SlashCommandRegistry::is_command(std::string_view text) {
    if (text.empty()) return false;
    // The prefix is tested on the result of py_strip, the same text parse_command splits, so both
    // agree on where the command begins.
    return py_strip(text).rfind(COMMAND_PREFIX, 0) == 0;
}

ParsedCommand SlashCommandRegistry::parse_command(std::string_view text) {
    if (!is_command(text)) return {};
    // Static, so the pattern is compiled on the first use only. Splitting on runs of whitespace
    // turns "/echo a   b" into "/echo", "a" and "b"; the original spacing is lost to handlers.
    static const utils::Regex spaces(R"(\s+)");
    auto words = spaces.split(py_strip(text));
    ParsedCommand parsed;
    parsed.command = words.empty() ? std::string() : words.front();
    if (words.size() > 1) parsed.args.assign(words.begin() + 1, words.end());
    return parsed;
}

// Text and context are taken by value so that they live in the coroutine frame; handlers get a
// reference to this context and may suspend while holding it.
asio::awaitable<std::optional<std::string>> SlashCommandRegistry::process(std::string text, CommandContext context) {
    if (!is_command(text)) co_return std::nullopt;
    auto parsed = parse_command(text);
    Entry* entry = find(parsed.command);
    // An unknown command still gets a reply, which lets the caller tell it from nullopt for a text
    // that is no command.
    if (!entry) {
        co_return "Unknown command: " + parsed.command + ". Type /help for available commands.";
    }
    ++entry->count;  // counted before it runs, whether or not it succeeds
    CommandHandler handler = entry->handler;  // the entry may move if the handler registers commands
    const auto started = std::chrono::steady_clock::now();
    nlohmann::json result;
    std::string failure;
    // Exceptions derived from std::exception become the reply text; anything else thrown passes
    // through to the awaiter.
    try {
        result = co_await handler(parsed.args, context);
        SPDLOG_LOGGER_DEBUG(commands_log(), "Command {} executed in {:.2f}ms", parsed.command,
                            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
    } catch (const std::exception& e) {
        failure = e.what();
        SPDLOG_LOGGER_ERROR(commands_log(), "Error executing command {}: {}", parsed.command, failure);
        co_return "Error executing " + parsed.command + ": " + failure;
    }
    if (result.is_null()) co_return std::nullopt;
    // Strings are taken out directly because dump would put them in JSON quotes and escape them.
    if (result.is_string()) co_return result.get<std::string>();
    co_return result.dump();
}

std::vector<std::string> SlashCommandRegistry::get_commands() const {
    std::vector<std::string> out;
    for (const auto& e : entries_) out.push_back(e.command);
    return out;
}

std::vector<std::pair<std::string, std::string>> SlashCommandRegistry::get_command_info() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : entries_) out.emplace_back(e.command, e.description);
    return out;
}

std::vector<std::pair<std::string, int>> SlashCommandRegistry::get_usage_stats() const {
    std::vector<std::pair<std::string, int>> out;
    for (const auto& e : entries_) out.emplace_back(e.command, e.count);
    return out;
}

nlohmann::json SlashCommandRegistry::echo(const std::vector<std::string>& args) {
    if (args.empty()) return "Usage: /echo <message>";
    std::string text = "Echo:";
    for (const auto& a : args) text += " " + a;
    return text;
}

nlohmann::json SlashCommandRegistry::toggle_debug(const std::vector<std::string>& args, CommandContext& context) {
    std::string account_id;
    // An account named in the arguments wins over the one the message came from.
    if (!args.empty()) {
        account_id = args.front();
    } else if (context.account_id) {
        account_id = *context.account_id;
    }
    DebugModeManager* manager = context.debug_manager;
    if (!manager && context.client) manager = &context.client->debug_manager();

    auto& global = DebugMode::instance();
    // With an account and a manager only that account is switched; if either is missing, the
    // global mode is toggled instead.
    if (!account_id.empty() && manager) {
        const bool on = manager->toggle(account_id);
        // The global mode follows the accounts: it goes on with any account and off once none is
        // left. With A and B on, switching A off leaves it on; switching B off as well turns it
        // off.
        if (on) {
            global.enable();
        } else if (manager->get_all_enabled().empty()) {
            global.disable();
        }
        return fmt::format("Debug mode for account {}: {}", account_id, on ? "ON" : "OFF");
    }
    const bool on = global.toggle();
    const char* state = on ? "ON" : "OFF";
    return fmt::format("Global debug mode: {}\nLogging level set to {}", state, state);
}

nlohmann::json SlashCommandRegistry::status(CommandContext& context) {
    // Whole seconds, fraction cut off. 3725 seconds give 1h 2m 5s: 3725 / 3600 = 1, the remaining
    // 125 / 60 = 2, and 3725 % 60 = 5.
    const auto uptime = static_cast<long long>(wall_seconds() - start_time_);
    std::vector<std::string> lines = {
        "Bot Status:",
        fmt::format("  Uptime: {}h {}m {}s", uptime / 3600, (uptime % 3600) / 60, uptime % 60),
        std::string("  Global debug mode: ") + (is_debug() ? "ON" : "OFF"),
        fmt::format("  Registered commands: {}", entries_.size()),
    };
    if (context.account_id) lines.push_back("  Account ID: " + *context.account_id);
    if (context.user_id) lines.push_back("  User ID: " + *context.user_id);
    const std::string account = context.account_id.value_or("");
    if (context.debug_manager && !account.empty() && context.debug_manager->is_enabled(account)) {
        lines.push_back("  Account debug mode: ON");
        // The trace is a JSON array with one element for each record, so its size is the number of
        // records.
        const auto trace = context.debug_manager->get_timing_trace(account);
        if (!trace.empty()) lines.push_back(fmt::format("  Timing records: {}", trace.size()));
    }
    // Pointers are enough here, as nothing below changes entries_. process counts before it runs a
    // handler, so the /status being answered is already included.
    std::vector<const Entry*> used;
    for (const auto& e : entries_)
        if (e.count > 0) used.push_back(&e);
    if (!used.empty()) {
        // Highest count first; the stable sort keeps commands with equal counts in registration
        // order.
        std::stable_sort(used.begin(), used.end(), [](const Entry* a, const Entry* b) { return a->count > b->count; });
        lines.push_back("  Command usage:");
        for (const auto* e : used) lines.push_back(fmt::format("    {}: {}", e->command, e->count));
    }
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i];
    return text;
}

nlohmann::json SlashCommandRegistry::help(const std::vector<std::string>& args) {
    if (!args.empty()) {
        std::string command = args.front();
        // The prefix may be left out: "/help echo" and "/help /echo" both look up "/echo".
        if (command.rfind(COMMAND_PREFIX, 0) != 0) command = COMMAND_PREFIX + command;
        if (const auto* e = find(command)) return command + ": " + e->description;
        return "Unknown command: " + command;
    }
    // Sorting pointers leaves entries_ in registration order, which get_commands and the other
    // listings expose.
    std::vector<const Entry*> sorted;
    for (const auto& e : entries_) sorted.push_back(&e);
    // Byte order of UTF-8 is code-point order.
    std::sort(sorted.begin(), sorted.end(), [](const Entry* a, const Entry* b) { return a->command < b->command; });
    std::string text = "Available commands:";
    for (const auto* e : sorted) text += "\n  " + e->command + " - " + e->description;
    text += "\n\nUse /help <command> for more details.";
    return text;
}

// Built on the first call, so the uptime in /status counts from then.
SlashCommandRegistry& get_default_registry() {
    static SlashCommandRegistry registry;
    return registry;
}

}  // namespace tovalin::weixin

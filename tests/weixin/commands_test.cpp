/*
 * Checks slash commands by feeding text to a registry and comparing complete replies, first
 * directly and then through a client that has a registry attached. Apart from the last test, the
 * tests build their own registry, so usage counts start at zero and replaced commands stay local.
 * The debug switch is different: it belongs to the process, so a test that flips it has to leave
 * it off for the others.
 */
#include <gtest/gtest.h>

#include "support/run_async.h"
#include "weixin_sdk/client.h"
#include "weixin_sdk/messaging/commands.h"

namespace tovalin::weixin {
namespace {

namespace asio = boost::asio;
using test::run_async;

// Blocks until the coroutine has finished. The context is passed as a copy, so anything the
// registry writes into it is lost to the caller; a test that inspects the context has to go
// through the client instead.
std::optional<std::string> run(SlashCommandRegistry& r, const std::string& text, CommandContext context = {}) {
    return run_async(r.process(text, std::move(context)));
}

TEST(WeixinSlashCommands, ParsingAndMatching) {
    SlashCommandRegistry r;
    struct Case { const char* text; std::optional<std::string> reply; };
    // An empty optional means the text was not a command, while an unknown command still gets a
    // reply. Arguments are split at white space and joined again with one space, so three blanks
    // between a and b come back as one. Names are case-sensitive, which makes /Echo unknown.
    const Case cases[] = {
        {"  /echo   a   b  ", "Echo: a b"},
        {"/echo\ta\nb", "Echo: a b"},
        {"/echo", "Usage: /echo <message>"},
        {"/Echo x", "Unknown command: /Echo. Type /help for available commands."},
        {"/", "Unknown command: /. Type /help for available commands."},
        {"hello /echo", std::nullopt},
        {"", std::nullopt},
        {"/help echo", "/echo: Echo message back with timing stats"},
        {"/help /status", "/status: Show bot status information"},
        {"/help nope", "Unknown command: /nope"},
        {"/echo\u3000全角", "Echo: 全角"},  // ideographic space separates words too
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(run(r, c.text), c.reply);
    }
    // Usage is listed in registration order, not by count, so index 0 is /echo. Four table rows
    // reach it, including the bare /echo that only earns the usage line.
    const auto stats = r.get_usage_stats();
    EXPECT_EQ(stats[0], (std::pair<std::string, int>{"/echo", 4}));  // unknown commands are not counted
    // Text without a leading slash parses to an empty command name instead of raising an error.
    EXPECT_EQ(SlashCommandRegistry::parse_command("x").command, "");
    EXPECT_EQ(SlashCommandRegistry::parse_command(" /a b  c ").args, (std::vector<std::string>{"b", "c"}));
}

TEST(WeixinSlashCommands, HelpListsCommandsInCodeOrder) {
    SlashCommandRegistry r;
    EXPECT_EQ(run(r, "/help"),
              "Available commands:\n  /echo - Echo message back with timing stats\n  /help - Show available commands\n"
              "  /status - Show bot status information\n  /toggle-debug - Toggle debug mode on/off\n\n"
              "Use /help <command> for more details.");
    // Registered last yet listed first, because help sorts by name. With no description given, the
    // text falls back to "Custom command: /ask".
    r.register_command("/ask", PlainCommandHandler([](const auto&, CommandContext&) { return nlohmann::json("a"); }));
    const auto help = *run(r, "/help");
    EXPECT_NE(help.find("Available commands:\n  /ask - Custom command: /ask\n  /echo"), std::string::npos);
}

TEST(WeixinSlashCommands, RegistrationReplacesInPlaceAndResults) {
    SlashCommandRegistry r;
    // A name must start with a slash. The refusal leaves the registry as it was, hence still four
    // commands below.
    EXPECT_THROW(r.register_command("nope", PlainCommandHandler([](const auto&, CommandContext&) { return nullptr; })),
                 std::invalid_argument);
    EXPECT_EQ(r.get_commands().size(), 4u);

    // A handler's JSON result becomes the reply text, so the number 42 turns into "42", while null
    // means that no reply is sent.
    r.register_command("/num", PlainCommandHandler([](const auto&, CommandContext&) { return nlohmann::json(42); }));
    r.register_command("/quiet", PlainCommandHandler([](const auto&, CommandContext&) { return nullptr; }));
    // With a description in place of a handler, registration hands back a function that takes the
    // handler afterwards.
    auto decorate = r.register_command("/boom", "explodes");
    decorate([](std::vector<std::string>, CommandContext&) -> asio::awaitable<nlohmann::json> {
        throw std::runtime_error("kaput");
        // Never reached, but the keyword makes the lambda a coroutine. Without it the exception
        // would leave the plain call instead of surfacing when the result is awaited.
        co_return nullptr;
    });
    EXPECT_EQ(run(r, "/num"), "42");
    EXPECT_EQ(run(r, "/quiet"), std::nullopt);
    EXPECT_EQ(run(r, "/boom"), "Error executing /boom: kaput");

    // Gives /echo a count of one, so that the zero expected after its replacement proves a reset.
    run(r, "/echo x");
    r.register_command("/echo", PlainCommandHandler([](const auto& args, CommandContext&) {
                           return nlohmann::json("custom " + std::to_string(args.size()));
                       }));
    EXPECT_EQ(r.get_commands().front(), "/echo");  // keeps its place
    EXPECT_EQ(r.get_usage_stats().front().second, 0);
    EXPECT_EQ(r.get_command_info().front().second, "Custom command: /echo");
    // The handler's arguments leave out the command name: a and b make two.
    EXPECT_EQ(run(r, "/echo a b"), "custom 2");
    EXPECT_EQ(r.get_usage_stats().back(), (std::pair<std::string, int>{"/boom", 1}));  // failures count
    EXPECT_TRUE(r.unregister("/help"));
    EXPECT_FALSE(r.unregister("/help"));
    EXPECT_EQ(run(r, "/help"), "Unknown command: /help. Type /help for available commands.");
}

TEST(WeixinSlashCommands, ToggleDebugFollowsTheAccountOrTheProcess) {
    SlashCommandRegistry r;
    WeixinClient client({.base_url = "http://127.0.0.1:9/"});
    client.set_account_id("bot-a");
    // Only the client in the context: its account and its manager are used.
    CommandContext ctx;
    // Without a registry the call does nothing at all; had it toggled, the next call would answer
    // OFF instead of ON.
    EXPECT_EQ(run_async(client.process_slash_command("/toggle-debug", &ctx)), std::nullopt);  // no registry yet
    client.set_slash_command_registry(std::make_shared<SlashCommandRegistry>());
    EXPECT_EQ(run_async(client.process_slash_command("/toggle-debug", &ctx)), "Debug mode for account bot-a: ON");
    // The caller's context started out empty; the client filled in itself and its account id.
    EXPECT_EQ(ctx.client, &client);
    EXPECT_EQ(ctx.account_id, "bot-a");
    EXPECT_TRUE(client.debug_manager().is_enabled("bot-a"));
    EXPECT_TRUE(is_debug());
    EXPECT_EQ(run_async(client.process_slash_command("/toggle-debug", &ctx)), "Debug mode for account bot-a: OFF");
    EXPECT_FALSE(is_debug());  // the last account went off

    // Another account named as argument, with a manager that still has one account on.
    DebugModeManager manager;
    manager.enable("other");
    CommandContext with_manager{.account_id = "x", .debug_manager = &manager};
    // The account given as argument wins over the "x" in the context.
    EXPECT_EQ(run(r, "/toggle-debug bot-b", with_manager), "Debug mode for account bot-b: ON");
    EXPECT_EQ(run(r, "/toggle-debug bot-b", with_manager), "Debug mode for account bot-b: OFF");
    EXPECT_TRUE(is_debug());  // "other" is still on

    // Neither account nor manager: the process-wide switch flips.
    EXPECT_EQ(run(r, "/toggle-debug"), "Global debug mode: OFF\nLogging level set to OFF");
    EXPECT_EQ(run(r, "/toggle-debug"), "Global debug mode: ON\nLogging level set to ON");
    // Leaves the process-wide switch off, as the status test expects to read "Global debug mode:
    // OFF".
    DebugMode::instance().disable();
}

TEST(WeixinSlashCommands, StatusReportsUptimeContextAndUsage) {
    SlashCommandRegistry r;
    // Moves the start back by 7384.7 seconds, shown as 2h 3m 4s because fractions are cut. The .7
    // leaves 0.3 seconds for the test to run before the display would reach 5s.
    r.set_start_time_for_tests(r.start_time() - (2 * 3600 + 3 * 60 + 4.7));
    DebugModeManager manager;
    // Enabling an account directly on the manager does not touch the process switch, so the global
    // line below still says OFF.
    manager.enable("a");
    manager.record_timing("a", "send", 1);
    run(r, "/echo hi");
    run(r, "/echo hi");
    // The running /status counts itself before it writes the report. Usage is sorted by count
    // here, and commands never used are left out.
    const auto status = *run(r, "/status", {.account_id = "a", .user_id = "u", .debug_manager = &manager});
    EXPECT_EQ(status,
              "Bot Status:\n  Uptime: 2h 3m 4s\n  Global debug mode: OFF\n  Registered commands: 4\n"
              "  Account ID: a\n  User ID: u\n  Account debug mode: ON\n  Timing records: 1\n"
              "  Command usage:\n    /echo: 2\n    /status: 1");
    // The client's manager is not consulted by /status.
    WeixinClient client({.base_url = "http://127.0.0.1:9/"});
    client.debug_manager().enable("a");
    const auto plain = *run(r, "/status", {.account_id = "a", .client = &client});
    EXPECT_EQ(plain.find("Account debug mode"), std::string::npos);
    EXPECT_NE(plain.find("    /echo: 2\n    /status: 2"), std::string::npos);  // ties keep registration order
}

TEST(WeixinSlashCommands, DefaultRegistryIsShared) {
    EXPECT_EQ(&get_default_registry(), &get_default_registry());
    // Holds only while no test in this process registers or removes commands on the shared
    // registry.
    EXPECT_EQ(get_default_registry().get_commands().size(), 4u);

    WeixinClient client({.base_url = "http://127.0.0.1:9/"});
    // Recognising a command looks at the text alone, after leading blanks, and works with no
    // registry attached.
    EXPECT_TRUE(client.is_slash_command("   /cmd"));
    EXPECT_FALSE(client.is_slash_command(""));
    EXPECT_FALSE(client.is_slash_command("cmd"));
}

}  // namespace
}  // namespace tovalin::weixin

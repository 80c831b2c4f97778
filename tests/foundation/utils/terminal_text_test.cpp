#include "utils/terminal_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/temp_home.h"

namespace {

using tovalin::utils::terminal_locale;
using tovalin::utils::terminal_text;

// The terminal's texts come from the locale files of the packaged resources, in the session's language.
class TerminalText : public tovalin::test::TempHome {
protected:
    void SetUp() override {
        tovalin::test::write_file(home() / "resources" / "locales" / "en_US.json",
                                  R"({"cli": {"bye": "Quitting...", "where": "Fill {field} in {file}.", "nested": {"no": 1}}})");
        tovalin::test::write_file(home() / "resources" / "locales" / "zh_CN.json", R"({"cli": {"bye": "正在退出..."}})");
        set_env("TOVALIN_RESOURCES_DIR", (home() / "resources").string());
    }
    void session(std::optional<std::string> all, std::optional<std::string> messages, std::optional<std::string> lang) {
        set_env("LC_ALL", all);
        set_env("LC_MESSAGES", messages);
        set_env("LANG", lang);
    }
};

TEST_F(TerminalText, FollowsTheFirstLocaleVariableThatIsSet) {
    struct Case {
        std::optional<std::string> all, messages, lang;
        const char* locale;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, "en_US"},
        {std::nullopt, std::nullopt, "zh_CN.UTF-8", "zh_CN"},
        {std::nullopt, "zh_TW.UTF-8", "en_US.UTF-8", "zh_CN"},
        {"C.UTF-8", "zh_CN.UTF-8", "zh_CN.UTF-8", "en_US"},
        {"", "", "de_DE.UTF-8", "en_US"},
    };
    for (const auto& c : cases) {
        session(c.all, c.messages, c.lang);
        EXPECT_EQ(terminal_locale(), c.locale) << c.all.value_or("-") << " " << c.messages.value_or("-") << " "
                                               << c.lang.value_or("-");
    }
}

TEST_F(TerminalText, LooksUpFillsAndFallsBack) {
    session(std::nullopt, std::nullopt, "zh_CN.UTF-8");
    EXPECT_EQ(terminal_text("cli.bye", "Quitting..."), "正在退出...");
    // A key the session's file lacks: the text given, filled alike.
    EXPECT_EQ(terminal_text("cli.where", "Fill {field}.", {{"field", "bot_secret"}}), "Fill bot_secret.");
    session("C.UTF-8", std::nullopt, std::nullopt);
    // A value holding a mark is put in as it is, never filled again.
    EXPECT_EQ(terminal_text("cli.where", "-", {{"field", "{file}"}, {"file", "config.json"}}), "Fill {file} in config.json.");
    EXPECT_EQ(terminal_text("cli.nested", "not text"), "not text");
    EXPECT_EQ(terminal_text("cli.nested.no", "not text"), "not text");
    EXPECT_EQ(terminal_text("cli", "a section"), "a section");
    set_env("TOVALIN_RESOURCES_DIR", (home() / "nowhere").string());
    EXPECT_EQ(terminal_text("cli.bye", "Quitting..."), "Quitting...");
}

}  // namespace

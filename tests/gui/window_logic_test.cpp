// The window's pure rules: the token meter's colours, the selector's texts and menu position, the
// profile filter and the llm section after a deletion.
#include <gtest/gtest.h>

#include "gui/controllers/message_renderer.h"
#include "gui/controllers/model_selector.h"
#include "gui/controllers/ui_feedback_controller.h"
#include "gui/modules/scene_graph_choice.h"

namespace tovalin::gui {
namespace {

using ordered_json = nlohmann::ordered_json;

// Runs the window's display rules as plain function calls, with no window or event loop: meter
// colours, toast styles, shortened names, filtering, menu placement, the rewritten llm section,
// tool card text and the choice between OpenGL and software drawing. Several tests walk a table of
// inputs and expected results, with a trace naming the failing row. The tests share no state and
// can run in any order. The expected values sit on the edges of each rule, so moving a limit by
// one breaks a case here.
TEST(TokenMeter, ColourThresholdsAreStrictAndTheBarIsClampedOnlyForDisplay) {
    struct Case { std::int64_t current; std::int64_t max; const char* color; double value; double shown; };
    // 70000 of 100000 is exactly 0.7 and stays blue, while one token more turns orange; 0.9 works
    // the same way for red. At 150000 the value stays 1.5 and only the shown value stops at 1.0.
    // With a max of 0, 50 tokens become 50 / 1 = 50.0, which is red and a full bar.
    const Case cases[] = {
        {70000, 100000, "BLUE_400", 0.7, 0.7},     {70001, 100000, "ORANGE_400", 0.70001, 0.70001},
        {90000, 100000, "ORANGE_400", 0.9, 0.9},   {90001, 100000, "RED_400", 0.90001, 0.90001},
        {150000, 100000, "RED_400", 1.5, 1.0},     {50, 0, "RED_400", 50.0, 1.0},  // a budget of 0 divides by 1
        {0, 0, "BLUE_400", 0.0, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.current);
        const TokenMeter m = token_meter(c.current, c.max);
        EXPECT_EQ(m.color, c.color);
        EXPECT_DOUBLE_EQ(m.value, c.value);
        EXPECT_DOUBLE_EQ(m.shown_value, c.shown);
    }
}

TEST(ToastStyle, UnknownTypesLookLikeInfo) {
    EXPECT_EQ(toast_style("warning").border_color, "ORANGE_700");
    EXPECT_EQ(toast_style("error").icon, "ERROR_OUTLINED");
    // The icon alone cannot tell success from info.
    EXPECT_EQ(toast_style("success").icon, toast_style("info").icon);
    EXPECT_EQ(toast_style("").border_color, "BLUE_700");
}

TEST(ModelSelectorTexts, LongNamesAreCutByCharacters) {
    EXPECT_EQ(selector_button_text(std::string(20, 'x')), std::string(20, 'x'));
    // The limit is 20 characters. A 21st makes the text 17 characters plus three dots, so the cut
    // text is 20 long again.
    EXPECT_EQ(selector_button_text(std::string(21, 'x')), std::string(17, 'x') + "...");
    // This name has 23 characters, and the first 17 end at the third hyphen. Counting UTF-8 bytes
    // instead, 17 would fall inside the sixth Han character, since each takes three bytes.
    EXPECT_EQ(selector_button_text("深度求索-深度思考-超长模型名称-第二十一个字"), "深度求索-深度思考-超长模型名称-..." );
    EXPECT_EQ(profile_model_line(std::string(30, 'm')), std::string(30, 'm'));
    // The same scheme with a limit of 30: 31 characters become 27 plus the dots.
    EXPECT_EQ(profile_model_line(std::string(31, 'm')), std::string(27, 'm') + "...");
}

TEST(ModelSelectorFilter, IsACaseInsensitiveSubstring) {
    std::vector<std::string> shown;
    for (const char* name : {"gpt4", "Claude", "GPT-mini"}) {
        if (profile_matches(name, "gp")) shown.emplace_back(name);
    }
    EXPECT_EQ(shown, (std::vector<std::string>{"gpt4", "GPT-mini"}));
    // An empty filter text matches, so clearing the field brings the profiles back.
    EXPECT_TRUE(profile_matches("anything", ""));
}

TEST(DropdownPosition, ClampsWithTheLowerBoundWinning) {
    struct Case { int w; int h; int x; int y; };
    // At height 700 the menu's y is 700 - 310 = 390. At 300 the same offset would give -10, so y
    // is held at 20. A size of 0x0 is not handled as a tiny window: its y of 490 is what that
    // offset gives for a height of 800.
    const Case cases[] = {{1000, 700, 220, 390}, {300, 300, 220, 20}, {0, 0, 220, 490}, {150, 200, 130, 20}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        const auto p = dropdown_position(c.w, c.h);
        EXPECT_EQ(p.x, c.x);
        EXPECT_EQ(p.y, c.y);
    }
}

// The second argument is the active profile and the third the one to delete.
TEST(DeletingAProfile, RebuildsTheSectionFromTheUsersOwnLayer) {
    const ordered_json raw = ordered_json::parse(R"({
        "active_profile": "a", "custom_note": "kept",
        "profiles": {"a": {"model": "m-a", "context_window": 200000, "x-extra": 1},
                     "b": {"model": "m-b"}, "c": {"model": "m-c"}}})");
    // The active profile goes: the first remaining one takes over; order, unknown keys and the
    // configured window (not a client's capped one) stay as the user wrote them.
    auto section = llm_section_without(raw, "a", "a");
    ASSERT_TRUE(section);
    // Comparing the dumped text also checks the key order, which ordered_json keeps as inserted.
    // That order is what makes "b" the successor of "a".
    EXPECT_EQ(section->dump(), R"({"active_profile":"b","custom_note":"kept","profiles":{"b":{"model":"m-b"},"c":{"model":"m-c"}}})");
    section = llm_section_without(raw, "a", "b");
    ASSERT_TRUE(section);
    // Deleting a profile that is not active leaves the active name alone.
    EXPECT_EQ((*section)["active_profile"], "a");
    EXPECT_EQ((*section)["profiles"]["a"]["context_window"], 200000);
    EXPECT_EQ((*section)["profiles"]["a"]["x-extra"], 1);
    // An unknown profile, or a section that is not an object, yields no section at all, so a
    // caller must test the result before using it.
    EXPECT_FALSE(llm_section_without(raw, "a", "zzz"));
    EXPECT_FALSE(llm_section_without(ordered_json::array(), "a", "a"));
}

TEST(ToolCards, ExecuteSkillIsRecognisedByItsSkillName) {
    EXPECT_TRUE(is_execute_skill_call("execute_skill", ordered_json::object()));
    EXPECT_TRUE(is_execute_skill_call("pdf", {{"skill_name", "pdf"}, {"request", "x"}}));
    // A skill_name argument is not enough: download_skill carries one too and must not be shown as
    // a skill run.
    EXPECT_FALSE(is_execute_skill_call("download_skill", {{"skill_name", "pdf"}}));
    EXPECT_FALSE(is_execute_skill_call("pdf", ordered_json::object()));
    // The skill_name has to be a string; a number does not count.
    EXPECT_FALSE(is_execute_skill_call("pdf", {{"skill_name", 3}}));
}

TEST(ToolCards, ParamsLineKeepsNonAsciiAndPythonSeparatorsAndSurvivesBadUtf8) {
    // The library's compact dump puts no space after colons and commas, so the expected spacing
    // has to be produced separately.
    EXPECT_EQ(tool_params_text({{"path", "报告.md"}, {"n", 2}}), R"({"path": "报告.md", "n": 2})");
    const std::string long_text = tool_params_text({{"q", std::string(400, 'a')}});
    // Uncut, this line would be 7 + 400 + 2 = 409 characters; the result stops at 220.
    EXPECT_EQ(long_text.size(), 220u);
    // A model's argument cut inside a character must not throw.
    EXPECT_NO_THROW(tool_params_text({{"q", std::string("\xe6\x8a", 2)}}));
}

}  // namespace
}  // namespace tovalin::gui

namespace tovalin::gui {
namespace {

TEST(SceneGraphChoice, SoftwareOnlyWhereOpenGlWouldBeTheCpuAndTheUserNamedNoBackEnd) {
    struct Case { const char* what; GraphicsFacts facts; bool software; };
    // The rows show which fact wins. A back end named by the user beats everything else, even
    // LIBGL_ALWAYS_SOFTWARE with no render node. The vendor's driver outweighs both a missing
    // render node and a missing DRI. The last fact is optional: nullopt means there is no answer
    // about DRI, and beside a render node that does not force software.
    const Case cases[] = {
        {"a GPU on an X server with DRI3", {false, false, false, true, true}, false},
        {"a GPU under Wayland", {false, false, false, true, std::nullopt}, false},
        {"no render node (a VM or container)", {false, false, false, false, std::nullopt}, true},
        {"no render node on X", {false, false, false, false, true}, true},
        {"a GPU, but Xvfb or VNC (no DRI)", {false, false, false, true, false}, true},
        {"the vendor's driver without a render node", {false, false, true, false, false}, false},
        {"LIBGL_ALWAYS_SOFTWARE beside a GPU", {false, true, false, true, true}, true},
        {"the user named a back end", {true, true, false, false, false}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(draw_in_software(c.facts), c.software);
    }
}

TEST(SceneGraphChoice, LibglAlwaysSoftwareIsReadAsMesaReadsIt) {
    for (const char* yes : {"1", "true", "TRUE", "y", "Yes"}) EXPECT_TRUE(mesa_flag_true(yes)) << yes;
    // Only the accepted words count as true, so "2" is false although it is not zero.
    for (const char* no : {"", "0", "false", "n", "no", "off", "2"}) EXPECT_FALSE(mesa_flag_true(no)) << no;
    EXPECT_FALSE(mesa_flag_true(nullptr));
}

}  // namespace
}  // namespace tovalin::gui

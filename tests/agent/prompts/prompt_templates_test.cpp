// Every template is filled by its users with exactly the placeholders listed for it, leaves no
// placeholder behind, and keeps the texts other code and the model rely on.
#include <map>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "core/tovalin_r/core/prompts/prompts.h"
#include "utils/text.h"

namespace tovalin::agent {
namespace {

using namespace prompts;

// Gives each listed placeholder a value made from its own name, such as "<<goal>>" for `goal`, so
// that a test can find where each one landed in the filled text.
std::string fill(const PromptTemplate& t) {
    std::map<std::string, std::string, std::less<>> values;
    for (auto name : t.placeholders) values[std::string(name)] = "<<" + std::string(name) + ">>";
    return utils::format_named(t.text, values);
}

// Checks the placeholder list in both directions: a name used in the text but not listed makes the
// filling throw, and a name listed but not used is missing from the result.
TEST(PromptTemplates, EveryTemplateFillsCompletelyWithItsOwnPlaceholders) {
    // Matches a brace pair around a bare identifier. JSON examples do not trip it, because their
    // opening brace is followed by a quote.
    const std::regex leftover(R"(\{[A-Za-z_][A-Za-z0-9_]*\})");
    // A floor on the number of templates, so that the loop cannot pass just because the list is
    // empty or has lost entries. Adding a template does not break it; going below 22 does.
    ASSERT_GE(all_templates().size(), 22u);
    for (const auto& t : all_templates()) {
        // Names the template in each failure message, since all of them go through the same
        // checks.
        SCOPED_TRACE(std::string(t.name));
        std::string filled;
        ASSERT_NO_THROW(filled = fill(t));  // a placeholder not in the list would throw here
        // Prints the whole filled text on failure, so that the leftover can be seen in its place.
        EXPECT_FALSE(std::regex_search(filled, leftover)) << filled;
        for (auto name : t.placeholders) {
            EXPECT_NE(filled.find("<<" + std::string(name) + ">>"), std::string::npos) << name << " is never used";
        }
        // This also rules out single braces, so a template that shows JSON needs at least one
        // placeholder to pass.
        if (t.placeholders.empty()) {
            // Used as they stand, never formatted: a doubled brace would reach the model doubled.
            EXPECT_EQ(std::string(t.text).find_first_of("{}"), std::string::npos);
        }
        // Some templates contain Chinese text and typographic dashes, so a wrong byte escape in a
        // literal would show up here.
        EXPECT_TRUE(utils::is_valid_utf8(filled));
    }
}

// Templates with placeholders write a literal brace doubled, and filling turns it into a single
// one. The model has to see plain JSON in the examples it is told to imitate.
TEST(PromptTemplates, FilledJsonExamplesHaveSingleBraces) {
    const auto& templates = all_templates();
    // Looks a template up by its listed name and returns it filled. An unknown name gives an empty
    // string, so the searches for expected text below fail instead of crashing.
    const auto find = [&](std::string_view name) {
        for (const auto& t : templates) {
            if (t.name == name) return fill(t);
        }
        return std::string();
    };
    const std::string intent = find("INTENT_PROMPT");
    // Has to stand beside the next check: an empty result would also contain no doubled brace, and
    // only this search proves that the template was found.
    EXPECT_NE(intent.find(R"({"mode": "direct", "task": "你好")"), std::string::npos);
    EXPECT_EQ(intent.find("{{"), std::string::npos);
    EXPECT_NE(find("PLAN_GENERATION_PROMPT").find(R"({"goal": ")"), std::string::npos);
    EXPECT_NE(find("REFLECTION_PROMPT").find(R"({"decision": ")"), std::string::npos);
}

// Searches the templates as they are written, before any filling, so a needle must match the raw
// text. Rewording a template in one of these places means changing its row here together with
// whatever depends on that wording.
TEST(PromptTemplates, KeepTheExactTextsOtherCodeAndTheModelRelyOn) {
    struct Case {
        std::string_view text;
        const char* needle;
    };
    // The dashes are written as UTF-8 byte escapes. In the row with "1-7 steps" the literal is
    // split after the escape, because a hex escape takes in every hex digit that follows and would
    // swallow the 7.
    const Case cases[] = {
        {AGENT_IDENTITY_OPENING, "Tovalin-R"},
        {ENVIRONMENT_SECTION, "[Environment]"},
        {ENVIRONMENT_SECTION, "[/Environment]"},
        {ENVIRONMENT_SECTION, "create_skill"},
        {EXECUTION_CONSTRAINTS_SECTION, "## Constraints"},
        {EXECUTION_CONSTRAINTS_SECTION, "uv run python"},
        {IMPORTANT_DIRECT_REPLY, "## IMPORTANT: How to reply (MANDATORY)"},
        {IMPORTANT_DIRECT_REPLY, "<tovalin_r_final>"},
        {IDENTITY_SECTION, "## Context"},
        {PROTOCOL_AND_FORMAT, "## Protocol"},
        {PROTOCOL_AND_FORMAT, "Final Answer: 文件已成功创建。"},
        {PROTOCOL_AND_FORMAT, "## Skill Lifecycle & Fallback Policy (4 Steps)"},
        {PROTOCOL_AND_FORMAT, "## Response Format (CRITICAL)"},
        {PROTOCOL_AND_FORMAT, "\"filesystem\""},
        {BUILTIN_TOOLS_SECTION, "## Core Tools (Always Available)"},
        {BUILTIN_TOOLS_SECTION, "outputs.operation_results"},
        {BUILTIN_TOOLS_SECTION, "`#`, `op`, `tool`, `status`, `brief_result`"},
        {SKILLS_SECTION, "## Available Skills (Local)"},
        {SKILLS_SECTION, "### Local Skill Catalog:"},
        {INTENT_PROMPT, "继续"},
        {INTENT_PROMPT, "帮我搜索 React 的资料"},
        {INTENT_PROMPT, "翻译这篇文章"},
        {INTENT_PROMPT, "处理这个文件"},
        {INTENT_PROMPT, "对了查下天气"},
        {INTENT_PROMPT, "\"clarification_question\""},
        {INTENT_PROMPT, "\"intent_shifted\""},
        {INTENT_PROMPT, "Return ONLY valid JSON \xE2\x80\x94 no text outside the JSON object."},  // em dash
        {PLAN_GENERATION_PROMPT, "Keep to 1\xE2\x80\x93" "7 steps."},                              // en dash
        {PLAN_GENERATION_PROMPT, "\"requires_user_input\""},
        {PLAN_GENERATION_PROMPT, "\"input_from\""},
        {PLAN_GENERATION_PROMPT, "Return ONLY valid JSON."},
        {REFLECTION_PROMPT, "React is EXHAUSTED"},
        {REFLECTION_PROMPT, "Replan is EXHAUSTED"},
        {REFLECTION_PROMPT, "\"ask_user_question\""},
        {REFLECTION_PROMPT, "\"completed_step_id\""},
        {REFLECTION_PROMPT, "\"next_step_hint\""},
        {SUMMARIZE_CONVERSATION_PROMPT, "## Completed Steps (DO NOT REPEAT)"},
        {SUMMARIZE_CONVERSATION_PROMPT, "[DONE] \xE2\x80\x94 Result:"},
        {SUMMARIZE_CONVERSATION_PROMPT, "## Current Step"},
        {SUMMARIZE_CONVERSATION_PROMPT, "[IN PROGRESS] \xE2\x80\x94 Done so far:"},
        {SUMMARIZE_CONVERSATION_PROMPT, "## Remaining Steps"},
        {SUMMARIZE_CONVERSATION_PROMPT, "[PENDING]"},
        {FINALIZE_INSTRUCTION, "[All steps completed] Provide the final answer to the user now."},
        {POST_COMPACTION_STATE, "[Plan Execution Status \xE2\x80\x94 Post-Compaction]"},
        {POST_COMPACTION_STATE, "IMPORTANT: The steps above marked [DONE] have ALREADY been executed successfully. "
                                "Do NOT re-execute them. Continue from the current step."},
    };
    for (const auto& c : cases) {
        // The needle identifies the failing row, since several rows share one template.
        SCOPED_TRACE(c.needle);
        EXPECT_NE(c.text.find(c.needle), std::string_view::npos);
    }
    // Stricter than the search above: in these three prompts the demand for JSON has to be the
    // very last text, without even a line break after it.
    EXPECT_TRUE(INTENT_PROMPT.ends_with("Return ONLY valid JSON \xE2\x80\x94 no text outside the JSON object."));
    EXPECT_TRUE(PLAN_GENERATION_PROMPT.ends_with("Return ONLY valid JSON."));
    EXPECT_TRUE(REFLECTION_PROMPT.ends_with("Return ONLY valid JSON."));
}

// Compares whole texts, so a changed space, line break or full stop fails as well. Each call
// supplies a value for every placeholder its template uses.
TEST(PromptTemplates, ShortTemplatesFillToTheirExactText) {
    using V = std::map<std::string, std::string, std::less<>>;
    EXPECT_EQ(utils::format_named(STEP_GOAL_HINT, V{{"step_id", "2"},
                                                    {"action", "Read"},
                                                    {"expected_output", "text"},
                                                    {"skill_name", "pdf"},
                                                    {"skill_request", "(agent decides)"},
                                                    {"input_summary", "none"}}),
              "[Current Step] Step 2: Read\nExpected output: text\nSuggested skill: pdf\nSkill request: (agent "
              "decides)\nData from previous steps: none");
    // The results begin on a line of their own, so text of several lines stays apart from the
    // heading.
    EXPECT_EQ(utils::format_named(STEP_COMPLETED_MSG, V{{"step_id", "1"}, {"results", "r"}}),
              "[Step 1 completed]\nResults:\nr");
    EXPECT_EQ(utils::format_named(STEP_REFLECTION_HINT, V{{"reason", "go"}}), "[Reflection] go");
    EXPECT_EQ(utils::format_named(ERROR_POLICY_MSG, V{{"action", "abort"}, {"reason", "bad"}}),
              "Skill execution error: action=abort, reason=bad.");
    // The template puts its own full stop after the error: the value "E" gives "E. Please". An
    // error text that already ends in one would show two.
    EXPECT_EQ(utils::format_named(EXEC_FAILURES_EXCEEDED_MSG, V{{"last_error", "E"}}),
              "Execution stopped: execute_skill failed too many times in a row. Last error: E. Please provide more "
              "specific parameters or let me search_skill to narrow down candidates.");
    // The values are matched by name, so their order in the map does not matter. The order of the
    // sections comes from the template alone: completed, current, remaining.
    EXPECT_EQ(utils::format_named(POST_COMPACTION_STATE,
                                  V{{"goal", "G"}, {"completed_steps", "C"}, {"current_step", "N"},
                                    {"remaining_steps", "R"}}),
              "[Plan Execution Status \xE2\x80\x94 Post-Compaction]\nGoal: G\n\nCompleted steps (DO NOT repeat "
              "these):\nC\n\nCurrent step:\nN\n\nRemaining steps:\nR\n\nIMPORTANT: The steps above marked [DONE] have "
              "ALREADY been executed successfully. Do NOT re-execute them. Continue from the current step.");
}

// Sections are sorted by ascending priority when the prompt is built, and the order of adding
// decides between equal ones.
TEST(PromptBuilder, SortsByPriorityKeepsOrderOfAdditionAndDropsBlankSections) {
    PromptBuilder builder;
    // Without sections the result is empty, with no stray separator.
    EXPECT_EQ(builder.build(), "");
    // Each `add` returns the builder, which allows the chain. The blank section has the lowest
    // priority number, 5, so it would come first if it were kept.
    builder.add("skills", 41, "skills").add("identity", 10, "identity").add("  \n\t", 5, "blank")
        .add("matched", 41, "matched_skills").add("state", 60, "session_state");
    // Five sections were added and four count: text made only of white space is dropped.
    EXPECT_EQ(builder.section_count(), 4u);
    // The labels follow the built order, not the order of adding. "skills" and "matched_skills"
    // share priority 41 and stay as they were added.
    EXPECT_EQ(builder.labels(), (std::vector<std::string>{"identity", "skills", "matched_skills", "session_state"}));
    // The separator stands only between sections, never before the first or after the last.
    EXPECT_EQ(builder.build(), "identity\n\n---\n\nskills\n\n---\n\nmatched\n\n---\n\nstate");

    // The constructor argument replaces the default separator.
    PromptBuilder custom("|");
    // Priority 1 moves "a" ahead of "b" although it was added later. The empty section leaves no
    // trace, not even a trailing bar.
    custom.add("b", 2).add("a", 1).add("");
    EXPECT_EQ(custom.build(), "a|b");
}

}  // namespace
}  // namespace tovalin::agent

/*
 * Builds the agent's profile from fixed text plus one capability line per discovered skill, and
 * renders the profile as prompt text. build_from_context awaits the gateway's listing and hands it
 * to from_skills, which starts from fixed_profile and appends to it. A listing that fails costs
 * only the capability lines, but a cancellation goes on to the caller. Rendering is a separate
 * step that reads the finished struct and changes nothing.
 */
#include "core/tovalin_r/agent_profile.h"

#include "core/tovalin_r/phases/cancellation.h"
#include "core/tovalin_r/tools/agent_tools.h"
#include "core/tovalin_r/tools/skill_gateway_port.h"
#include "utils/text.h"

namespace tovalin::agent {

namespace {

AgentProfile fixed_profile() {
    AgentProfile p;
    p.core_truths = {
        "Act first, explain after: when a skill can do it, call the skill instead of describing what you would do.",
        "Search rather than guess: when you are unsure which skill fits or what a fact is, look it up.",
        "One step at a time: one skill call, one result, one decision.",
        "The tool result is the ground truth, but a file you promised must be confirmed to exist before you say so.",
        "Ask the user only when the answer really changes what you do.",
    };
    p.boundaries = {
        "Never invent facts, statistics or URLs; search for them instead.",
        "Give no opinion on the user's personal decisions unless asked.",
        "External actions (sending, publishing, deleting) need the user's confirmation every time.",
        "Report a skill's real error; never pretend a failed step succeeded.",
    };
    p.vibe =
        "Direct, concise, occasionally dry. Answer in the user's language. No filler phrases; short sentences; "
        "one concrete example beats three abstract ones. Humour is welcome in casual chat and off while a task runs.";
    p.tone_examples = {
        {"I have completed the task you requested.", "Done: report.pdf is in your workspace, 12 pages."},
        {"I am not entirely sure, but it might possibly be...", "Probably X. I could not confirm it; here is why."},
        {"Unfortunately an error occurred.", "The pdf skill failed: the file is password-protected."},
        {"Great question!", "(just answer it)"},
    };
    p.available_tools = agent_tool_names();
    return p;
}

}  // namespace

boost::asio::awaitable<AgentProfile> AgentProfile::build_from_context(std::shared_ptr<SkillGatewayPort> skill_gateway) {
    if (!skill_gateway) co_return fixed_profile();
    std::vector<skill::SkillManifest> skills;
    try {
        skills = co_await skill_gateway->discover();
    } catch (const boost::system::system_error& e) {
        // A cancellation also arrives as a system_error, so it is told apart before the fallback;
        // swallowed here, a cancelled run would carry on with an empty skill list.
        if (is_cancellation(e)) throw;
        skills.clear();
    } catch (const std::exception&) {
        skills.clear();
    }
    co_return from_skills(skills);
}

AgentProfile AgentProfile::from_skills(const std::vector<skill::SkillManifest>& skills) {
    AgentProfile profile = fixed_profile();
    // A skill "pdf" described as "Reads files" gives "pdf: Reads files"; without a description the
    // line is just "pdf", with no dangling colon. Only the description is cut to 100, not the
    // name.
    for (const auto& s : skills)
        profile.capabilities.push_back(s.description.empty() ? s.name : s.name + ": " + utils::cp_cut(s.description, 100));
    return profile;
}

std::string AgentProfile::to_prompt_section() const {
    std::vector<std::string> lines = {"## Agent Soul", "Name: " + name, "Role: " + role};
    // Each section below brings its own blank line and heading, so an empty field leaves no trace
    // in the prompt.
    if (!core_truths.empty()) {
        lines.push_back("");
        lines.push_back("### Core Truths");
        for (const auto& t : core_truths) lines.push_back("- " + t);
    }
    if (!vibe.empty()) {
        lines.push_back("");
        lines.push_back("### Vibe");
        lines.push_back(vibe);
    }
    if (!tone_examples.empty()) {
        lines.push_back("");
        lines.push_back("### Tone Examples");
        lines.push_back("| Flat | Alive |");
        lines.push_back("| --- | --- |");
        // Cells go in unescaped: an example holding a "|" or a line break would break the table
        // row.
        for (const auto& [flat, alive] : tone_examples) lines.push_back("| " + flat + " | " + alive + " |");
    }
    if (!boundaries.empty()) {
        lines.push_back("");
        lines.push_back("### Boundaries");
        for (const auto& b : boundaries) lines.push_back("- " + b);
    }
    std::string out;
    // The break goes before every line but the first, so the section ends without a newline and
    // the caller adds its own separator.
    for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
    return out;
}

}  // namespace tovalin::agent

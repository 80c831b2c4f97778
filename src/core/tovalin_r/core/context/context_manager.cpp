/*
 * Turns a session's events, history and state into the message list for the model and keeps that
 * list inside a token budget. assemble_messages_bounded rebuilds the list from the block log,
 * while assemble_messages starts from a history passed in and compacts it when it is too long.
 * Both end by setting the token total and the thresholds that append then works with, so an
 * assembly should come before append. New events and tool results go to the active block when
 * there is one. force_compact_now stores a summary that later load_history calls put in place of
 * the records it covers.
 */
#include "core/tovalin_r/core/context/context_manager.h"

#include <algorithm>
#include <tuple>
#include <ctime>
#include <fstream>
#include <set>
#include <stdexcept>
#include <system_error>
#include <unordered_set>

#include "core/tovalin_r/core/context/context_files.h"
#include "core/tovalin_r/core/context/media_content.h"
#include "core/tovalin_r/core/context/session_context.h"
#include "core/tovalin_r/core/prompts/prompt_builder.h"
#include "core/tovalin_r/core/prompts/templates.h"
#include "core/tovalin_r/tools/skill_gateway_port.h"
#include "shared/chat/conversation_manager.h"
#include "middleware/config/config_manager.h"
#include "middleware/llm/embedding_client.h"
#include "middleware/storage/vector_storage.h"
#include "utils/file_io.h"
#include "utils/logger.h"
#include "utils/paths.h"
#include "utils/text.h"
#include "utils/token_counter.h"

namespace tovalin::agent {

namespace fs = std::filesystem;
namespace chr = std::chrono;
namespace asio = boost::asio;

namespace {

std::shared_ptr<spdlog::logger> log() {
    static const auto logger = get_logger("core.tovalin_r.core.context.context_manager");
    return logger;
}

// Used when the configuration is not loaded, fails to answer or names no version.
constexpr std::string_view kDefaultPythonVersion = "3.12";

// A malformed message gives an empty role, so callers can compare roles without checking the
// message's shape first.
std::string role_of(const Json& message) {
    if (!message.is_object()) return {};
    const auto it = message.find("role");
    return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Missing and null fields both read as empty text, and a value that is not a string comes back as
// its JSON text, so a numeric size of 5000 reads as "5000".
std::string text_value(const Json& object, const char* key) {
    if (!object.is_object()) return {};
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return {};
    return it->is_string() ? it->get<std::string>() : utils::json_dumps(*it);
}

// A message's content as text: a string itself, the text parts of a list, JSON text of anything else.
std::string content_as_text(const Json& message) {
    if (!message.is_object()) return {};
    const auto it = message.find("content");
    if (it == message.end() || it->is_null()) return {};
    if (it->is_string()) return it->get<std::string>();
    if (it->is_array()) return utils::content_text(*it);
    return utils::json_dumps(*it);
}

// An empty `tool_calls` array counts as having no calls.
bool has_tool_calls(const Json& message) {
    if (!message.is_object()) return false;
    const auto it = message.find("tool_calls");
    return it != message.end() && it->is_array() && !it->empty();
}

chr::year_month_day local_date(chr::system_clock::time_point when) {
    const std::time_t t = chr::system_clock::to_time_t(when);
    std::tm tm{};
    localtime_r(&t, &tm);
    // tm_year counts from 1900 and tm_mon from 0, so 126 and 2 stand for March 2026.
    return chr::year_month_day{chr::year(tm.tm_year + 1900), chr::month(static_cast<unsigned>(tm.tm_mon + 1)),
                               chr::day(static_cast<unsigned>(tm.tm_mday))};
}

// An unloaded configuration and one that throws both end at the PathManager folder, so building a
// manager does not depend on a working configuration.
fs::path default_context_dir() {
    try {
        if (config::g_config.is_loaded()) return config::g_config.get_context_dir();
    } catch (const std::exception&) {
    }
    return utils::PathManager::get_context_dir();
}

// The operating system as the identity text names it.
std::string runtime_platform() {
    std::string info = os_info();  // "Linux x86_64"
    // "Darwin" is six characters long, so "Darwin arm64" becomes "macOS arm64" with the space and
    // the machine name kept.
    if (info.rfind("Darwin", 0) == 0) info = "macOS" + info.substr(6);
    return info.empty() ? std::string("unknown") : info;
}

// The first lines of an artifact file (at most `max_lines`), undecodable bytes replaced; nullopt
// when it cannot be opened or read.
std::optional<std::string> read_first_lines(const fs::path& path, std::size_t max_lines) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string out;
    std::string line;
    // The line limit is tested before getline, so no line past it is read from a large artifact.
    for (std::size_t i = 0; i < max_lines && std::getline(in, line); ++i) {
        if (i > 0) out += '\n';
        out += line;
    }
    if (in.bad()) return std::nullopt;
    return utils::to_valid_utf8(out);
}

}  // namespace

// ---- settings ---------------------------------------------------------------------------------------

ModelSettings current_model_settings() {
    // The fields are filled one after another, and an exception part way leaves those already set
    // in place. The caller gets a settings object even with no configuration or no current
    // profile; the unset fields then hold their defaults.
    ModelSettings settings;
    settings.python_version = std::string(kDefaultPythonVersion);
    try {
        if (!config::g_config.is_loaded()) return settings;
        if (const auto profile = config::g_config.llm().current_profile()) {
            settings.model = profile->model;
            settings.input_budget = profile->input_budget();
            settings.max_tokens = profile->max_tokens;
        }
        const auto version = config::g_config.skills().execution.uv_python_version;
        if (!version.empty()) settings.python_version = version;
    } catch (const std::exception& e) {
        SPDLOG_LOGGER_DEBUG(log(), "Model settings unavailable: {}", e.what());
    }
    return settings;
}

// ---- construction -----------------------------------------------------------------------------------

ContextManager::ContextManager(std::string session_id, ContextConfig config, ContextManagerOptions options)
    : session_id_(std::move(session_id)), config_(config), options_(std::move(options)) {
    config_.validate();
    // The id becomes part of folder and file names below, so it is checked before anything is
    // created; an unsafe one throws std::invalid_argument out of the constructor.
    require_safe_session_id(session_id_);
    // These three hooks get defaults, so the rest of the class calls them without a check. The
    // other hooks, such as the history loader, the skill gateway and the delivery marks, may stay
    // empty and are tested where they are used.
    if (!options_.model_settings) options_.model_settings = current_model_settings;
    if (!options_.llm) options_.llm = default_one_shot_completion();
    if (!options_.clock) options_.clock = [] { return chr::system_clock::now(); };
    context_dir_ = options_.context_dir ? *options_.context_dir : default_context_dir();

    // The date is read once, so a manager that lives past midnight keeps working in the day folder
    // it started with, and its memory keeps the same date.
    const auto today = local_date(options_.clock());
    day_dir_ = context_dir_ / date_text(today);
    fs::create_directories(day_dir_);
    session_dir_ = ensure_session_dir(context_dir_, session_id_);
    scratchpad_ = std::make_unique<Scratchpad>(
        session_id_, day_dir_,
        ScratchpadLimits{.artifact_fold_char_limit = static_cast<std::size_t>(config_.artifact_fold_char_limit),
                         .artifact_fold_line_limit = static_cast<std::size_t>(config_.artifact_fold_line_limit),
                         .artifact_preview_max_lines = static_cast<std::size_t>(config_.artifact_preview_max_lines),
                         .artifact_preview_max_chars = static_cast<std::size_t>(config_.artifact_preview_max_chars)});
    // Must be set before the two stores below, which are both given this same writer; that is how
    // one flush_files call covers both.
    writer_ = DurableWriter::shared();
    runtime_store_ = std::make_unique<RuntimeStateStore>(session_id_, session_dir_, writer_);
    blocks_ = std::make_unique<BlockManager>(session_id_, session_dir_, writer_);
    // With memory disabled memory_ stays null, and assemble_system_prompt then leaves the memory
    // section out.
    if (config_.memory_enabled) {
        // Works on a copy of the caller's settings in which the two limits that ContextConfig also
        // carries are overwritten, so for those the config wins.
        MemorySettings memory = options_.memory;
        memory.max_memory_prompt_chars = config_.max_memory_prompt_chars;
        memory.daily_notes_show_days = config_.daily_notes_show_days;
        memory_ = std::make_unique<ContextMemory>(context_dir_, today, memory, options_.llm);
    }
}

// Defaulted here, where the types behind the unique_ptr members are complete.
ContextManager::~ContextManager() = default;

// Asks the settings hook on each call, so a model change between turns is picked up. Methods that
// count several messages take the name once, which keeps one pass on one model.
std::string ContextManager::model_name() const { return options_.model_settings().model; }

std::int64_t ContextManager::count_message_tokens(const Json& messages) const {
    return static_cast<std::int64_t>(utils::count_tokens_messages(messages, model_name()));
}

// ---- budget -----------------------------------------------------------------------------------------

void ContextManager::init_budget(std::int64_t context_max) {
    if (context_max <= 0) {
        SPDLOG_LOGGER_WARN(log(), "input_budget={} is non-positive (context_window < max_tokens?), falling back to 4096",
                           context_max);
        context_max = 4096;
    }
    const auto part = [&](double ratio) { return static_cast<std::int64_t>(static_cast<double>(context_max) * ratio); };
    context_max_ = context_max;
    compress_threshold_ = std::max<std::int64_t>(512, part(config_.compress_threshold_ratio));
    // Once a budget is set the trigger is at least 1024, and a trigger above 0 is what switches on
    // compression in append. The floors protect small windows: with a context of 4096 and a ratio
    // of 0.1 the share is 409, which the three floors raise to 512, 1024 and 409 for the compress
    // threshold, the trigger and the summary size.
    compact_trigger_ = std::max<std::int64_t>(1024, part(config_.compaction_trigger_ratio));
    summary_tokens_ = std::max<std::int64_t>(200, part(config_.summary_ratio));
    SPDLOG_LOGGER_INFO(log(), "Budget: context_max={}, compact_trigger={}, compress_threshold={}, summary_tokens={}",
                       context_max_, compact_trigger_, compress_threshold_, summary_tokens_);
}

// Replaces the running total with a full count of the list. append then only adds the new messages
// to it, so a list built in another way needs this call first.
void ContextManager::sync_tokens(const Json& messages) { total_tokens_ = count_message_tokens(messages); }

// Reads and clears in one step, so one compaction is reported once. append also clears the flag
// when it starts, so it has to be read before the next append.
bool ContextManager::consume_compacted_flag() {
    const bool was = compacted_;
    compacted_ = false;
    return was;
}

std::int64_t ContextManager::input_budget(std::optional<std::int64_t> effective_context_window) const {
    const auto settings = options_.model_settings();
    std::int64_t budget = settings.input_budget;
    // The effective window can only lower the budget: with a budget of 100000, a window of 32000
    // and max_tokens of 4000 the result is 28000. A window that leaves nothing after max_tokens is
    // ignored, because it would make the budget zero or negative.
    if (effective_context_window && *effective_context_window > 0 &&
        *effective_context_window - settings.max_tokens > 0) {
        budget = std::min(budget, *effective_context_window - settings.max_tokens);
    }
    return budget;
}

// ---- system prompt ----------------------------------------------------------------------------------

asio::awaitable<std::string> ContextManager::build_skills_summary() {
    // The finished text is kept and reused by later prompts. An empty discovery is not kept, so
    // the next prompt asks the gateway again.
    if (skills_summary_) co_return *skills_summary_;
    if (!options_.skill_gateway) co_return std::string();
    const auto manifests = co_await options_.skill_gateway->discover();
    if (manifests.empty()) co_return std::string();
    // The summary is in every system prompt: however many skills are installed, it stays within a
    // bound. Past it every skill keeps its name and an equal share of the room left for descriptions;
    // when the names alone do not fit, those that do are listed and the rest counted.
    constexpr std::size_t kMaxSummaryChars = 24'000;
    // Held back for the closing line that counts the unlisted skills, which takes about 70
    // characters with a five-digit count.
    constexpr std::size_t kTailRoom = 96;
    const std::string call_hint = " (call via `execute_skill`)";
    struct Line {
        std::string name;
        std::string description;
    };
    std::vector<Line> lines;
    lines.reserve(manifests.size());
    // `fixed` adds up names, hints and line breaks, and `total` adds the descriptions to that.
    // Comparing them with the limit shows whether descriptions must be shortened and how much room
    // is left for them.
    std::size_t fixed = 0, total = 0;
    for (const auto& manifest : manifests) {
        std::string description(utils::trim(manifest.description));
        // 397 characters and three dots bring a longer description to exactly 400, before any
        // further cut to the share.
        if (utils::cp_length(description) > 400) description = utils::cp_cut(description, 397) + "...";
        Line line{"- **" + utils::cp_cut(utils::trim(manifest.name), 64) + "**: ", std::move(description)};
        fixed += utils::cp_length(line.name) + call_hint.size() + 1;
        total += utils::cp_length(line.name) + call_hint.size() + 1 + utils::cp_length(line.description);
        lines.push_back(std::move(line));
    }
    // Sorting makes the text independent of the order in which discovery returned the skills, so
    // the same set gives the same prompt. It also decides which skills are listed when not all of
    // them fit.
    std::sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) {
        return std::tie(a.name, a.description) < std::tie(b.name, b.description);
    });
    const std::size_t share = detail_share(kMaxSummaryChars, fixed, total, kTailRoom, lines.size());
    std::string summary;
    std::size_t length = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string line = lines[i].name + cut_to_share(std::move(lines[i].description), share) + call_hint;
        const std::size_t line_length = utils::cp_length(line) + 1;
        // A line is added only if the closing line would still fit after it. The last skill is
        // exempt, since no closing line follows it.
        if (length + line_length + kTailRoom > kMaxSummaryChars && i + 1 < lines.size()) {
            // At this point `i` skills are listed, so stopping at index 150 of 200 reports 50
            // more.
            summary += "\n- (" + std::to_string(lines.size() - i) + " more installed skills not listed; `search_skill` finds them)";
            break;
        }
        if (!summary.empty()) summary += '\n';
        summary += line;
        length += line_length;
    }
    skills_summary_ = summary;
    co_return summary;
}

asio::awaitable<std::string> ContextManager::assemble_system_prompt(AssemblyOptions options) {
    const auto settings = options_.model_settings();
    // One clock reading serves both time fields, so the year cannot differ from the date at the
    // turn of a year.
    const auto now = options_.clock();
    std::string identity = utils::format_named(
        prompts::IDENTITY_SECTION,
        {{"identity_opening", std::string(prompts::AGENT_IDENTITY_OPENING)},
         {"current_time", local_time_text("%Y-%m-%d %H:%M (%A)", now)},
         {"current_year", local_time_text("%Y", now)},
         {"runtime", runtime_platform() + ", Python " +
                         (settings.python_version.empty() ? std::string(kDefaultPythonVersion) : settings.python_version)},
         {"environment_section", std::string(prompts::ENVIRONMENT_SECTION)},
         {"execution_constraints", std::string(prompts::EXECUTION_CONSTRAINTS_SECTION)},
         {"important_direct_reply", std::string(prompts::IMPORTANT_DIRECT_REPLY)}});
    if (!options.agent_profile_section.empty()) identity += "\n\n" + options.agent_profile_section;

    // An interrupt turn is handled like a direct one here and in assemble_messages, so the two
    // tests must stay the same.
    const bool direct = options.mode == "direct" || options.mode == "interrupt";
    std::string behavior =
        "## runtime_behavior\n- Prefer direct concise reply for simple chit-chat; avoid unnecessary tool calls.\n"
        "- For task-oriented requests, use tools/skills step-by-step.";
    if (options.intent_shifted) {
        behavior += "\n- Current user intent has shifted from previous turns; prioritize latest user message.";
    }
    if (direct) behavior += "\n- This turn is classified as direct. Answer directly unless the user explicitly asks for tools.";

    PromptBuilder builder;
    builder.add(std::move(identity), 10, "identity");
    builder.add(std::move(behavior), 20, "behavior");
    builder.add(std::string(prompts::PROTOCOL_AND_FORMAT), 30, "protocol");

    // Awaited before the branch because both kinds of turn use it, as callable skills or as a
    // plain reference list.
    const std::string skills = co_await build_skills_summary();
    // A direct turn gets neither the built-in tools section nor the matched-skills text, so its
    // prompt does not invite calls that the behavior text has just advised against.
    if (!direct) {
        builder.add(std::string(prompts::BUILTIN_TOOLS_SECTION), 40, "builtin_tools");
        if (!skills.empty()) {
            std::string section = utils::format_named(prompts::SKILLS_SECTION, {{"skills_summary", skills}});
            if (!options.matched_skills_context.empty()) section += "\n\n" + options.matched_skills_context;
            builder.add(std::move(section), 41, "skills");
        } else if (!options.matched_skills_context.empty()) {
            // With no summary section to be appended to, the matched text becomes a section of its
            // own under the same number.
            builder.add(options.matched_skills_context, 41, "matched_skills");
        }
    } else if (!skills.empty()) {
        builder.add("## Available Skills (reference only)\n\nYou have the following skills installed. In this turn you "
                    "are answering directly without tool calls, but you can reference this list to answer questions "
                    "about your capabilities.\n\n" +
                        skills,
                    40, "skills_ref");
    }
    builder.add(scratchpad_->build_reference(), 50, "context");
    if (memory_) builder.add(memory_->get_context_section(scratchpad_.get()), 55, "memory");
    if (options.session_context) builder.add(options.session_context->to_prompt_section(), 60, "session_state");
    co_return builder.build();
}

std::string ContextManager::build_runtime_state_section() {
    // The edits below act on the JSON record made here, so the runtime state itself keeps its full
    // reference list, its id and its time stamp.
    Json record = runtime_state().to_json();
    if (record.contains("recent_refs") && record["recent_refs"].size() > RECENT_REFS_KEEP) {
        Json& refs = record["recent_refs"];
        // Erases from the front, so the entries at the end of the list survive; with three more
        // than the limit, the first three go.
        refs.erase(refs.begin(), refs.end() - static_cast<std::ptrdiff_t>(RECENT_REFS_KEEP));
    }
    record.erase("session_id");
    record.erase("updated_at");
    return "## runtime_state (session-level control state)\n```json\n" + utils::json_dumps(record, {.indent = 2}) +
           "\n```";
}

std::string ContextManager::build_ref_previews_section() {
    // A reference into the live runtime state, not a copy. The loop below only reads, and code
    // added to it must not change the list while it runs.
    const auto& refs = runtime_state().recent_refs;
    if (refs.empty()) return {};
    const auto shown = static_cast<std::size_t>(std::max<std::int64_t>(0, config_.artifact_preview_refs));
    // With 7 references and a limit of 3 the loop starts at index 4 and shows the last three. A
    // limit of 0, or a negative one raised to 0, starts past the end and leaves just the heading.
    const std::size_t first = refs.size() > shown ? refs.size() - shown : 0;
    std::vector<std::string> blocks{"## recent_artifacts (read-only previews)"};
    for (std::size_t i = first; i < refs.size(); ++i) {
        const fs::path path(refs[i]);
        const std::string name = path.filename().string();
        std::error_code ec;
        // A missing or unreadable artifact gets a one-line note and the loop goes on, so one lost
        // file does not cost the others their previews.
        if (!fs::exists(path, ec)) {
            blocks.push_back("\n### " + refs[i] + " (file not found)");
            continue;
        }
        auto preview = read_first_lines(path, static_cast<std::size_t>(config_.artifact_preview_max_lines));
        if (!preview) {
            blocks.push_back("\n### " + name + " (unreadable)");
            continue;
        }
        const auto limit = static_cast<std::size_t>(config_.artifact_preview_max_chars);
        // The line limit has already been applied; this second limit catches files with very long
        // lines. The appended bytes are the UTF-8 form of the ellipsis character, so a cut preview
        // is one character longer than the limit.
        if (utils::cp_length(*preview) > limit) *preview = utils::cp_cut(*preview, limit) + "\xE2\x80\xA6";
        blocks.push_back("\n### " + name + "\nref: `" + refs[i] + "`\n```\n" + *preview + "\n```");
    }
    std::string out;
    for (const auto& block : blocks) {
        if (!out.empty()) out += '\n';
        out += block;
    }
    return out;
}

// ---- block events to messages -----------------------------------------------------------------------

Json ContextManager::events_to_messages(const std::vector<Json>& events, const std::map<std::string, std::string>& marks) const {
    // Works in two passes: the first turns events into messages in log order, the second removes
    // calls and results that have no partner. An event of an unknown type adds nothing to the
    // list.
    Json messages = Json::array();
    // Calls and results go through the same rule, because the second pass pairs them by this id.
    // An event without a tool_call_id falls back to its own event_id.
    const auto call_id = [](const Json& event) {
        std::string id = text_value(event, "tool_call_id");
        return id.empty() ? text_value(event, "event_id") : id;
    };
    for (const auto& event : events) {
        const std::string type = text_value(event, "type");
        if (type == "user") {
            messages.push_back(Json{{"role", "user"}, {"content", text_value(event, "text")}});
        } else if (type == "assistant") {
            std::string text = text_value(event, "text");
            // The answer its user never got (or may not have) says so: the model otherwise takes it for said.
            if (const auto mark = marks.find(text_value(event, "run_id")); mark != marks.end() && !text.empty())
                text = chat::delivery_note(mark->second) + text;
            messages.push_back(Json{{"role", "assistant"}, {"content", std::move(text)}});
        } else if (type == "tool_call") {
            std::string name = text_value(event, "tool_name");
            std::string arguments = text_value(event, "args_summary");
            Json entry{{"id", call_id(event)},
                       {"type", "function"},
                       {"function", Json{{"name", name.empty() ? "unknown" : name},
                                         {"arguments", arguments.empty() ? "{}" : arguments}}}};
            // A model turn is recorded as its "assistant" event followed by its calls: the calls belong
            // to that same assistant message.
            if (!messages.empty() && role_of(messages.back()) == "assistant") {
                // An assistant event followed by calls A and B becomes one message with two calls.
                // A call that comes right after a tool result finds no assistant message at the
                // end, so it starts a new one with null content.
                Json& last = messages.back();
                if (!last.contains("tool_calls") || !last["tool_calls"].is_array()) last["tool_calls"] = Json::array();
                last["tool_calls"].push_back(std::move(entry));
            } else {
                messages.push_back(Json{{"role", "assistant"}, {"content", nullptr}, {"tool_calls", Json::array({entry})}});
            }
        } else if (type == "tool_result") {
            messages.push_back(Json{{"role", "tool"}, {"tool_call_id", call_id(event)}, {"content", text_value(event, "text")}});
        } else if (type == "tool_result_ref") {
            // Only the reference, the preview and the size of an archived result enter the prompt,
            // so a long output costs no more than its preview. The reference tells the model where
            // the full text is.
            std::string size = text_value(event, "size");
            messages.push_back(Json{{"role", "tool"},
                                    {"tool_call_id", call_id(event)},
                                    {"content", "[artifact_ref: " + text_value(event, "ref") + "]\n" +
                                                    text_value(event, "preview") + "\n[" + (size.empty() ? "0" : size) +
                                                    " chars, full content archived]"}});
        }
    }

    // Providers refuse a tool call without its answer and an answer without its call. A run stopped
    // between a call and its result leaves such a call in the log: keep only the pairs that are whole.
    std::set<std::string> answered;
    // Both id sets are filled over the whole list before anything is dropped, since a call's
    // result comes later in the list than the call itself.
    std::set<std::string> called;
    for (const auto& m : messages) {
        if (role_of(m) == "tool") answered.insert(text_value(m, "tool_call_id"));
        if (has_tool_calls(m)) {
            for (const auto& call : m["tool_calls"]) called.insert(text_value(call, "id"));
        }
    }
    Json whole = Json::array();
    for (auto& m : messages) {
        const std::string role = role_of(m);
        if (role == "tool") {
            if (called.count(text_value(m, "tool_call_id")) == 0) continue;
        } else if (role == "assistant") {
            if (m.contains("tool_calls")) {
                Json kept = Json::array();
                for (auto& call : m["tool_calls"]) {
                    // Pairs are judged call by call: when a turn called A and B and the run
                    // stopped after A's result, A stays and B goes.
                    if (answered.count(text_value(call, "id")) > 0) kept.push_back(std::move(call));
                }
                if (kept.empty()) {
                    // The key is removed rather than left as an empty array, because the checks
                    // below take its presence to mean that there are calls.
                    m.erase("tool_calls");
                } else {
                    m["tool_calls"] = std::move(kept);
                }
            }
            const bool empty_text = !m["content"].is_string() || m["content"].get<std::string>().empty();
            // A message that had no text and lost its last call carries nothing more, as when a
            // run stopped right after a turn's only call.
            if (!m.contains("tool_calls") && empty_text) continue;
            // Gives a call without text the same null content that the first pass uses, whether
            // the event held an empty text or none was recorded.
            if (m.contains("tool_calls") && empty_text) m["content"] = nullptr;
        }
        whole.push_back(std::move(m));
    }
    return whole;
}

// ---- assembly ---------------------------------------------------------------------------------------

asio::awaitable<Json> ContextManager::assemble_messages_bounded(std::string current_message,
                                                                std::optional<std::vector<fs::path>> media,
                                                                AssemblyOptions options) {
    // The options are passed as a copy because the window size in them is read again further down.
    std::string system = co_await assemble_system_prompt(options);
    system += "\n\n" + build_runtime_state_section();
    if (const auto previews = build_ref_previews_section(); !previews.empty()) system += "\n\n" + previews;

    Json user_content = co_await format_user_content(current_message, media);

    std::map<std::string, std::string> marks;
    // The marks are an addition to the prompt, not a condition for it: when the hook is absent or
    // throws, the map stays empty and the answers go in without a delivery note.
    if (options_.delivery_marks) {
        try {
            marks = options_.delivery_marks(session_id_);
        } catch (const std::exception& e) {
            SPDLOG_LOGGER_WARN(log(), "The delivery marks of session {} could not be read: {}", session_id_, e.what());
        }
    }
    // Sealed blocks and the active block are converted in separate calls, so a call and its result
    // are paired only within the same part.
    Json past = events_to_messages(blocks_->load_recent_sealed_events(static_cast<int>(config_.bounded_past_blocks_k), 120), marks);
    Json block = Json::array();
    if (const Block* active = blocks_->active_block()) {
        // Loading just the latest events can cut off a call while keeping its result;
        // events_to_messages then removes the result that is left alone.
        block = events_to_messages(active->load_recent_events(static_cast<int>(config_.bounded_recent_events_k)), marks);
        // The block's own user event repeats the current message.
        if (!block.empty() && role_of(block.back()) == "user" &&
            (block.back()["content"] == user_content || block.back()["content"] == Json(current_message))) {
            // The user message is added at the end of the list, so without this the model would
            // read it twice. Both the formatted content and the plain text are compared, because
            // the event stores text while the formatted content need not be a string. The same
            // words earlier in the block are left alone.
            block.erase(block.end() - 1);
        }
    }

    const std::int64_t budget = input_budget(options.effective_context_window);
    const std::string model = model_name();
    const Json system_message{{"role", "system"}, {"content", system}};
    const Json user_message{{"role", "user"}, {"content", user_content}};

    // The log keeps long results in artifacts, so the list normally fits with room to spare; a very
    // long message in it (a pasted document) must not make every later turn of the session fail, so
    // the oldest messages give way until the list fits the budget.
    std::vector<Json> middle;
    middle.reserve(past.size() + block.size());
    for (auto& m : past) middle.push_back(std::move(m));
    // The elements have been moved out, but the array keeps its size, which marks where the sealed
    // part of `middle` ends.
    const std::size_t past_count = past.size();
    for (auto& m : block) middle.push_back(std::move(m));
    // Each message is counted as a list of its own, so that its share can be subtracted when it is
    // dropped. The sum may therefore differ a little from the count that sync_tokens takes over
    // the whole list.
    const auto tokens_of = [&](const Json& m) {
        return static_cast<std::int64_t>(utils::count_tokens_messages(Json::array({m}), model));
    };
    std::int64_t total = tokens_of(system_message) + tokens_of(user_message);
    std::vector<std::int64_t> sizes;
    sizes.reserve(middle.size());
    for (const auto& m : middle) {
        sizes.push_back(tokens_of(m));
        total += sizes.back();
    }
    std::size_t start = 0;
    // With a budget of 1000, 400 for the system message, 100 for the user message and 300, 200 and
    // 200 between them, the total is 1200; dropping the first brings it to 900 and `start` to 1.
    // The system and user messages are counted but never dropped, so they alone may still exceed
    // the budget. A budget of zero or less turns the trimming off.
    if (budget > 0 && total > budget) {
        while (start < middle.size() && total > budget) total -= sizes[start++];
        // An answer whose call was dropped would be refused: the list starts after it.
        while (start < middle.size() && role_of(middle[start]) == "tool") total -= sizes[start++];
        SPDLOG_LOGGER_WARN(log(), "Bounded prompt over budget ({}): dropped the {} oldest messages", budget, start);
    }

    Json result = Json::array();
    result.push_back(system_message);
    for (std::size_t i = start; i < middle.size(); ++i) result.push_back(std::move(middle[i]));
    result.push_back(user_message);

    sync_tokens(result);
    init_budget(budget);
    // The oldest messages are the sealed ones, so they are used up first: of 10 past messages a
    // start of 6 leaves 4, and a start of 12 leaves none and has cut 2 from the active block.
    const std::size_t past_kept = start < past_count ? past_count - start : 0;
    SPDLOG_LOGGER_INFO(log(), "Bounded prompt: {} past_msgs + {} block_msgs, {} total_tokens (budget={})", past_kept,
                       result.size() - 2 - past_kept, total_tokens_, budget);
    co_return result;
}

asio::awaitable<Json> ContextManager::assemble_messages(std::optional<Json> history, std::string current_message,
                                                        std::optional<std::vector<fs::path>> media,
                                                        AssemblyOptions options) {
    Json raw = history && history->is_array() ? *history : Json::array();
    const bool direct = options.mode == "direct" || options.mode == "interrupt";
    Json selection = Json::array();
    // Direct and shifted turns look back over the last four messages: a history of 10 starts at
    // index 6, one of 3 at index 0.
    const std::size_t tail_start = raw.size() > 4 ? raw.size() - 4 : 0;
    if (direct) {
        for (std::size_t i = tail_start; i < raw.size(); ++i) selection.push_back(raw[i]);
    } else if (options.intent_shifted) {
        for (std::size_t i = tail_start; i < raw.size(); ++i) {
            const auto role = role_of(raw[i]);
            if (role == "user" || role == "assistant") selection.push_back(raw[i]);
        }
    } else {
        selection = raw;
    }
    SPDLOG_LOGGER_INFO(log(), "History: raw={}, selected={} (mode={}, shifted={})", raw.size(), selection.size(),
                       options.mode, options.intent_shifted);

    const std::string system = co_await assemble_system_prompt(options);
    Json user_content = co_await format_user_content(current_message, media);
    const std::string model = model_name();
    const auto sys_tokens = static_cast<std::int64_t>(utils::count_tokens(system, model));
    // Content that is not a plain string is measured by the text of the current message.
    const auto user_tokens = static_cast<std::int64_t>(
        utils::count_tokens(user_content.is_string() ? user_content.get<std::string>() : current_message, model));
    const std::int64_t budget = input_budget(options.effective_context_window);
    // History gets what the fixed parts leave: a budget of 30000 with 6000 for the system prompt
    // and 500 for the user message leaves 23500. The result can be negative, which the branch
    // below treats like zero.
    const std::int64_t history_budget = budget - sys_tokens - user_tokens;
    SPDLOG_LOGGER_INFO(log(), "Budget: input_budget={}, sys={}, user={}, history_budget={}", budget, sys_tokens,
                       user_tokens, history_budget);

    if (!selection.empty()) {
        if (history_budget > 0) {
            const auto history_tokens = count_message_tokens(selection);
            if (history_tokens > history_budget) {
                // The target follows the whole budget, not the history's share: 30000 with a ratio
                // of 0.1 asks for about 3000 tokens, while a budget of 1000 would give 100 and is
                // raised to 200.
                const auto target = std::max<std::int64_t>(
                    200, static_cast<std::int64_t>(static_cast<double>(budget) * config_.summary_ratio));
                SPDLOG_LOGGER_INFO(log(), "History ({} tokens) exceeds budget ({}), compacting to ~{} tokens",
                                   history_tokens, history_budget, target);
                // append passes the scratchpad path as the third argument. Nothing is archived on
                // this route, so it stays empty. The plan status goes along so the summary can
                // take the current plan into account.
                auto [compacted, tokens] = co_await compact_messages(
                    selection, target, {}, extract_plan_status(options.session_context), model, options_.llm);
                selection = std::move(compacted);
            }
        } else {
            // With no room left for history a summary would not fit either, so the last four
            // selected messages are kept as they are and no model call is made.
            Json last = Json::array();
            for (std::size_t i = selection.size() > 4 ? selection.size() - 4 : 0; i < selection.size(); ++i) {
                last.push_back(selection[i]);
            }
            selection = std::move(last);
            SPDLOG_LOGGER_WARN(log(), "Budget exhausted ({}), keeping last {} msgs", history_budget, selection.size());
        }
    }
    if (!selection.empty() && role_of(selection.back()) == "user" &&
        (selection.back()["content"] == user_content || selection.back()["content"] == Json(current_message))) {
        // The history may already end with the current message, which is added again below in its
        // formatted form. The check comes after compaction so that it looks at the list that is
        // really sent.
        selection.erase(selection.end() - 1);
    }

    Json result = Json::array();
    result.push_back(Json{{"role", "system"}, {"content", system}});
    for (auto& m : selection) result.push_back(std::move(m));
    result.push_back(Json{{"role", "user"}, {"content", user_content}});
    sync_tokens(result);
    init_budget(budget);
    co_return result;
}

std::string ContextManager::extract_plan_status(const SessionContext* session_context) const {
    // A goal and two steps give "Goal: ship", "- Step 1: build [DONE]" and "- Step 2: test
    // [PENDING]" on three lines. Without steps the result is empty even if a goal is set.
    if (!session_context || session_context->_plan_steps.empty()) return {};
    std::string out;
    if (!session_context->session_goal.empty()) out = "Goal: " + session_context->session_goal + "\n";
    for (std::size_t i = 0; i < session_context->_plan_steps.size(); ++i) {
        // The status list may be shorter than the step list. A step without an entry, and one
        // whose status is neither DONE nor FAILED, is shown as pending.
        std::string tag = "[PENDING]";
        if (i < session_context->_plan_statuses.size()) {
            if (session_context->_plan_statuses[i] == PlanStepStatus::DONE) tag = "[DONE]";
            if (session_context->_plan_statuses[i] == PlanStepStatus::FAILED) tag = "[FAILED]";
        }
        if (i > 0) out += '\n';
        out += "- Step " + std::to_string(i + 1) + ": " + session_context->_plan_steps[i] + " " + tag;
    }
    return out;
}

asio::awaitable<Json> ContextManager::append(Json messages, Json new_messages, std::string plan_status) {
    // Cleared at the start so the flag speaks for this call alone, also on the early return of the
    // bounded mode.
    compacted_ = false;
    if (!messages.is_array()) messages = Json::array();
    if (!new_messages.is_array()) new_messages = Json::array();
    const std::string model = model_name();
    // In bounded mode the list only grows within a run: messages are neither shortened nor
    // summarised here, and the next assembly builds a fitting list from the block log again.
    if (config_.bounded_prompt_enabled) {
        total_tokens_ += count_message_tokens(new_messages);
        for (auto& m : new_messages) messages.push_back(std::move(m));
        co_return messages;
    }

    Json added = Json::array();
    for (auto& m : new_messages) {
        // A trigger of zero or less means that no budget is in force, so there are no thresholds
        // to compress by and the messages pass through unchanged.
        if (compact_trigger_ > 0) {
            added.push_back(co_await compress_message(std::move(m), compress_threshold_, summary_tokens_, model, options_.llm));
        } else {
            added.push_back(std::move(m));
        }
    }
    // Counted after compression, so the total reflects the text that is really in the list.
    total_tokens_ += count_message_tokens(added);
    for (auto& m : added) messages.push_back(std::move(m));

    // The test uses the running total, not a fresh count: with a trigger of 20000, a total of
    // 19500 and 800 new tokens, 20300 starts a compaction.
    if (compact_trigger_ > 0 && total_tokens_ > compact_trigger_) {
        SPDLOG_LOGGER_INFO(log(), "Compact trigger: {} > {} (max={})", total_tokens_, compact_trigger_, context_max_);
        std::error_code ec;
        // An empty text stands for a scratchpad that has not been written yet, so compact_messages
        // is not given the path of a missing file.
        const std::string scratchpad = fs::exists(scratchpad_->path(), ec) ? scratchpad_->path().string() : std::string();
        auto [compacted, tokens] =
            co_await compact_messages(messages, summary_tokens_, scratchpad, plan_status, model, options_.llm);
        // Only a shorter list counts as a compaction; otherwise the messages, the total and the
        // flag stay as they are. The full list is archived before it is replaced, because the
        // details that the summary leaves out would otherwise be gone from this run.
        if (compacted.size() < messages.size()) {
            std::size_t archived = 0;
            // System messages are left out of this number, which serves the log line alone.
            for (const auto& m : messages) archived += role_of(m) == "system" ? 0 : 1;
            scratchpad_->archive_messages(messages);
            SPDLOG_LOGGER_INFO(log(), "Archived {} messages to scratchpad before compact", archived);
            messages = std::move(compacted);
            total_tokens_ = static_cast<std::int64_t>(tokens);
            compacted_ = true;
        }
    }
    co_return messages;
}

// ---- tool results and blocks ------------------------------------------------------------------------

Json ContextManager::persist_tool_result(std::string_view tool_call_id, std::string_view tool_name,
                                         std::string_view result, std::string_view status) {
    // An active block stores the result and may move a long one to an artifact file. The path of
    // that file is recorded in the runtime state, which is where build_ref_previews_section finds
    // it for the next prompt. Without an active block the scratchpad keeps the result, using the
    // fold limits it was given in the constructor.
    if (Block* block = blocks_->active_block()) {
        FoldOptions fold{.fold_char_limit = static_cast<std::size_t>(config_.artifact_fold_char_limit),
                         .fold_line_limit = static_cast<std::size_t>(config_.artifact_fold_line_limit),
                         .preview_max_chars = static_cast<std::size_t>(config_.artifact_preview_max_chars),
                         .preview_max_lines = static_cast<std::size_t>(config_.artifact_preview_max_lines),
                         .status = std::string(status)};
        auto persisted = block->persist_tool_result(tool_call_id, tool_name, result, fold);
        if (persisted.artifact_path) runtime_state().on_new_artifact(persisted.artifact_path->string());
        return std::move(persisted.message);
    }
    return scratchpad_->persist_tool_result(tool_call_id, tool_name, result).message;
}

Block& ContextManager::start_new_block(std::string_view user_input) {
    // The old block is sealed before the new one is created, so the session has one active block
    // at a time. The runtime state is told about a sealing only when there was a block to seal, as
    // the first turn has none.
    if (blocks_->seal_active_block()) runtime_state().on_block_sealed();
    Block& block = blocks_->create_block(user_input);
    // This changes the state in memory; a later save_runtime_state or sync_and_save_runtime_state
    // call stores it.
    runtime_state().active_block_id = block.block_id();
    return block;
}

// With no active block the event is dropped silently, so start_new_block has to come first for it
// to be logged.
void ContextManager::append_block_event(const Json& event) {
    if (Block* block = blocks_->active_block()) block->append_event(event);
}

bool ContextManager::compact_active_block_if_needed() {
    Block* block = blocks_->active_block();
    // The threshold itself is still allowed: at a threshold of 40, a block with 40 events is left
    // alone and one with 41 is compacted.
    if (!block || block->meta.event_count <= config_.block_compact_threshold) return false;
    // Passes the same count that the bounded prompt loads from the active block, so the events the
    // prompt would show are the ones kept out of the compaction. The result is true only when the
    // block reports that it compacted something.
    return block->compact_old_events(static_cast<int>(config_.bounded_recent_events_k)).has_value();
}

void ContextManager::save_runtime_state(std::optional<RuntimeState> state) { runtime_store_->save(std::move(state)); }

void ContextManager::sync_and_save_runtime_state(const RunOutcome* run, const SessionContext* session_ctx) {
    // The state takes in the run's outcome before it is saved; in the other order the stored copy
    // would be one run behind.
    sync_from_agent_run(runtime_state(), run, session_ctx);
    runtime_store_->save();
}

void ContextManager::flush_files() { writer_->flush(); }

std::string ContextManager::write_to_scratchpad(std::string_view section, std::string_view content) {
    return scratchpad_->write(section, content);
}

// ---- stored history ---------------------------------------------------------------------------------

std::int64_t content_tokens(const Json& message, std::string_view model) {
    // Measures the content alone; the role and any tool calls of the message do not enter the
    // figure.
    return static_cast<std::int64_t>(utils::count_tokens(content_as_text(message), model));
}

// Shortens tool results by their shape, tried in this order: text that is not a JSON object, a
// single skill result, a batch of results, any other object. Other messages and empty results are
// copied unchanged, so the list keeps its length and order and no call loses its answer.
Json slim_tool_results(const Json& messages, std::size_t fallback_length, bool historical) {
    Json out = Json::array();
    if (!messages.is_array()) return out;
    const std::string prefix = historical ? "[historical] " : "";
    for (const auto& m : messages) {
        if (role_of(m) != "tool" || !m.contains("content") || !m["content"].is_string() ||
            m["content"].get<std::string>().empty()) {
            out.push_back(m);
            continue;
        }
        const std::string content = m["content"].get<std::string>();
        // With a limit of 300, a text of 450 characters becomes its first 300 followed by the
        // truncation mark, and a text of 300 stays whole. The prefix is added on top of the limit.
        const auto plain = [&] {
            return utils::cp_length(content) > fallback_length
                       ? prefix + utils::cp_cut(content, fallback_length) + "...[truncated]"
                       : prefix + content;
        };
        std::string slim;
        const auto parsed = utils::json_parse(content);
        if (!parsed || !parsed->is_object()) {
            slim = plain();
        } else if (parsed->contains("skill_name") || parsed->contains("summary")) {
            std::string skill = text_value(*parsed, "skill_name");
            if (!parsed->contains("skill_name") || (*parsed)["skill_name"].is_null()) skill = "unknown";
            // The question mark stays when `ok` is missing or not a boolean, so an unknown outcome
            // is not shown as a success or a failure.
            std::string status = "?";
            if (parsed->contains("ok") && (*parsed)["ok"].is_boolean()) status = (*parsed)["ok"].get<bool>() ? "OK" : "FAIL";
            // A historical result with skill_name "pdf", ok true and summary "3 pages" becomes
            // "[historical] [tool: pdf] OK", a dash and "3 pages".
            slim = prefix + "[tool: " + skill + "] " + status + " \xE2\x80\x94 " + text_value(*parsed, "summary");
        } else if (parsed->contains("results") && (*parsed)["results"].is_array() && !(*parsed)["results"].empty()) {
            slim = prefix + "[batch results]";
            std::size_t n = 0;
            for (const auto& entry : (*parsed)["results"]) {
                // Ten entries are listed; the loop ends when it meets the eleventh.
                if (n++ == 10) break;
                std::string tool = text_value(entry, "tool");
                if (tool.empty()) tool = "unknown";
                const std::string error = text_value(entry, "error");
                // A non-empty error decides that an entry failed. Its result is then not shown,
                // and an entry without an error counts as OK even if its result is empty.
                if (!error.empty()) {
                    slim += "\n  - " + tool + ": FAIL \xE2\x80\x94 " + utils::cp_cut(error, 80);
                } else {
                    slim += "\n  - " + tool + ": OK \xE2\x80\x94 " + utils::cp_cut(text_value(entry, "result"), 80);
                }
            }
        } else {
            slim = plain();
        }
        // Copies the whole message and replaces only the content, because tool_call_id and
        // conversation_id are still needed: the first to pair the result with its call, the second
        // for the lookup in semantic_earlier.
        Json copy = m;
        copy["content"] = slim;
        out.push_back(std::move(copy));
    }
    return out;
}

std::pair<Json, Json> split_by_rounds(const Json& messages, std::int64_t keep_rounds) {
    // Keeping no rounds puts the whole input in the first, earlier part and leaves the recent part
    // empty.
    if (!messages.is_array() || messages.empty() || keep_rounds <= 0) return {messages, Json::array()};
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (role_of(messages[i]) == "user") starts.push_back(i);
    }
    // With no more rounds than should be kept, or no user message at all, everything counts as
    // recent.
    if (starts.empty() || starts.size() <= static_cast<std::size_t>(keep_rounds)) return {Json::array(), messages};
    // A round starts at a user message. With user messages at 0, 3 and 7 and two rounds to keep,
    // the split is at 3: messages 0 to 2 are earlier and the rest recent. Cutting at a user
    // message keeps a turn's calls and results on the same side.
    const std::size_t split = starts[starts.size() - static_cast<std::size_t>(keep_rounds)];
    Json earlier(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(split));
    Json recent(messages.begin() + static_cast<std::ptrdiff_t>(split), messages.end());
    return {std::move(earlier), std::move(recent)};
}

// Written by force_compact_now and read by apply_kept_summary, which therefore have to agree on
// its keys.
fs::path ContextManager::history_summary_path() const { return session_dir_ / "history_summary.json"; }

Json ContextManager::apply_kept_summary(Json history) const {
    std::error_code ec;
    // No file means that the session was never compressed, so the history passes through without a
    // warning.
    if (!fs::exists(history_summary_path(), ec)) return history;
    std::string error;
    const auto text = read_file_text(history_summary_path(), &error);
    const auto kept = text ? utils::json_parse(*text, &error) : std::nullopt;
    // A damaged summary costs only the compression: the full history is returned, and the stored
    // records that the summary stood for are used again.
    if (!kept || !kept->is_object() || !(*kept).contains("summary") || !(*kept)["summary"].is_string()) {
        SPDLOG_LOGGER_WARN(log(), "Ignoring unreadable history summary {}: {}", history_summary_path().string(), error);
        return history;
    }
    std::unordered_set<std::string> covered;
    if (kept->contains("covered_conversation_ids") && (*kept)["covered_conversation_ids"].is_array()) {
        for (const auto& id : (*kept)["covered_conversation_ids"]) {
            if (id.is_string()) covered.insert(id.get<std::string>());
        }
    }
    Json out = Json::array();
    out.push_back(Json{{"role", "system"}, {"content", (*kept)["summary"]}});
    for (auto& m : history) {
        const std::string id = text_value(m, "conversation_id");
        // A record without an id cannot be matched to the summary and is kept. Records stored
        // after the compression have ids that are not in the set, so they follow the summary in
        // their old order.
        if (!id.empty() && covered.count(id) > 0) continue;
        out.push_back(std::move(m));
    }
    return out;
}

asio::awaitable<Json> ContextManager::compact_earlier(Json earlier, std::int64_t remaining) {
    // The summary size is set by init_budget, and a history may be loaded before the first
    // assembly has called it; 2000 covers that case.
    const std::int64_t summary = summary_tokens_ > 0 ? summary_tokens_ : 2000;
    std::error_code ec;
    const std::string scratchpad = fs::exists(scratchpad_->path(), ec) ? scratchpad_->path().string() : std::string();
    // The summary may not ask for more than the recent rounds left: with a summary size of 3000
    // and 1200 remaining, the target is 1200.
    auto [compacted, tokens] = co_await compact_messages(std::move(earlier), std::min(summary, remaining), scratchpad, {},
                                                         model_name(), options_.llm);
    co_return compacted;
}

asio::awaitable<std::optional<Json>> ContextManager::semantic_earlier(const Json& earlier, std::string current_message,
                                                                      std::int64_t remaining) {
    // The caller has already checked that the embedding client and the vector storage are present.
    // An empty result tells it to compact the earlier part instead, so a failed search does not
    // fail the load.
    std::vector<std::pair<std::string, double>> hits;
    try {
        const auto vector = co_await options_.embedding_client->embed_query(current_message);
        hits = options_.vector_storage->search(vector, static_cast<int>(config_.history_load_limit));
    } catch (const std::exception& e) {
        SPDLOG_LOGGER_WARN(log(), "Embedding retrieval failed, falling back to compact: {}", e.what());
        co_return std::nullopt;
    }
    std::unordered_set<std::string> ids;
    // The scores are not used. The hits only say which records matter, and the loop below takes
    // these in conversation order rather than by relevance.
    for (const auto& [id, score] : hits) ids.insert(id);
    const std::string model = model_name();
    Json taken = Json::array();
    std::int64_t used = 0;
    for (const auto& m : earlier) {
        if (ids.count(text_value(m, "conversation_id")) == 0) continue;
        const auto tokens = content_tokens(m, model);
        // Stops at the first match that does not fit, so the selection has no gap caused by size;
        // shorter matches after it are left out too.
        if (used + tokens > remaining) break;
        used += tokens;
        taken.push_back(m);
    }
    // A search whose hits all lie outside the earlier part, or whose first match is too long,
    // counts as no result.
    if (taken.empty()) co_return std::nullopt;
    SPDLOG_LOGGER_INFO(log(), "Embedding retrieval: {} relevant out of {} earlier msgs ({} tokens)", taken.size(),
                       earlier.size(), used);
    co_return taken;
}

asio::awaitable<Json> ContextManager::load_history(std::optional<std::string> current_user_message) {
    // Cleared before the early returns, so a load that finds nothing does not leave the ids of a
    // previous one for force_compact_now.
    last_loaded_ids_.clear();
    if (!options_.history_loader) co_return Json::array();
    Json records = co_await options_.history_loader(session_id_, config_.history_load_limit);
    if (!records.is_array() || records.empty()) co_return Json::array();
    const std::size_t raw_count = records.size();
    last_loaded_ids_.clear();
    for (const auto& r : records) {
        // The ids are taken before apply_kept_summary removes the covered records. A new summary
        // therefore lists the records of the previous one as well as the new ones, which it has
        // to, since it replaces the older file.
        if (auto id = text_value(r, "conversation_id"); !id.empty()) last_loaded_ids_.push_back(std::move(id));
    }
    Json slimmed = slim_tool_results(apply_kept_summary(std::move(records)), 300, true);

    const std::int64_t input = options_.model_settings().input_budget;
    // Without a known input budget there is nothing to measure against, so the slimmed history is
    // returned whole.
    if (input <= 0) co_return slimmed;
    // With an input budget of 100000 and a ratio of 0.3, history may take 30000 tokens.
    const auto budget = static_cast<std::int64_t>(static_cast<double>(input) * config_.history_budget_ratio);
    auto [earlier, recent] = split_by_rounds(slimmed, config_.recent_rounds_keep);

    const std::string model = model_name();
    std::int64_t used = 0;
    std::size_t first = recent.size();
    // Walks back from the newest message so that the latest ones get the budget first. With sizes
    // 500, 300 and 200 and a budget of 600, it takes 200 and 300 and stops before 500, which
    // leaves `first` at 1 and 100 tokens remaining.
    while (first > 0) {
        const auto tokens = content_tokens(recent[first - 1], model);
        if (used + tokens > budget) break;
        used += tokens;
        --first;
    }
    Json selection(recent.begin() + static_cast<std::ptrdiff_t>(first), recent.end());
    const std::int64_t remaining = budget - used;

    Json kept_earlier = Json::array();
    // With 200 tokens or fewer left, the earlier part is dropped without a search or a model call,
    // as there would be hardly any room for the outcome.
    if (!earlier.empty() && remaining > 200) {
        std::optional<Json> semantic;
        if (config_.embedding_enabled && current_user_message && options_.embedding_client && options_.vector_storage) {
            semantic = co_await semantic_earlier(earlier, *current_user_message, remaining);
        }
        if (semantic) {
            kept_earlier = std::move(*semantic);
        } else {
            std::int64_t earlier_tokens = 0;
            for (const auto& m : earlier) earlier_tokens += content_tokens(m, model);
            // With retrieval set up, this point is reached only after it gave nothing, and the
            // earlier part is then compacted even if it would fit. Without retrieval it is
            // compacted only when it is too large. `earlier` is moved in just one of the branches,
            // and semantic_earlier has only read it.
            if (config_.embedding_enabled && current_user_message && options_.embedding_client && options_.vector_storage) {
                kept_earlier = co_await compact_earlier(std::move(earlier), remaining);
            } else if (earlier_tokens > remaining) {
                kept_earlier = co_await compact_earlier(std::move(earlier), remaining);
            } else {
                kept_earlier = std::move(earlier);
            }
        }
    }
    Json result = kept_earlier;
    // The elements are moved out, but `selection` keeps its size, so the log line below still
    // reports the right number.
    for (auto& m : selection) result.push_back(std::move(m));
    SPDLOG_LOGGER_INFO(log(), "Two-tier load: {} raw -> {} earlier + {} recent = {} msgs, budget {}/{}", raw_count,
                       kept_earlier.size(), selection.size(), result.size(), used, budget);
    co_return result;
}

std::string ContextManager::build_history_summary(const Json& history, int max_rounds, int max_tokens) const {
    constexpr std::string_view none = "(no prior context)";
    if (!history.is_array() || history.empty()) return std::string(none);
    // Points into `history`, which the caller holds and this method does not change, so no message
    // is copied.
    std::vector<const Json*> kept;
    for (const auto& m : history) {
        const auto role = role_of(m);
        // A history summary (from "/compress" or a load-time compaction) stands for the turns before
        // it: without it a digest after a compression would know nothing of them.
        const bool summary = role == "system" && content_as_text(m).rfind(HISTORY_SUMMARY_MARKER, 0) == 0;
        if (role != "user" && role != "assistant" && !summary) continue;
        // A message without text stays if it called tools, because the names of these tools are
        // then what it has to tell.
        if (utils::trim(content_as_text(m)).empty() && !has_tool_calls(m)) continue;
        kept.push_back(&m);
    }
    if (kept.empty()) return std::string(none);
    // A round is taken as two messages, so 3 rounds look at the last 6 kept ones. A negative
    // number of rounds counts as none.
    const std::size_t candidates = static_cast<std::size_t>(std::max(0, max_rounds) * 2);
    const std::size_t first = kept.size() > candidates ? kept.size() - candidates : 0;

    const std::string model = model_name();
    std::int64_t allowance = max_tokens;
    std::vector<std::string> lines;
    // Goes from the newest message to the oldest so that the allowance is spent on the latest ones
    // first; the lines are put back in order at the end.
    for (std::size_t i = kept.size(); i > first; --i) {
        const Json& m = *kept[i - 1];
        const std::string role = role_of(m);
        const std::string content(utils::trim(content_as_text(m)));
        std::string line = role + ": " + content;
        if (has_tool_calls(m)) {
            std::string names;
            for (const auto& call : m["tool_calls"]) {
                std::string name = "unknown";
                if (call.is_object() && call.contains("function") && call["function"].is_object()) {
                    const std::string n = text_value(call["function"], "name");
                    if (!n.empty()) name = n;
                }
                if (!names.empty()) names += ", ";
                names += name;
            }
            // Gives, for example, "assistant: done [called tools: read_file, search]".
            line += " [called tools: " + names + "]";
        }
        const auto tokens = static_cast<std::int64_t>(utils::count_tokens(line, model));
        if (tokens <= allowance) {
            lines.push_back(std::move(line));
            allowance -= tokens;
            continue;
        }
        // Reckons with three characters for each token left: 20 tokens allow a cut of 60
        // characters, while 16 would allow 48, which is too short to be worth a line. The cut line
        // leaves out the tool names. The loop ends either way, so no older message is added after
        // a gap.
        if (allowance * 3 > 50) {
            lines.push_back(role + ": " + utils::cp_cut(content, static_cast<std::size_t>(allowance * 3)) + "...");
        }
        break;
    }
    // Happens when the allowance is too small for even a cut line, or when no rounds were asked
    // for.
    if (lines.empty()) return std::string(none);
    std::string out;
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        if (!out.empty()) out += '\n';
        out += *it;
    }
    return out;
}

asio::awaitable<ForceCompactResult> ContextManager::force_compact_now() {
    // Loads without a user message, which rules out retrieval: a summary should stand for the
    // whole earlier part, not for the pieces that match one question.
    Json history = co_await load_history();
    // Two messages or fewer are not worth a summary. The empty result tells the caller that
    // nothing was done, and no file is written.
    if (!history.is_array() || history.size() <= 2) co_return ForceCompactResult{};
    // The stored records the summary stands for: those this load read.
    const std::vector<std::string> covered = last_loaded_ids_;
    const std::string model = model_name();
    const auto old_tokens = count_message_tokens(history);
    // Uses the size from the last assembly, but at least 200; a manager that has not assembled a
    // prompt yet asks for 2000.
    const std::int64_t target = summary_tokens_ > 0 ? std::max<std::int64_t>(summary_tokens_, 200) : 2000;
    // A summary kept by an earlier compression is folded into the new one (as a leading system message
    // it would be set aside and kept beside it).
    Json input = history;
    if (role_of(input[0]) == "system" && content_as_text(input[0]).find(HISTORY_SUMMARY_MARKER) != std::string::npos) {
        // Changes the copy only; `history` keeps the system role.
        input[0]["role"] = "assistant";
    }
    auto [compacted, tokens] = co_await compact_messages(input, target, {}, {}, model, options_.llm);

    std::string summary;
    for (const auto& m : compacted) {
        const std::string content = content_as_text(m);
        // The summary is found by its marker, because the compacted list may hold other messages
        // before it. The first match is taken.
        if (content.find(HISTORY_SUMMARY_MARKER) != std::string::npos) {
            summary = content;
            break;
        }
    }
    // A failed compaction answers the history itself: say so instead of reporting a compression.
    if (summary.empty() || compacted == input) {
        // The check compares with `input`, not with `history`: the changed role of the first
        // message would make an unchanged list look like a new one.
        throw std::runtime_error("the conversation could not be summarised; the context is unchanged");
    }

    // The new record replaces the older file as a whole, so it must hold everything
    // apply_kept_summary needs: the text and the ids it covers. The creation time is not read
    // there.
    Json kept = Json::object();
    kept["summary"] = summary;
    kept["covered_conversation_ids"] = covered;
    kept["created_at"] = local_iso_seconds(options_.clock());
    std::string error;
    // The file is written before the token total changes, so a failed write throws and leaves both
    // the earlier summary and the count as they were.
    if (!utils::write_private_atomic(history_summary_path(), utils::json_file_text(kept), &error)) {
        throw std::runtime_error("the summary could not be kept: " + error);
    }
    total_tokens_ = static_cast<std::int64_t>(tokens);
    SPDLOG_LOGGER_INFO(log(), "Force compact: {} -> {} tokens", old_tokens, tokens);
    co_return ForceCompactResult{old_tokens, static_cast<std::int64_t>(tokens), summary};
}

}  // namespace tovalin::agent

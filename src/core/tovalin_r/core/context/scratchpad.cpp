/*
 * Archives conversation content in a Markdown file of numbered sections and keeps long tool
 * results in separate artifact files. archive_messages turns messages into text, passing tool
 * replies through the formatter, and hands each one to write, which appends a section.
 * persist_tool_result decides whether a result stays in the message or goes through save_artifact,
 * leaving a preview and a path behind. The two counters drive the numbering and are rebuilt from
 * disk by the constructor, so a reopened scratchpad carries on where it stopped. build_reference
 * uses them, with the file's size, to decide what the prompt is told.
 */
#include "core/tovalin_r/core/context/scratchpad.h"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "core/tovalin_r/core/context/context_files.h"
#include "utils/file_io.h"
#include "utils/logger.h"
#include "utils/text.h"

namespace tovalin::agent {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> scratchpad_log() {
    static const auto logger = get_logger("core.tovalin_r.core.context.scratchpad");
    return logger;
}

// Strings come back without JSON quotes and null as empty text; other values are written as JSON.
// Callers rely on the empty result to treat null like a missing value.
std::string scratch_text_of(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_null()) return {};
    return utils::json_dumps(value);
}


// Counts matches that do not overlap. The needle must not be empty, because the search moves
// forward by its length.
std::size_t count_occurrences(std::string_view text, std::string_view needle) {
    std::size_t count = 0;
    for (auto pos = text.find(needle); pos != std::string_view::npos; pos = text.find(needle, pos + needle.size())) ++count;
    return count;
}

// Four digits is a minimum width, not a limit: 7 gives 0007 and 12345 keeps its five digits. The
// padding makes names sort in number order up to 9999.
std::string padded4(std::size_t number) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%04zu", number);
    return buffer;
}

}  // namespace

// Recognises two shapes by their keys: a single reply with skill_name or output, and a batch with
// a non-empty results array. The single reply is tested first, so an object with both shapes is
// shown as one. Text that is not a JSON object, or has neither shape, is returned unchanged.
std::string format_tool_result_for_scratchpad(std::string_view content) {
    const auto parsed = utils::json_parse(content);
    if (!parsed || !parsed->is_object()) return std::string(content);
    const Json& data = *parsed;
    std::vector<std::string> blocks;
    if (data.contains("skill_name") || data.contains("output")) {
        const std::string skill = data.contains("skill_name") && !data["skill_name"].is_null() ? scratch_text_of(data["skill_name"]) : "unknown";
        std::string status;
        // The status stays empty unless ok is a real boolean, so a missing or odd value is not
        // reported as success or failure.
        if (data.contains("ok") && data["ok"].is_boolean()) status = data["ok"].get<bool>() ? "OK" : "FAIL";
        std::string head = "**" + skill + "** " + status;
        if (data.contains("summary") && !scratch_text_of(data["summary"]).empty()) head += ": " + scratch_text_of(data["summary"]);
        blocks.push_back(std::move(head));
        if (data.contains("output") && !data["output"].is_null()) blocks.push_back(scratch_text_of(data["output"]));
        // The empty check leaves out {} and [], so a reply with nothing to diagnose gets no
        // diagnostics block.
        if (data.contains("diagnostics") && !data["diagnostics"].is_null() && !data["diagnostics"].empty()) {
            blocks.push_back("diagnostics: " + utils::json_dumps(data["diagnostics"]));
        }
    } else if (data.contains("results") && data["results"].is_array() && !data["results"].empty()) {
        for (const auto& entry : data["results"]) {
            // An entry that is not an object is passed over without a block, and the rest of the
            // batch is still shown.
            if (!entry.is_object()) continue;
            const std::string tool = entry.contains("tool") && !entry["tool"].is_null() ? scratch_text_of(entry["tool"]) : "unknown";
            std::string label;
            if (entry.contains("args") && entry["args"].is_object()) {
                // The first non-empty argument in this order becomes the label: with an empty path
                // and the command "ls", the heading ends in "ls". Without one of them the label
                // stays empty.
                for (const char* key : {"path", "command", "query"}) {
                    if (entry["args"].contains(key) && !scratch_text_of(entry["args"][key]).empty()) {
                        label = scratch_text_of(entry["args"][key]);
                        break;
                    }
                }
            }
            std::string block = "### " + tool + ": " + label + "\n";
            // The presence of an error key decides, so a result beside it is not shown. With
            // neither key the block has only its heading.
            block += entry.contains("error") ? "**ERROR**: " + scratch_text_of(entry["error"])
                                             : scratch_text_of(entry.contains("result") ? entry["result"] : Json(nullptr));
            blocks.push_back(std::move(block));
        }
    } else {
        return std::string(content);
    }
    std::string out;
    for (std::size_t i = 0; i < blocks.size(); ++i) out += (i ? "\n\n" : "") + blocks[i];
    return out;
}

Scratchpad::Scratchpad(std::string session_id, fs::path day_dir, ScratchpadLimits limits)
    : session_id_(std::move(session_id)), day_dir_(std::move(day_dir)), limits_(limits) {
    // The id becomes part of a file name and a folder name below, so it must pass this check
    // before either path is built.
    require_safe_session_id(session_id_);
    path_ = day_dir_ / ("scratchpad_" + session_id_ + ".md");
    artifacts_dir_ = day_dir_ / ("artifacts_" + session_id_);

    // The error_code overloads keep file system failures here from throwing. If the folder cannot
    // be created, the header write below fails and is logged.
    std::error_code ec;
    fs::create_directories(day_dir_, ec);
    std::string error;
    if (!fs::exists(path_, ec)) {
        const std::string header = "# Session Scratchpad\n> session_id: " + session_id_ + "\n> created: " +
                                   local_time_text("%Y-%m-%d %H:%M") + "\n\n";
        // Another manager of the same session may have written it meanwhile: never replace it.
        if (!utils::write_private_new(path_, header, &error) && errno != EEXIST) {
            SPDLOG_LOGGER_WARN(scratchpad_log(), "Failed to initialize scratchpad: {}", error);
        }
    } else if (const auto text = read_file_text(path_, &error)) {
        // The pattern matches the start of the heading that write appends, including its leading
        // newline. If either one changes, the other must too, or a reopened file would number its
        // sections from the wrong value.
        section_count_ = count_occurrences(*text, "\n## [");
    } else {
        SPDLOG_LOGGER_WARN(scratchpad_log(), "Failed to initialize scratchpad: {}", error);
    }
    if (fs::is_directory(artifacts_dir_, ec)) {
        // Counts files by name prefix so that numbering resumes near the right place. The count
        // need not equal the highest number in use, because save_artifact steps over names that
        // are taken. An error while listing ends the loop with what was counted so far.
        for (fs::directory_iterator it(artifacts_dir_, ec), end; !ec && it != end; it.increment(ec)) {
            if (it->path().filename().string().starts_with("artifact_")) ++artifact_count_;
        }
    }
}

std::string Scratchpad::write(std::string_view section, std::string_view content) {
    // The number is taken before the append, so a failed write leaves a gap in the numbering and
    // the next section never reuses its anchor.
    ++section_count_;
    const std::string anchor = "section-" + std::to_string(section_count_);
    std::string error;
    if (!append_file(path_, "\n## [" + anchor + "] " + std::string(section) + "\n" + std::string(content) + "\n", &error)) {
        SPDLOG_LOGGER_WARN(scratchpad_log(), "Failed to write to scratchpad: {}", error);
        return "[scratchpad write failed]";
    }
    return "[详见 scratchpad#" + anchor + "]";
}

// Puts a short header before the content and answers with a path relative to the day folder, plus
// a preview. The preview is cut from the content alone, so the header does not use up its limits.
std::pair<std::string, std::string> Scratchpad::save_artifact(std::string_view tool_name, std::string_view content) {
    std::error_code ec;
    fs::create_directories(artifacts_dir_, ec);
    const auto size = utils::cp_length(content);
    const std::string body = "# Artifact: " + std::string(tool_name) + "\n> created: " +
                             local_time_text("%Y-%m-%d %H:%M:%S") + "\n> size: " + std::to_string(size) +
                             " chars\n\n" + std::string(content);
    std::string name;
    std::string error;
    bool written = false;
    // An existing artifact is never overwritten: a name taken since the count was made is skipped.
    for (int attempt = 0; attempt < 10000; ++attempt) {
        // The counter moves on at each attempt, so a taken name costs one number: with a count of
        // 3 and artifact_0004.md already present, the file becomes artifact_0005.md.
        ++artifact_count_;
        name = "artifact_" + padded4(artifact_count_) + ".md";
        if (utils::write_private_new(artifacts_dir_ / name, body, &error)) {
            written = true;
            break;
        }
        // Only a name collision is worth another try; other errors would most likely repeat. errno
        // is read straight after the failed write, before another call can change it.
        if (errno != EEXIST) break;
    }
    if (!written) SPDLOG_LOGGER_WARN(scratchpad_log(), "Failed to write artifact: {}", error);
    const std::string reference = artifacts_dir_.filename().string() + "/" + name;
    // Lines are cut first and characters second, so both limits hold: with the defaults, one line
    // of 2000 characters is cut to 500.
    const std::string preview =
        utils::cp_cut(first_lines(content, limits_.artifact_preview_max_lines), limits_.artifact_preview_max_chars);
    SPDLOG_LOGGER_INFO(scratchpad_log(), "Artifact saved: {} ({} chars) -> {}", tool_name, size, reference);
    return {reference, preview};
}

PersistedToolResult Scratchpad::persist_tool_result(std::string_view tool_call_id, std::string_view tool_name,
                                                    std::string_view result) {
    Json message = Json::object();
    message["role"] = "tool";
    message["tool_call_id"] = std::string(tool_call_id);
    const auto size = utils::cp_length(result);
    // Either limit alone is enough to fold, and both are inclusive: with the defaults, 4000
    // characters on 120 lines stay inline, while 4001 characters or 121 lines go to an artifact.
    // The size is in code points, not bytes.
    if (size <= limits_.artifact_fold_char_limit && line_count(result) <= limits_.artifact_fold_line_limit) {
        message["content"] = std::string(result);
        return {message, std::nullopt};
    }
    const auto [reference, preview] = save_artifact(tool_name, result);
    std::error_code ec;
    // The reference is relative to the day folder, but the message must carry a path that can be
    // opened from another working directory, so it is made absolute here.
    const fs::path absolute = fs::absolute(day_dir_ / reference, ec);
    message["content"] = "[artifact_ref: " + reference + "]\n" + preview + "\n[" + std::to_string(size) +
                         " chars, full content archived \xE2\x80\x94 use read_file(path=\"" + absolute.string() +
                         "\") to retrieve full text]";
    return {message, absolute};
}

// Builds the section body from up to three parts in a fixed order: tool calls, the call id they
// answer, then the content. The messages are only read, and a value that is not an array is
// ignored.
void Scratchpad::archive_messages(const Json& messages) {
    if (!messages.is_array()) return;
    for (const auto& m : messages) {
        if (!m.is_object()) continue;
        const std::string role = m.contains("role") ? scratch_text_of(m["role"]) : std::string();
        if (role == "system") continue;
        std::vector<std::string> parts;
        if (m.contains("tool_calls") && m["tool_calls"].is_array() && !m["tool_calls"].empty()) {
            std::string part = "**tool_calls:**";
            for (const auto& call : m["tool_calls"]) {
                std::string name = "?";
                std::string arguments;
                if (call.is_object()) {
                    // Calls come either with name and arguments inside a function object or with
                    // both directly on the call. The nested value wins, and each field falls back
                    // on its own. A call with neither name is listed as "?".
                    const bool has_function = call.contains("function") && call["function"].is_object();
                    if (has_function && call["function"].contains("name")) name = scratch_text_of(call["function"]["name"]);
                    else if (call.contains("name")) name = scratch_text_of(call["name"]);
                    if (has_function && call["function"].contains("arguments")) arguments = scratch_text_of(call["function"]["arguments"]);
                    else if (call.contains("arguments")) arguments = scratch_text_of(call["arguments"]);
                }
                part += "\n  - " + name + "(" + arguments + ")";
            }
            parts.push_back(std::move(part));
        }
        if (m.contains("tool_call_id") && !scratch_text_of(m["tool_call_id"]).empty()) {
            parts.push_back("**tool_call_id:** " + scratch_text_of(m["tool_call_id"]));
        }
        const std::string content = m.contains("content") ? utils::content_text(m["content"], " ") : std::string();
        // Tool replies usually hold JSON, so they go through the formatter; text of other roles is
        // archived as it is.
        if (!content.empty()) parts.push_back(role == "tool" ? format_tool_result_for_scratchpad(content) : content);
        // A message without tool calls, call id or text gets no section, so it uses up no number
        // either.
        if (parts.empty()) continue;
        std::string body;
        for (std::size_t i = 0; i < parts.size(); ++i) body += (i ? "\n" : "") + parts[i];
        write(role, body);
    }
}

// Gives an empty string while no section has been counted, when the file's size cannot be read, or
// when the file is below the minimum size. The size is shown in whole kilobytes, rounded down:
// 2047 bytes appears as 1KB.
std::string Scratchpad::build_reference() const {
    if (section_count_ == 0) return {};
    std::error_code ec;
    const auto size = fs::file_size(path_, ec);
    if (ec || size < MIN_REF_BYTES) return {};
    const std::string path = fs::absolute(path_, ec).string();
    // The model reaches files only through skills: name the real path and the filesystem skill.
    std::string out = "## Scratchpad (archived context)\nPath: `" + path + "`  (" + std::to_string(size / 1024) +
                      "KB)\nEarlier conversation was compacted; full original data archived here.\n"
                      "To access: `execute_skill(skill_name=\"filesystem\", request=\"read the file " + path +
                      "\")`\nTo search: `execute_skill(skill_name=\"filesystem\", request=\"search the file " + path +
                      " for <keyword>\")`";
    // The folder is checked as well as the counter, because the counter stays above zero even if
    // the folder has since been removed.
    if (artifact_count_ > 0 && fs::is_directory(artifacts_dir_, ec)) {
        const std::string folder = fs::absolute(artifacts_dir_, ec).string();
        out += "\nArtifacts dir: `" + folder + "`  (" + std::to_string(artifact_count_) +
               " files)\nUse `execute_skill(skill_name=\"filesystem\", request=\"read the file "
               "<artifact_absolute_path>\")` to retrieve full content of any archived artifact.";
    }
    return out;
}

}  // namespace tovalin::agent

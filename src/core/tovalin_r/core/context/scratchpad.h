#pragma once
// The session's append-only Markdown file of archived context, one per session and day:
// {day_dir}/scratchpad_{session_id}.md, with its artifact folder {day_dir}/artifacts_{session_id}/.
// History compaction archives the messages it folds here, and the system prompt points to the file
// once it holds a section. File errors are logged, never raised.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/tovalin_r/core/context/block_store.h"

namespace tovalin::agent {

struct ScratchpadLimits {
    std::size_t artifact_fold_char_limit = 4000;
    std::size_t artifact_fold_line_limit = 120;
    std::size_t artifact_preview_max_lines = 5;
    std::size_t artifact_preview_max_chars = 500;
};

class Scratchpad {
public:
    // The smallest file for which the prompt reference is offered.
    static constexpr std::uintmax_t MIN_REF_BYTES = 100;

    // Writes the header when the file does not exist; otherwise counts its sections. Throws
    // std::invalid_argument for an unsafe session id.
    Scratchpad(std::string session_id, std::filesystem::path day_dir, ScratchpadLimits limits = {});

    const std::filesystem::path& path() const { return path_; }
    const std::filesystem::path& artifacts_dir() const { return artifacts_dir_; }
    std::size_t section_count() const { return section_count_; }
    std::size_t artifact_count() const { return artifact_count_; }
    bool has_archived_content() const { return section_count_ > 0; }

    // Appends "## [section-N] {section}" and the content; answers "[详见 scratchpad#section-N]", or
    // "[scratchpad write failed]".
    std::string write(std::string_view section, std::string_view content);

    // A short result stays inline; a long one goes to an artifact file and the message carries a
    // preview and the file's path.
    PersistedToolResult persist_tool_result(std::string_view tool_call_id, std::string_view tool_name,
                                            std::string_view result);

    // Writes artifacts_{session_id}/artifact_NNNN.md; answers (reference, preview).
    std::pair<std::string, std::string> save_artifact(std::string_view tool_name, std::string_view content);

    // One section per message that is not a system message, titled with its role.
    void archive_messages(const Json& messages);

    // The prompt text that points to the archive, or "" while there is nothing worth pointing to.
    std::string build_reference() const;

private:
    std::string session_id_;
    std::filesystem::path day_dir_;
    std::filesystem::path path_;
    std::filesystem::path artifacts_dir_;
    ScratchpadLimits limits_;
    std::size_t section_count_ = 0;
    std::size_t artifact_count_ = 0;
};

// A tool result as the scratchpad shows it: an agent tool reply or a batch of built-in tool results
// becomes readable Markdown; anything else stays as it is.
std::string format_tool_result_for_scratchpad(std::string_view content);

}  // namespace tovalin::agent

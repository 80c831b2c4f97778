#pragma once
// Everything that decides what the model sees in one session: the token budget of a turn, the system
// prompt, the turn's message list, the messages added during a run, tool-result persistence, the block
// event log, the runtime state and scratchpad and, when switched on, long-term memory. It also reads
// the session's stored history (load_history, build_history_summary, force_compact_now).
//
// Two modes: bounded (the default) builds the turn's messages from the block log; history mode from a
// history list the caller loaded, compressing and compacting it through the model when it grows.
// Everything runs on the agent caller's loop; file access is synchronous.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/tovalin_r/core/context/block_store.h"
#include "core/tovalin_r/core/context/compaction.h"
#include "core/tovalin_r/core/context/context_config.h"
#include "core/tovalin_r/core/context/context_memory.h"
#include "core/tovalin_r/core/context/runtime_state.h"
#include "core/tovalin_r/core/context/scratchpad.h"

namespace tovalin::llm {
class EmbeddingClient;
}
namespace tovalin::storage {
class VectorStorage;
}

namespace tovalin::agent {

class SkillGatewayPort;
struct SessionContext;

// The session's latest `limit` stored messages, oldest first: {role, content} and, when stored,
// conversation_id, tokens, tool_call_id, tool_calls.
using HistoryLoader = std::function<boost::asio::awaitable<Json>(std::string session_id, std::int64_t limit)>;
// The session's answers marked as not delivered to their user, or not known to have been: the id of
// the run that gave each (as its "assistant" answer event records it) -> "not_delivered" or "unknown".
using DeliveryMarksLoader = std::function<std::map<std::string, std::string>(const std::string& session_id)>;

// What the manager reads of the current model profile and machine.
struct ModelSettings {
    std::string model{};              // token counts use it; "" gives the counter's estimate
    std::int64_t input_budget = 0;    // the profile's input budget (0: unknown)
    std::int64_t max_tokens = 0;      // the profile's reply limit
    std::string python_version{};     // the sandbox's Python, for the identity text
};
// Reads the loaded configuration's current profile (defaults when it cannot answer).
ModelSettings current_model_settings();

struct ContextManagerOptions {
    std::shared_ptr<SkillGatewayPort> skill_gateway{};
    HistoryLoader history_loader{};
    // Read for every prompt built from the block log, so a mark set after an answer reaches the next one.
    DeliveryMarksLoader delivery_marks{};
    std::shared_ptr<llm::EmbeddingClient> embedding_client{};
    std::shared_ptr<storage::VectorStorage> vector_storage{};
    // Defaults: the configured context folder; current_model_settings; the process-wide one-shot
    // completion; the system clock.
    std::optional<std::filesystem::path> context_dir{};
    std::function<ModelSettings()> model_settings{};
    OneShotCompletion llm{};
    std::function<std::chrono::system_clock::time_point()> clock{};
    MemorySettings memory{};
};

// The arguments every assembly shares.
struct AssemblyOptions {
    std::string mode = "agentic";               // "direct", "interrupt", "agentic", "confirm"
    bool intent_shifted = false;
    std::string matched_skills_context{};
    std::string agent_profile_section{};        // the agent profile's prompt section ("" : none)
    const SessionContext* session_context = nullptr;  // must outlive the assembly
    std::optional<std::int64_t> effective_context_window{};
};

struct ForceCompactResult {
    std::int64_t old_tokens = 0;
    std::int64_t new_tokens = 0;
    std::string preview{};
};

class ContextManager {
public:
    // Validates the configuration (std::invalid_argument), refuses an unsafe session id, and creates the
    // day folder, the session folder, the scratchpad, the runtime-state store, the block manager (which
    // takes back a block left active) and, when memory is on, the memory.
    ContextManager(std::string session_id, ContextConfig config = {}, ContextManagerOptions options = {});
    ~ContextManager();
    ContextManager(const ContextManager&) = delete;
    ContextManager& operator=(const ContextManager&) = delete;

    const std::string& session_id() const { return session_id_; }
    const ContextConfig& config() const { return config_; }
    bool bounded_prompt_enabled() const { return config_.bounded_prompt_enabled; }
    std::int64_t total_tokens() const { return total_tokens_; }

    // ---- budget ----
    std::int64_t context_max() const { return context_max_; }
    std::int64_t compress_threshold() const { return compress_threshold_; }
    std::int64_t compact_trigger() const { return compact_trigger_; }
    std::int64_t summary_tokens() const { return summary_tokens_; }
    void init_budget(std::int64_t context_max);
    void sync_tokens(const Json& messages);
    bool consume_compacted_flag();

    // ---- assembly ----
    boost::asio::awaitable<std::string> assemble_system_prompt(AssemblyOptions options = {});
    boost::asio::awaitable<Json> assemble_messages_bounded(std::string current_message,
                                                           std::optional<std::vector<std::filesystem::path>> media,
                                                           AssemblyOptions options = {});
    boost::asio::awaitable<Json> assemble_messages(std::optional<Json> history, std::string current_message,
                                                   std::optional<std::vector<std::filesystem::path>> media,
                                                   AssemblyOptions options = {});
    // The messages a run adds; history mode compresses and compacts through the model.
    boost::asio::awaitable<Json> append(Json messages, Json new_messages, std::string plan_status = {});

    // ---- tool results and blocks ----
    Json persist_tool_result(std::string_view tool_call_id, std::string_view tool_name, std::string_view result,
                             std::string_view status = {});
    Block& start_new_block(std::string_view user_input);
    void append_block_event(const Json& event);
    bool compact_active_block_if_needed();
    BlockManager& block_manager() { return *blocks_; }
    Block* active_block() { return blocks_->active_block(); }

    // ---- runtime state and scratchpad ----
    RuntimeState& runtime_state() { return runtime_store_->get(); }
    void save_runtime_state(std::optional<RuntimeState> state = std::nullopt);
    void sync_and_save_runtime_state(const RunOutcome* run = nullptr, const SessionContext* session_ctx = nullptr);
    // The block log and runtime state are written behind the caller's back; this waits until every
    // write of them made so far is on disk (a run ends with it).
    void flush_files();
    const std::filesystem::path& scratchpad_path() const { return scratchpad_->path(); }
    std::string write_to_scratchpad(std::string_view section, std::string_view content);
    void invalidate_skills_cache() { skills_summary_.reset(); }
    ContextMemory* memory() { return memory_.get(); }

    // ---- stored history ----
    boost::asio::awaitable<Json> load_history(std::optional<std::string> current_user_message = std::nullopt);
    // The last user and assistant lines (and a history summary among them) within `max_tokens`.
    std::string build_history_summary(const Json& history, int max_rounds = 3, int max_tokens = 800) const;
    // Summarises the loaded history at once and keeps the summary in the session folder, where the
    // next load_history puts it in place of the messages it covers. (0, 0, "") with two messages or
    // fewer; throws std::runtime_error when no summary could be made (nothing is changed then).
    boost::asio::awaitable<ForceCompactResult> force_compact_now();
    // The kept summary's file.
    std::filesystem::path history_summary_path() const;

    // ---- parts of the assembly (for tests and the agent) ----
    boost::asio::awaitable<std::string> build_skills_summary();
    std::string build_runtime_state_section();
    std::string build_ref_previews_section();
    // An "assistant" event of a run in `marks` gets that mark's note before its text.
    Json events_to_messages(const std::vector<Json>& events, const std::map<std::string, std::string>& marks = {}) const;
    std::string extract_plan_status(const SessionContext* session_context) const;
    std::int64_t input_budget(std::optional<std::int64_t> effective_context_window) const;
    std::string model_name() const;

private:
    std::int64_t count_message_tokens(const Json& messages) const;
    boost::asio::awaitable<Json> compact_earlier(Json earlier, std::int64_t remaining);
    boost::asio::awaitable<std::optional<Json>> semantic_earlier(const Json& earlier, std::string current_message,
                                                                 std::int64_t remaining);
    Json apply_kept_summary(Json history) const;

    std::string session_id_;
    ContextConfig config_;
    ContextManagerOptions options_;
    std::filesystem::path context_dir_;
    std::filesystem::path day_dir_;
    std::filesystem::path session_dir_;
    std::shared_ptr<DurableWriter> writer_;  // before the stores that queue on it: it outlives them
    std::unique_ptr<Scratchpad> scratchpad_;
    std::unique_ptr<RuntimeStateStore> runtime_store_;
    std::unique_ptr<BlockManager> blocks_;
    std::unique_ptr<ContextMemory> memory_;
    std::optional<std::string> skills_summary_;

    std::int64_t context_max_ = 0;
    std::int64_t compress_threshold_ = 0;
    std::int64_t compact_trigger_ = 0;
    std::int64_t summary_tokens_ = 0;
    std::int64_t total_tokens_ = 0;
    bool compacted_ = false;
    std::vector<std::string> last_loaded_ids_;  // conversation ids of the last load's records
};

// ---- history helpers (pure) ----

// Tool messages of an agent tool reply, a batch of results or a long text made short for history.
Json slim_tool_results(const Json& messages, std::size_t fallback_length = 300, bool historical = true);
// (earlier, recent): recent starts at the `keep_rounds`-th user message from the end.
std::pair<Json, Json> split_by_rounds(const Json& messages, std::int64_t keep_rounds);
// The tokens of a message's content taken as text.
std::int64_t content_tokens(const Json& message, std::string_view model);

}  // namespace tovalin::agent

/*
 * Keeps a session's control state in memory, turns it into JSON and back, and stores it in one
 * file per session folder. Events of a turn change the fields through the on_ methods, which stamp
 * the time as their last step, while sync_from_agent_run overwrites some of the same fields with
 * the outcome of a finished run. The store holds one cached state: load fills it from the file or
 * with defaults and hands out a reference, and save writes that same object back. A change
 * therefore reaches the disk only when save is called after it.
 */
#include "core/tovalin_r/core/context/runtime_state.h"

#include <algorithm>

#include "core/tovalin_r/core/context/context_files.h"
#include "core/tovalin_r/core/context/session_context.h"
#include "utils/file_io.h"
#include "utils/logger.h"
#include "utils/text.h"

namespace tovalin::agent {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> runtime_log() {
    static const auto logger = get_logger("core.tovalin_r.core.context.runtime_state");
    return logger;
}

// Keeps first-seen order: a value already present stays at its old position and is not moved to
// the end.
template <typename T>
void add_once(std::vector<T>& list, const T& value) {
    if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

}  // namespace

// Json is an ordered type, so the keys are written in the order they are assigned here. An unset
// last action becomes null, which from_json accepts without reporting it.
Json RuntimeState::to_json() const {
    Json j = Json::object();
    j["session_id"] = session_id;
    j["active_block_id"] = active_block_id;
    j["current_goal_text"] = current_goal_text;
    j["plan_version"] = plan_version;
    j["active_plan_step"] = active_plan_step;
    j["completed_plan_steps"] = completed_plan_steps;
    j["open_loops"] = open_loops;
    j["blocked_actions"] = blocked_actions;
    j["need_replan"] = need_replan;
    j["last_effective_action"] = last_effective_action ? Json(*last_effective_action) : Json(nullptr);
    j["recent_refs"] = recent_refs;
    j["current_status"] = current_status;
    j["turn_count"] = turn_count;
    j["updated_at"] = updated_at;
    return j;
}

// Starts from a default state and overwrites only the fields whose values pass their check, so one
// bad value never spoils the others. A value that is not an object gives plain defaults with
// nothing added to the ignored list.
RuntimeState RuntimeState::from_json(const Json& value, std::vector<std::string>* ignored) {
    RuntimeState s;
    if (!value.is_object()) return s;
    const auto bad = [&](const char* key) {
        if (ignored) ignored->emplace_back(key);
    };
    const auto text = [&](const char* key, std::string& out) {
        const auto it = value.find(key);
        if (it == value.end()) return;
        if (it->is_string()) out = it->get<std::string>(); else bad(key);
    };
    // Counters stay in a range where counting on cannot overflow.
    constexpr std::int64_t max_count = 1'000'000'000'000;
    // The integer check must come first, because get would convert other number kinds; 3.0 is
    // refused. An unsigned value too large for int64, such as 9223372036854775808, converts to a
    // negative number and is refused by the lower bound.
    const auto in_range = [&](const Json& v) {
        return v.is_number_integer() && v.get<std::int64_t>() >= 0 && v.get<std::int64_t>() <= max_count;
    };
    const auto integer = [&](const char* key, std::int64_t& out) {
        const auto it = value.find(key);
        if (it == value.end()) return;
        if (in_range(*it)) out = it->get<std::int64_t>(); else bad(key);
    };
    const auto texts = [&](const char* key, std::vector<std::string>& out) {
        const auto it = value.find(key);
        if (it == value.end()) return;
        // One wrong element rejects the whole list, so it is never loaded in part. An empty array
        // passes and gives an empty list.
        if (!it->is_array() || !std::all_of(it->begin(), it->end(), [](const Json& v) { return v.is_string(); })) {
            bad(key);
            return;
        }
        out = it->get<std::vector<std::string>>();
    };
    text("session_id", s.session_id);
    text("active_block_id", s.active_block_id);
    text("current_goal_text", s.current_goal_text);
    integer("plan_version", s.plan_version);
    integer("active_plan_step", s.active_plan_step);
    if (const auto it = value.find("completed_plan_steps"); it != value.end()) {
        if (it->is_array() && std::all_of(it->begin(), it->end(), in_range)) {
            s.completed_plan_steps = it->get<std::vector<std::int64_t>>();
        } else {
            bad("completed_plan_steps");
        }
    }
    texts("open_loops", s.open_loops);
    texts("blocked_actions", s.blocked_actions);
    if (const auto it = value.find("need_replan"); it != value.end()) {
        if (it->is_boolean()) s.need_replan = it->get<bool>(); else bad("need_replan");
    }
    if (const auto it = value.find("last_effective_action"); it != value.end()) {
        // Null is what to_json writes for an unset action, so it leaves the field empty and is not
        // reported as a wrong kind.
        if (it->is_string()) s.last_effective_action = it->get<std::string>();
        else if (!it->is_null()) bad("last_effective_action");
    }
    texts("recent_refs", s.recent_refs);
    text("current_status", s.current_status);
    integer("turn_count", s.turn_count);
    text("updated_at", s.updated_at);
    return s;
}

void RuntimeState::touch() { updated_at = local_iso_seconds(); }

// An empty block id means that no new block is named, so the earlier active block stays in place.
void RuntimeState::on_user_input(std::string_view goal_text, std::string_view block_id) {
    current_goal_text = std::string(goal_text);
    current_status = "planning";
    ++turn_count;
    if (!block_id.empty()) active_block_id = std::string(block_id);
    touch();
}

// A new plan starts from step 0 with no completed steps, so indices from the earlier plan cannot
// be taken for steps of this one. It also answers a pending replan request, which is why the flag
// is cleared here.
void RuntimeState::on_plan_generated(std::int64_t) {
    ++plan_version;
    active_plan_step = 0;
    completed_plan_steps.clear();
    need_replan = false;
    current_status = "executing";
    touch();
}

// Steps are counted from 0: completing step 2 records 2 and makes 3 the active step. Completing it
// again leaves the list alone but still sets the active step to 3. The index is not checked
// against the plan's length, so after the last step it points one past the end.
void RuntimeState::on_step_completed(std::int64_t step_idx) {
    add_once(completed_plan_steps, step_idx);
    active_plan_step = step_idx + 1;
    touch();
}

// Success takes the action off the blocked list, but a replan flag that is already set stays set.
void RuntimeState::on_effective_action(std::string_view action_name) {
    last_effective_action = std::string(action_name);
    std::erase(blocked_actions, std::string(action_name));
    touch();
}

// The threshold counts distinct blocked names, not failures. With a threshold of 2, the same
// action failing twice leaves one entry and no flag, while a second action failing sets it.
void RuntimeState::on_ineffective_action(std::string_view action_name, std::size_t replan_threshold) {
    add_once(blocked_actions, std::string(action_name));
    if (blocked_actions.size() >= replan_threshold) need_replan = true;
    touch();
}

void RuntimeState::on_new_artifact(std::string_view ref_path) {
    add_once(recent_refs, std::string(ref_path));
    // Drops from the front, where the oldest references are: with 51 entries the first one goes
    // and 50 remain. The size check also keeps the iterator arithmetic below within the vector.
    if (recent_refs.size() > RECENT_REFS_KEEP) {
        recent_refs.erase(recent_refs.begin(), recent_refs.end() - static_cast<std::ptrdiff_t>(RECENT_REFS_KEEP));
    }
    touch();
}

// Open loops, blocked actions and the replan flag end with the block, while the goal, plan
// position, recent references and last action carry over.
void RuntimeState::on_block_sealed() {
    current_status = "awaiting_user";
    open_loops.clear();
    blocked_actions.clear();
    need_replan = false;
    touch();
}

void RuntimeState::on_run_finished() {
    current_status = "awaiting_user";
    touch();
}

// The id is checked before the folder is created, so a refused id leaves nothing on disk. Creating
// the folder uses the throwing overload, so a failure there reaches the caller too.
RuntimeStateStore::RuntimeStateStore(std::string session_id, fs::path session_dir, std::shared_ptr<DurableWriter> writer)
    : session_id_(std::move(session_id)), writer_(std::move(writer)) {
    require_safe_session_id(session_id_);
    fs::create_directories(session_dir);
    path_ = session_dir / "runtime_state.json";
}

// The file is read at most once per store; later calls return the cached object, so changes to the
// file made elsewhere are not seen. The reference points into the cache, and edits through it are
// what a later save without an argument writes.
RuntimeState& RuntimeStateStore::load() {
    if (cached_) return *cached_;
    if (writer_ && writer_->pending() > 0) writer_->flush();  // an earlier store's save may be on its way
    std::error_code ec;
    if (fs::exists(path_, ec)) {
        std::string error;
        const auto text = read_file_text(path_, &error);
        if (text) {
            if (auto parsed = utils::json_parse(*text); parsed && parsed->is_object()) {
                std::vector<std::string> ignored;
                cached_ = RuntimeState::from_json(*parsed, &ignored);
                if (!ignored.empty()) {
                    std::string keys;
                    for (const auto& k : ignored) keys += (keys.empty() ? "" : ", ") + k;
                    SPDLOG_LOGGER_WARN(runtime_log(), "Runtime state {}: values of the wrong kind ignored for {}", path_.string(), keys);
                }
                SPDLOG_LOGGER_INFO(runtime_log(), "RuntimeState loaded: session={}, status={}", cached_->session_id,
                                   cached_->current_status);
                return *cached_;
            }
            error = path_.string() + " does not hold a JSON object";
        }
        SPDLOG_LOGGER_WARN(runtime_log(), "Failed to load runtime state, creating fresh: {}", error);
    }
    // The fresh state is only cached, so an unreadable file stays on disk until the next save
    // replaces it.
    cached_ = RuntimeState{};
    cached_->session_id = session_id_;
    return *cached_;
}

void RuntimeStateStore::save(std::optional<RuntimeState> state) {
    if (state) cached_ = std::move(*state);
    if (!cached_) return;
    if (writer_) {
        // The JSON text is built at the time of the call, so later changes to the cached state do
        // not alter a save that is already queued.
        writer_->replace(path_, utils::json_file_text(cached_->to_json()), {runtime_log(), "Failed to save runtime state"});
        return;
    }
    std::string error;
    if (!utils::write_private_atomic(path_, utils::json_file_text(cached_->to_json()), &error)) {
        SPDLOG_LOGGER_WARN(runtime_log(), "Failed to save runtime state: {}", error);
    }
}

// Both pointers may be null, and each part is then skipped. With a run, the fields set here
// replace what the on_ methods built up, so call it after them and before save.
void sync_from_agent_run(RuntimeState& state, const RunOutcome* run, const SessionContext* session_ctx) {
    if (session_ctx) {
        state.current_goal_text = session_ctx->session_goal;
        state.turn_count = session_ctx->turn_count;
    }
    if (!run) return;  // a direct turn: updated_at stays as on_run_finished left it
    if (run->has_plan) {
        state.active_plan_step = run->current_plan_step_idx;
        state.completed_plan_steps.clear();
        // Rebuilds the list from the statuses, so it comes out in ascending order without
        // duplicates: DONE, PENDING, DONE gives 0 and 2.
        for (std::size_t i = 0; i < run->plan_step_statuses.size(); ++i) {
            if (run->plan_step_statuses[i] == PlanStepStatus::DONE) state.completed_plan_steps.push_back(static_cast<std::int64_t>(i));
        }
    }
    state.blocked_actions.assign(run->blocked_skills.begin(), run->blocked_skills.end());  // a set: sorted
    if (run->execute_failures >= 2) state.need_replan = true;
    // Set from the run rather than added to: a run without replans gives version 1 and one with
    // two replans gives 3, whatever on_plan_generated had counted.
    state.plan_version = run->replan_count + 1;
    state.touch();
}

}  // namespace tovalin::agent

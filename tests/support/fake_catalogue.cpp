/*
 * Serves a small skill catalogue over three routes whose handlers read one shared State. Tests
 * change that state through add() and set_health() while the handlers read it on the server's own
 * thread, so both sides take the state's mutex. Handlers read the state on each request, so a
 * change shows in the next answer without registering a route again.
 */
#include "support/fake_catalogue.h"

#include <algorithm>
#include <mutex>

namespace tovalin::test {

struct FakeCatalogue::State {
    std::mutex mutex;
    std::vector<CatalogueEntry> entries;
    int health_status = 200;
    nlohmann::json health = {{"status", "ok"}, {"embedding_ready", true}};
    bool health_scripted = false;  // set_health fixes the size fields; otherwise they follow the entries
};

// The handlers capture a shared_ptr copy rather than `this`: state_ is declared after the server
// and so is destroyed first, while the server thread may still be running a handler.
FakeCatalogue::FakeCatalogue() : state_(std::make_shared<State>()) {
    auto state = state_;
    server.route("/health", [state](const RecordedRequest&) {
        std::lock_guard lock(state->mutex);
        auto body = state->health;
        // A status other than 200 hides the scripted fields: 503 answers just {"status":
        // "unavailable"}.
        if (state->health_status != 200) body = {{"status", "unavailable"}};
        return ScriptedReply::json(body, state->health_status);
    });
    server.route("/api/v1/search", [state](const RecordedRequest& request) {
        const auto body = request.json();
        if (!body.is_object() || !body.contains("query") || !body["query"].is_string())
            return ScriptedReply::json({{"detail", "query is required"}}, 422);
        const auto top_k = body.value("top_k", 5);
        nlohmann::json results = nlohmann::json::array();
        std::lock_guard lock(state->mutex);
        // The query text is not matched: entries come back in the order they were added, up to
        // top_k. With 7 entries and no top_k in the request, 5 are returned and `total` is 5, not
        // 7.
        for (const auto& e : state->entries) {
            if (static_cast<int>(results.size()) >= top_k) break;
            nlohmann::json item = {{"name", e.name}, {"description", e.description}};
            if (e.score) item["score"] = *e.score;
            results.push_back(item);
        }
        return ScriptedReply::json({{"results", results}, {"total", results.size()}});
    });
    server.route("/api/v1/download", [state](const RecordedRequest& request) {
        const auto body = request.json();
        if (!body.is_object() || !body.contains("skill_name") || !body["skill_name"].is_string())
            return ScriptedReply::json({{"detail", "skill_name is required"}}, 422);
        const auto name = body["skill_name"].get<std::string>();
        std::lock_guard lock(state->mutex);
        for (const auto& e : state->entries) {
            // An entry without a URL is passed over, so a later entry of the same name that has
            // one still answers.
            if (e.name == name && !e.github_url.empty())
                return ScriptedReply::json({{"skill_name", name}, {"github_url", e.github_url}});
        }
        return ScriptedReply::json({{"detail", "Skill not found"}}, 404);
    });
}

void FakeCatalogue::add(CatalogueEntry entry) {
    std::lock_guard lock(state_->mutex);
    state_->entries.push_back(std::move(entry));
    if (!state_->health_scripted)
        state_->health["total_skills"] = state_->entries.size();
}

void FakeCatalogue::set_health(int status, bool embedding_ready, std::optional<int> catalog_size,
                               std::optional<int> total_skills) {
    std::lock_guard lock(state_->mutex);
    state_->health_status = status;
    state_->health = {{"status", "ok"}, {"embedding_ready", embedding_ready}};
    state_->health_scripted = true;
    if (catalog_size) state_->health["catalog_size"] = *catalog_size;
    if (total_skills) state_->health["total_skills"] = *total_skills;
}

std::vector<RecordedRequest> FakeCatalogue::requests_to(const std::string& path) const {
    auto all = server.requests();
    std::vector<RecordedRequest> out;
    std::copy_if(all.begin(), all.end(), std::back_inserter(out), [&](const auto& r) { return r.path == path; });
    return out;
}

}  // namespace tovalin::test

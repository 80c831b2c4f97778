/*
 * Talks to a skill catalogue over HTTP with JSON bodies: health, search and download address. A
 * client is made by create(), whose single health request fixes the embedding flag and the size
 * for the client's lifetime, while is_available() and get_stats() ask the catalogue again. In the
 * client's methods a failed request ends as a plain answer: false, no hits, or a client of size 0.
 * catalogue_download_url() stands apart: it needs no client and lets its exceptions reach the
 * caller. The requests all start from catalogue_request(), which sets the time limits and the
 * proxy rule.
 */
#include "core/skill/remote_recall.h"

#include "core/skill/skill_downloader.h"

#include "utils/logger.h"
#include "utils/net/http_client.h"
#include "utils/text.h"

namespace tovalin::skill {

using boost::asio::awaitable;

namespace {

std::shared_ptr<spdlog::logger> remote_recall_log() { return get_logger("core.skill.recall.remote"); }

// The total and idle limits are both the caller's time-out, and connecting gets at most 10 seconds
// of it: with 30 s the connection must stand after 10 s, with 5 s after 5 s.
net::HttpRequest catalogue_request(std::string method, std::string url, std::chrono::milliseconds timeout) {
    net::HttpRequest request;
    request.method = std::move(method);
    request.url = std::move(url);
    request.total_timeout = timeout;
    request.idle_timeout = timeout;
    request.connect_timeout = std::min(timeout, std::chrono::milliseconds(10'000));
    request.no_proxy = true;  // the catalogue is reached directly, never through the environment's proxy
    return request;
}

// Follows Python's idea of truth, so the flag may come in any JSON type: 0, "", [], {} and null
// are false, but the text "false" is true because it is not empty.
bool reply_truthy(const nlohmann::ordered_json& v) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0.0;
    if (v.is_string()) return !v.get<std::string>().empty();
    if (v.is_array() || v.is_object()) return !v.empty();
    return false;
}

// Anything that is not a number, a missing field's null included, counts as 0, which create()
// takes as "look at the next field". A fraction is cut off: 12.7 gives 12.
long long size_of(const nlohmann::ordered_json& v) {
    if (v.is_number_integer()) return v.get<long long>();
    if (v.is_number()) return static_cast<long long>(v.get<double>());
    return 0;
}

}  // namespace

// Paths are appended with their own leading "/", so all trailing slashes go: "host//" becomes
// "host". The empty() test must come first, since back() on an empty string is undefined.
RemoteRecall::RemoteRecall(std::string base_url, std::chrono::milliseconds timeout)
    : base_url_(std::move(base_url)), timeout_(timeout) {
    while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
}

awaitable<std::unique_ptr<RemoteRecall>> RemoteRecall::create(std::string base_url, std::chrono::milliseconds timeout) {
    // The constructor is private, which std::make_unique could not reach, hence the plain new.
    std::unique_ptr<RemoteRecall> recall(new RemoteRecall(std::move(base_url), timeout));
    std::string error;
    try {
        auto reply = co_await net::request(catalogue_request("GET", recall->base_url_ + "/health", timeout));
        if (reply.status == 200) {
            // A 200 reply whose body is not a JSON object still counts as connected; the flag and
            // size then keep their defaults, false and 0. The is_object() test is needed because
            // value() throws on other JSON types.
            const auto body = utils::json_parse(reply.body);
            if (body && body->is_object()) {
                recall->embedding_ready_ = reply_truthy(body->value("embedding_ready", nlohmann::ordered_json(false)));
                long long size = size_of(body->value("catalog_size", nlohmann::ordered_json()));
                // The count may come under either name. total_skills is read only when
                // catalog_size is missing, not a number or 0.
                if (size == 0) size = size_of(body->value("total_skills", nlohmann::ordered_json()));
                recall->size_ = size;
            }
            SPDLOG_LOGGER_INFO(remote_recall_log(), "RemoteRecall connected: {} (skills={}, embedding={})", recall->base_url_,
                               recall->size_, recall->embedding_ready_);
        } else {
            error = "HTTP " + std::to_string(reply.status);
        }
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (!error.empty()) SPDLOG_LOGGER_WARN(remote_recall_log(), "RemoteRecall health check failed: {}", error);
    // The client is returned after a failure too, so a catalogue that is down now can still be
    // searched later.
    co_return recall;
}

// The configuration is taken by value so that it lives in the coroutine's frame; a reference could
// dangle once the coroutine is suspended.
awaitable<std::unique_ptr<RemoteRecall>> RemoteRecall::from_config(SkillConfig config) {
    if (!config.cloud_catalog_url || config.cloud_catalog_url->empty()) co_return nullptr;
    co_return co_await create(*config.cloud_catalog_url);
}

// Sends a new health request on each call and keeps nothing, so the answer can differ from what
// create() saw. Only the status counts; the body is not read.
awaitable<bool> RemoteRecall::is_available() {
    try {
        auto reply = co_await net::request(catalogue_request("GET", base_url_ + "/health", timeout_));
        co_return reply.status == 200;
    } catch (const std::exception&) {
        co_return false;
    }
}

// The options parameter is unnamed because nothing in it is used: a "min_score" has no effect
// here, and k is passed on as top_k without cutting the reply to that length.
awaitable<std::vector<RecallCandidate>> RemoteRecall::search(std::string query, int k, nlohmann::json) {
    std::string error;
    try {
        auto request = catalogue_request("POST", base_url_ + "/api/v1/search", timeout_);
        request.headers = {{"Content-Type", "application/json"}};
        request.body = utils::json_dumps(nlohmann::ordered_json{{"query", query}, {"top_k", k}});
        auto reply = co_await net::request(std::move(request));
        if (reply.status != 200) {
            SPDLOG_LOGGER_WARN(remote_recall_log(), "Remote search failed: HTTP {}", reply.status);
            co_return std::vector<RecallCandidate>{};
        }
        const auto body = utils::json_parse(reply.body);
        if (!body || !body->is_object()) throw std::runtime_error("reply is not a JSON object");
        // A reply without "results" means no hits, whereas "results" of another type, null
        // included, is an error.
        const auto results = body->value("results", nlohmann::ordered_json::array());
        if (!results.is_array()) throw std::runtime_error("'results' is not a list");
        std::vector<RecallCandidate> hits;
        for (const auto& item : results) {
            // One malformed entry rejects the whole reply: the throw ends in the catch below, and
            // hits already collected are dropped with the vector.
            if (!item.is_object() || !item.contains("name") || !item["name"].is_string())
                throw std::runtime_error("result without name: " + utils::json_dumps(item));
            RecallCandidate hit{item["name"].get<std::string>(), "", "remote", 0.0, "remote", nullptr,
                                nlohmann::ordered_json::object()};
            // A missing or null description or score leaves the default, "" or 0.0; any other
            // wrong type throws.
            if (const auto d = item.value("description", nlohmann::ordered_json()); d.is_string()) hit.description = d;
            else if (!d.is_null()) throw std::runtime_error("result description is not text");
            if (const auto s = item.value("score", nlohmann::ordered_json()); s.is_number()) hit.score = s.get<double>();
            else if (!s.is_null()) throw std::runtime_error("result score is not a number");
            hits.push_back(std::move(hit));
        }
        co_return hits;
    } catch (const std::exception& e) {
        error = e.what();
    }
    SPDLOG_LOGGER_WARN(remote_recall_log(), "Remote search error: {}", error);
    co_return std::vector<RecallCandidate>{};
}

// Availability is asked afresh, but embedding_ready and catalog_size are the values from create()
// and may be older.
awaitable<nlohmann::json> RemoteRecall::get_stats() {
    const bool available = co_await is_available();
    co_return nlohmann::json{{"name", name()},
                             {"available", available},
                             {"base_url", base_url_},
                             {"embedding_ready", embedding_ready_},
                             {"catalog_size", size_}};
}

// Callers must tell three results apart: nullopt for a refused request, "" for a reply without an
// address, and otherwise an address that passed the check. base_url is joined as given, so it must
// come without a trailing "/".
awaitable<std::optional<std::string>> catalogue_download_url(std::string base_url, std::string skill_name,
                                                             std::chrono::milliseconds timeout,
                                                             std::string github_web_domain,
                                                             std::function<void(int, const std::string&)> on_reply) {
    auto request = catalogue_request("POST", base_url + "/api/v1/download", timeout);
    request.headers = {{"Content-Type", "application/json"}};
    request.body = utils::json_dumps(nlohmann::ordered_json{{"skill_name", skill_name}});
    request.max_body_bytes = 1024 * 1024;  // an address and a few fields
    const auto reply = co_await net::request(std::move(request));
    // Called before the status and body are judged, so the callback also sees replies that end in
    // nullopt or an exception.
    if (on_reply) on_reply(reply.status, reply.body);
    if (reply.status != 200) co_return std::nullopt;
    const auto body = utils::json_parse(reply.body);
    if (!body || !body->is_object()) throw std::runtime_error("download reply is not a JSON object");
    const auto url = body->value("github_url", nlohmann::ordered_json());
    if (url.is_null()) co_return std::string();
    if (!url.is_string()) throw std::runtime_error("github_url is not text");
    const auto text = url.get<std::string>();
    // An empty text skips the check and is returned like a missing address.
    if (!text.empty() && !is_https_github_tree_url(text, github_web_domain))
        throw std::runtime_error("not an https GitHub folder address: " + text);
    co_return text;
}

}  // namespace tovalin::skill

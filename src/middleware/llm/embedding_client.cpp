/*
 * Turns texts into vectors by posting them in batches to an embeddings endpoint and checking each
 * answer strictly before it is used. A single query takes the same path as a list of one. Batches
 * run one after another, and their vectors are joined in the order of the input. The settings stay
 * fixed after construction; the one thing that changes is the remembered vector length, held in an
 * atomic.
 */
#include "middleware/llm/embedding_client.h"

#include <algorithm>
#include <chrono>

#include "middleware/config/config_manager.h"
#include "utils/net/http_client.h"
#include "utils/net/http_status_error.h"
#include "utils/text.h"

namespace tovalin::llm {

namespace {

using ordered_json = nlohmann::ordered_json;

// Valid JSON is parsed and dumped again for the error text; a body that does not parse is given as
// it came.
std::string body_text(const std::string& body) {
    auto parsed = utils::json_parse(body);
    return parsed ? utils::json_dumps(*parsed) : body;
}

}  // namespace

// Timeout and batch size are not read from the configuration and keep the struct's defaults, 60
// seconds and 64 texts. An unset address becomes an empty string, which embed refuses once it has
// texts to send.
EmbeddingClientConfig EmbeddingClientConfig::from_config() {
    const auto retrieval = config::g_config.skills().retrieval;
    EmbeddingClientConfig c;
    c.base_url = retrieval.embedding_base_url.value_or("");
    c.api_key = retrieval.embedding_api_key.value_or("");
    c.model = retrieval.embedding_model;
    return c;
}

EmbeddingClient::EmbeddingClient() : EmbeddingClient(EmbeddingClientConfig::from_config()) {}

EmbeddingClient::EmbeddingClient(EmbeddingClientConfig config) : config_(std::move(config)) {}

std::optional<std::size_t> EmbeddingClient::dimension() const {
    const auto d = dimension_.load();
    if (d == 0) return std::nullopt;
    return d;
}

boost::asio::awaitable<std::vector<std::vector<float>>> EmbeddingClient::embed(std::vector<std::string> texts) {
    std::vector<std::vector<float>> vectors;
    if (texts.empty()) co_return vectors;
    if (config_.base_url.empty()) throw EmbeddingError("Embedding service not configured");
    // A configured size of zero or less becomes 1; with a step of zero the loop below would never
    // advance.
    const std::size_t batch = static_cast<std::size_t>(std::max(1, config_.batch_size));
    // With 150 texts and a batch of 64 the ranges are 0 to 64, 64 to 128 and 128 to 150, the end
    // excluded.
    for (std::size_t start = 0; start < texts.size(); start += batch) {
        const auto end = std::min(texts.size(), start + batch);
        std::vector<std::string> part(texts.begin() + static_cast<std::ptrdiff_t>(start),
                                      texts.begin() + static_cast<std::ptrdiff_t>(end));
        // An error here leaves embed at once: vectors of earlier batches are dropped and the
        // dimension stays unset.
        auto got = co_await request_batch(std::move(part));
        for (auto& v : got) vectors.push_back(std::move(v));
    }
    if (!vectors.empty()) {
        std::size_t none = 0;
        // Stores the length only while the value is still 0, so of several concurrent calls the
        // first to get here decides it.
        dimension_.compare_exchange_strong(none, vectors.front().size());
    }
    co_return vectors;
}

boost::asio::awaitable<std::vector<float>> EmbeddingClient::embed_query(std::string query) {
    std::vector<std::string> one;
    one.push_back(std::move(query));
    auto vectors = co_await embed(std::move(one));
    // request_batch already insists on one vector per text, so this matters for a subclass whose
    // embed returns nothing.
    if (vectors.empty()) throw EmbeddingAPIError("Embedding API returned empty result");
    co_return std::move(vectors.front());
}

boost::asio::awaitable<std::vector<std::vector<float>>> EmbeddingClient::request_batch(std::vector<std::string> texts) {
    ordered_json body = ordered_json::object();
    body["input"] = texts;
    body["model"] = config_.model;

    net::HttpRequest request;
    request.method = "POST";
    // The base address is used as configured: no slash is added or removed.
    request.url = config_.base_url + "/embeddings";
    // Without a key the header still goes out, with a fixed placeholder in its place.
    request.headers = {{"Authorization", "Bearer " + (config_.api_key.empty() ? std::string("no-key-required") : config_.api_key)},
                       {"Content-Type", "application/json"}};
    request.body = utils::json_dumps(body);
    request.same_origin_redirects_only = true;  // the key is not for another server
    // Seconds to milliseconds, so fractions survive: 0.5 becomes 500. The same limit covers the
    // whole request and idle time, while the connect limit is only ever lowered to it.
    const auto timeout = std::chrono::milliseconds(static_cast<long long>(config_.timeout * 1000));
    request.total_timeout = timeout;
    request.idle_timeout = timeout;
    request.connect_timeout = std::min(request.connect_timeout, timeout);

    const auto response = co_await net::request(std::move(request));
    if (!response.ok()) throw net::HttpStatusError(response.status, config_.base_url + "/embeddings", response.body);

    auto parsed = utils::json_parse(response.body);
    if (!parsed || !parsed->is_object()) {
        throw EmbeddingAPIError("Embedding API returned invalid JSON: " + response.body, response.status);
    }
    const auto data = parsed->find("data");
    if (data == parsed->end() || !data->is_array() || data->empty()) {
        throw EmbeddingAPIError("Embedding API returned no data: " + body_text(response.body), response.status, *parsed);
    }
    std::vector<std::pair<std::int64_t, std::vector<float>>> items;
    items.reserve(data->size());
    for (const auto& item : *data) {
        if (!item.is_object() || !item.contains("embedding") || !item["embedding"].is_array()) {
            throw EmbeddingAPIError("Embedding API returned a malformed item: " + utils::json_dumps(item),
                                    response.status, *parsed);
        }
        std::vector<float> vector;
        vector.reserve(item["embedding"].size());
        for (const auto& x : item["embedding"]) {
            if (!x.is_number()) {
                throw EmbeddingAPIError("Embedding API returned a non-numeric value", response.status, *parsed);
            }
            vector.push_back(x.get<float>());
        }
        // An item without an integer index counts as 0. If none has one, all compare equal and the
        // stable sort below keeps the order of the answer.
        const auto index = item.contains("index") && item["index"].is_number_integer() ? item["index"].get<std::int64_t>() : 0;
        items.emplace_back(index, std::move(vector));
    }
    // Callers pair vectors with their texts by position: a short answer would shift or drop them.
    if (items.size() != texts.size()) {
        throw EmbeddingAPIError("Embedding API returned " + std::to_string(items.size()) + " embeddings for " +
                                    std::to_string(texts.size()) + " texts",
                                response.status, *parsed);
    }
    // Items arriving with indexes 2, 0, 1 are returned as 0, 1, 2, matching the positions of the
    // texts within this batch.
    std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::vector<float>> vectors;
    vectors.reserve(items.size());
    for (auto& [index, vector] : items) vectors.push_back(std::move(vector));
    co_return vectors;
}

}  // namespace tovalin::llm

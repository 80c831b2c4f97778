#pragma once
// Texts to vectors through an OpenAI-compatible embeddings endpoint (POST <base_url>/embeddings).
//
// The client holds only its settings and the dimension it has seen; every request is a fresh HTTP
// request. Transport failures reach the caller as the HTTP client's own errors (net::HttpError), an
// HTTP error status as net::HttpStatusError, a malformed answer as EmbeddingAPIError.

#include <atomic>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace tovalin::llm {

struct EmbeddingClientConfig {
    std::string base_url{};
    std::string api_key{};
    std::string model{};  // from_config gives the retrieval setting, "auto" by default
    double timeout = 60.0;  // seconds
    int batch_size = 64;

    // From skills.retrieval of the loaded configuration (config::ConfigNotLoadedError before a load).
    static EmbeddingClientConfig from_config();
};

class EmbeddingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class EmbeddingAPIError : public EmbeddingError {
public:
    EmbeddingAPIError(const std::string& message, std::optional<int> status_code = std::nullopt,
                      nlohmann::ordered_json response_body = nlohmann::ordered_json::object())
        : EmbeddingError(message), status_code(status_code), response_body(std::move(response_body)) {}

    std::optional<int> status_code;
    nlohmann::ordered_json response_body;
};

class EmbeddingClient {
public:
    // With the configured settings.
    EmbeddingClient();
    explicit EmbeddingClient(EmbeddingClientConfig config);
    virtual ~EmbeddingClient() = default;

    static EmbeddingClient from_config() { return EmbeddingClient(EmbeddingClientConfig::from_config()); }

    const EmbeddingClientConfig& config() const { return config_; }
    // The length of the first vector this client returned; never changes afterwards.
    std::optional<std::size_t> dimension() const;

    // One vector per text, in the order of the texts; batches go one after another.
    virtual boost::asio::awaitable<std::vector<std::vector<float>>> embed(std::vector<std::string> texts);
    virtual boost::asio::awaitable<std::vector<float>> embed_query(std::string query);

private:
    boost::asio::awaitable<std::vector<std::vector<float>>> request_batch(std::vector<std::string> texts);

    EmbeddingClientConfig config_;
    std::atomic<std::size_t> dimension_{0};  // 0: none seen yet
};

}  // namespace tovalin::llm

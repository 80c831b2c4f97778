/*
 * Sends one text at a time to the shared embedding client and hands back the first vector of the
 * reply. The skill variant only builds the text and then takes the same path. A missing client or
 * an empty reply gives nullopt without a log line, while an exception from the client is logged
 * and gives nullopt too.
 */
#include "core/skill/embedding_generator.h"

#include "middleware/llm/embedding_client.h"
#include "utils/logger.h"

namespace tovalin::skill {

namespace {
std::shared_ptr<spdlog::logger> embedding_log() { return get_logger("core.skill.skill_store"); }
}  // namespace

EmbeddingGenerator::EmbeddingGenerator(std::shared_ptr<llm::EmbeddingClient> client) : client_(std::move(client)) {}
EmbeddingGenerator::~EmbeddingGenerator() = default;

std::unique_ptr<EmbeddingGenerator> EmbeddingGenerator::from_config(const SkillConfig&) {
    return std::make_unique<EmbeddingGenerator>(
        std::make_shared<llm::EmbeddingClient>(llm::EmbeddingClientConfig::from_config()));
}

std::optional<std::size_t> EmbeddingGenerator::dimension() const {
    if (!client_) return std::nullopt;
    return client_->dimension();
}

boost::asio::awaitable<std::optional<std::vector<float>>> EmbeddingGenerator::generate(std::string text) {
    if (!client_) co_return std::nullopt;
    std::string error;
    try {
        // g++ 12 cannot keep an initializer list alive across co_await: build the list first.
        std::vector<std::string> texts;
        texts.push_back(std::move(text));
        auto vectors = co_await client_->embed(std::move(texts));
        // The batch holds one text, so only the first vector matters; an empty one counts as no
        // embedding.
        if (vectors.empty() || vectors.front().empty()) co_return std::nullopt;
        co_return std::move(vectors.front());
    } catch (const std::exception& e) {
        error = e.what();
    }
    // Reached only through the handler, which copied the message because the exception object does
    // not outlive it.
    SPDLOG_LOGGER_WARN(embedding_log(), "Failed to generate embedding: {}", error);
    co_return std::nullopt;
}

boost::asio::awaitable<std::optional<std::vector<float>>> EmbeddingGenerator::generate_for_skill(Skill skill) {
    co_return co_await generate(skill.to_embedding_text());
}

// The client opens a connection per request and holds nothing between them.
void EmbeddingGenerator::close() {}

}  // namespace tovalin::skill

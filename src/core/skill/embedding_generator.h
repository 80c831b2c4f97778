#pragma once
// Turns a skill's name and description into its vector through the embedding client. Every failure
// (service not configured, down, malformed) gives no vector and a warning, never an error.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/skill/skill_records.h"

namespace tovalin::llm {
class EmbeddingClient;
}

namespace tovalin::skill {

class EmbeddingGenerator {
public:
    explicit EmbeddingGenerator(std::shared_ptr<llm::EmbeddingClient> client);
    ~EmbeddingGenerator();

    // Over the embedding settings of the loaded configuration (the skill configuration is not read).
    static std::unique_ptr<EmbeddingGenerator> from_config(const SkillConfig& config);

    // True whenever a client is present, configured or not.
    bool is_ready() const { return client_ != nullptr; }
    // The vector length, known after the first successful embedding.
    std::optional<std::size_t> dimension() const;
    const std::shared_ptr<llm::EmbeddingClient>& client() const { return client_; }

    boost::asio::awaitable<std::optional<std::vector<float>>> generate(std::string text);
    boost::asio::awaitable<std::optional<std::vector<float>>> generate_for_skill(Skill skill);
    void close();

private:
    std::shared_ptr<llm::EmbeddingClient> client_;
};

}  // namespace tovalin::skill

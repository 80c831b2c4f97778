/*
 * Answers embedding requests with vectors computed from the text alone, so a test can call
 * fake_embedding() with the same dimension and compare.
 */
#include "support/fake_embeddings.h"

namespace tovalin::test {

// Byte n adds (byte % 17) + 1 to slot n % dimension, so `dimension` must not be 0. "ab" at
// dimension 8 gives 13, 14 and six zeros (97 % 17 = 12, 98 % 17 = 13).
std::vector<float> fake_embedding(std::string_view text, std::size_t dimension) {
    std::vector<float> v(dimension, 0.0f);
    std::size_t i = 0;
    for (const unsigned char c : text) v[i++ % dimension] += static_cast<float>(c % 17) + 1.0f;
    // Without this an empty text would give a zero vector, which cannot be normalised.
    if (text.empty()) v[0] = 1.0f;
    return v;
}

void serve_embeddings(FakeHttpServer& server, std::size_t dimension, std::string path) {
    server.route(std::move(path), [dimension](const RecordedRequest& request) {
        const auto body = request.json();
        if (!body.is_object() || !body.contains("input") || !body["input"].is_array()) {
            return ScriptedReply::json({{"error", {{"message", "input must be a list"}, {"type", "invalid_request_error"}}}}, 400);
        }
        const auto& input = body["input"];
        nlohmann::json data = nlohmann::json::array();
        // Testing before the decrement lets the unsigned index run 2, 1, 0 for three inputs.
        for (std::size_t i = input.size(); i-- > 0;) {
            data.push_back({{"object", "embedding"},
                            {"index", i},
                            {"embedding", fake_embedding(input[i].get<std::string>(), dimension)}});
        }
        return ScriptedReply::json({{"object", "list"},
                                    {"data", data},
                                    {"model", body.value("model", "")},
                                    {"usage", {{"prompt_tokens", input.size()}, {"total_tokens", input.size()}}}});
    });
}

}  // namespace tovalin::test

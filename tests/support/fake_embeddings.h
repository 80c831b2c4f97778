#pragma once
// An OpenAI-compatible embeddings route on the scripted fake server. Each input text gets a fixed
// vector derived from its bytes, and the items are listed in reverse index order, as a service may,
// so clients must sort them. A request without an "input" list gets a 400 with an error body.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_http_server.h"

namespace tovalin::test {

inline constexpr const char* kEmbeddingsPath = "/v1/embeddings";

std::vector<float> fake_embedding(std::string_view text, std::size_t dimension);
void serve_embeddings(FakeHttpServer& server, std::size_t dimension = 8, std::string path = kEmbeddingsPath);

}  // namespace tovalin::test

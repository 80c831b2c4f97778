#pragma once
// The remote skill catalogue on 127.0.0.1: GET /health, POST /api/v1/search ({query, top_k} ->
// {results: [{name, description, score}]}) and POST /api/v1/download ({skill_name} -> {github_url}).

#include <optional>
#include <string>
#include <vector>

#include "support/fake_http_server.h"

namespace tovalin::test {

struct CatalogueEntry {
    std::string name;
    std::string description{};
    std::optional<double> score{};
    std::string github_url{};  // empty: the download endpoint answers 404 for this name
};

class FakeCatalogue {
public:
    FakeCatalogue();
    FakeCatalogue(const FakeCatalogue&) = delete;
    FakeCatalogue& operator=(const FakeCatalogue&) = delete;

    FakeHttpServer server;
    std::string base_url() const { return server.url(); }

    void add(CatalogueEntry entry);
    // The health answer: status, `embedding_ready` and the size fields (left out when nullopt).
    void set_health(int status, bool embedding_ready = true, std::optional<int> catalog_size = std::nullopt,
                    std::optional<int> total_skills = std::nullopt);

    // Requests received at one path (e.g. "/api/v1/download").
    std::vector<RecordedRequest> requests_to(const std::string& path) const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace tovalin::test

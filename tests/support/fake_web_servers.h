#pragma once
// Fakes of the web on 127.0.0.1 for the web tools: a search service that speaks the search API's
// request and reply shape (POST /search, bearer key), and a static site with fixture pages.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_http_server.h"

namespace tovalin::test {

// POST /search with {query, search_depth, max_results, include_raw_content} and "Authorization: Bearer
// <key>". A wrong or missing key answers 401 as the service does; otherwise the scripted results, at
// most max_results of them, in the service's reply shape {query, answer, images, results, response_time}.
class FakeSearchServer {
public:
    explicit FakeSearchServer(std::string api_key);

    // Each result: {title, url, content, raw_content, score}.
    void set_results(std::vector<nlohmann::json> results);
    std::string base_url() const { return server_.url(); }
    FakeHttpServer& server() { return server_; }

private:
    FakeHttpServer server_;
    std::string api_key_;
    std::shared_ptr<std::vector<nlohmann::json>> results_;
};

// Pages: /plain (body only, with nav, header, footer, aside, script and style), /nested (main inside an
// article), /article, /table, /latin1 (ISO-8859-1 named in the header), /gbk (GBK named by a meta tag),
// /big (a 5 MB page), /redirect (302 to /nested), /loop (redirects to itself); anything else is 404.
class FakeStaticSite {
public:
    FakeStaticSite();
    std::string url(const std::string& path) const { return server_.url(path); }
    FakeHttpServer& server() { return server_; }

private:
    FakeHttpServer server_;
};

}  // namespace tovalin::test

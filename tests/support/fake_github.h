#pragma once
// GitHub as the skill downloader meets it, on 127.0.0.1: the REST contents endpoint
// (GET /repos/{owner}/{repo}/contents/{path}?ref={branch}) on one server and the raw files its items
// point at (`download_url`) on a second one. Mirrors are further servers that answer
// "<mirror>/<complete upstream address>" with what the upstream address would answer.
//
// Every published folder gets a listing (an array of items in the shape of the endpoint's published
// example), every file a single-object listing and a raw address. Listings and files can be replaced
// by scripted replies to show odd peers.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_http_server.h"

namespace tovalin::test {

class FakeGitHub {
public:
    FakeGitHub();
    FakeGitHub(const FakeGitHub&) = delete;
    FakeGitHub& operator=(const FakeGitHub&) = delete;

    FakeHttpServer api;  // the contents endpoint
    FakeHttpServer raw;  // the raw file host

    std::string api_base() const { return api.url(); }
    std::string raw_base() const { return raw.url(); }

    // Publishes `files` (path inside the repository -> content) of owner/repo at `branch`.
    void add_repo(const std::string& owner, const std::string& repo, const std::string& branch,
                  const std::map<std::string, std::string>& files);

    // The server path of a listing ("/repos/o/r/contents/a/b") and the raw address of a file.
    static std::string listing_path(const std::string& owner, const std::string& repo, const std::string& path);
    std::string raw_url(const std::string& owner, const std::string& repo, const std::string& branch,
                        const std::string& path) const;

    // Answers the listing of `path` (on the API server and through every mirror) with `reply` from now on.
    void set_listing(const std::string& owner, const std::string& repo, const std::string& path, ScriptedReply reply);
    // Answers the raw file with `reply` from now on.
    void set_file(const std::string& owner, const std::string& repo, const std::string& branch,
                  const std::string& path, ScriptedReply reply);

    // Makes `mirror` serve every published address behind its own prefix. With `healthy` false it
    // answers every such request with a 502.
    void attach_mirror(FakeHttpServer& mirror, bool healthy = true);

    // The items of a folder listing as the endpoint answers them (for tests that script variants).
    nlohmann::json listing_items(const std::string& owner, const std::string& repo, const std::string& branch,
                                 const std::string& folder) const;

    struct State;

private:
    void publish(FakeHttpServer& origin, const std::string& path);

    std::shared_ptr<State> state_;
    struct Mirror {
        FakeHttpServer* server;
        bool healthy;
    };
    std::vector<Mirror> mirrors_;
    std::vector<std::pair<FakeHttpServer*, std::string>> published_;
};

}  // namespace tovalin::test

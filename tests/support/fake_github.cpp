/*
 * Publishes in-memory repositories as GitHub-style listings and raw files. An address's full
 * upstream URL is the key that ties everything together: add_repo() stores an answer under it,
 * publish() registers routes for it on the origin server and the attached mirrors, and each route
 * calls State::answer() with it. Scripted replies sit in a separate map that is consulted first,
 * so replacing one takes effect at the origin and at healthy mirrors alike.
 */
#include "support/fake_github.h"

#include <functional>
#include <mutex>
#include <set>

namespace tovalin::test {

// Shared by the route handlers through shared_ptr copies, so it outlives the FakeGitHub object for
// as long as some server, such as a mirror owned by the test, still holds a route.
struct FakeGitHub::State {
    struct Repo {
        std::string owner, repo, branch;
        std::map<std::string, std::string> files;
    };
    std::mutex mutex;
    std::string api_base, raw_base;
    std::vector<Repo> repos;
    // key: origin base + path
    std::map<std::string, std::function<ScriptedReply()>> answers;
    std::map<std::string, ScriptedReply> overrides;

    // Resolves a key at request time: an override first, then the published answer, then a 404.
    // Overrides are returned by copy and stay in place, so they answer repeated requests. The
    // function found is copied out so that the reply is built without holding the lock.
    ScriptedReply answer(const std::string& key) {
        std::function<ScriptedReply()> make;
        {
            std::lock_guard lock(mutex);
            if (auto it = overrides.find(key); it != overrides.end()) return it->second;
            if (auto it = answers.find(key); it != answers.end()) make = it->second;
        }
        if (!make) return ScriptedReply::json({{"message", "Not Found"}}, 404);
        return make();
    }
};

namespace {

std::string join_path(const std::string& folder, const std::string& name) {
    return folder.empty() ? name : folder + "/" + name;
}

}  // namespace

FakeGitHub::FakeGitHub() : state_(std::make_shared<State>()) {
    state_->api_base = api.url();
    state_->raw_base = raw.url();
}

// An empty path leaves a trailing "/" ("/repos/o/r/contents/"), which add_repo() relies on when it
// derives the bare root address.
std::string FakeGitHub::listing_path(const std::string& owner, const std::string& repo, const std::string& path) {
    return "/repos/" + owner + "/" + repo + "/contents/" + path;
}

std::string FakeGitHub::raw_url(const std::string& owner, const std::string& repo, const std::string& branch,
                                const std::string& path) const {
    return raw.url("/" + owner + "/" + repo + "/" + branch + "/" + path);
}

// Derives one folder level from the flat path-to-content map. An unknown repository or branch
// gives an empty array, and if the same one was added twice the later entry is used, since the
// search does not stop at the first match.
nlohmann::json FakeGitHub::listing_items(const std::string& owner, const std::string& repo,
                                         const std::string& branch, const std::string& folder) const {
    const State::Repo* found = nullptr;
    for (const auto& r : state_->repos)
        if (r.owner == owner && r.repo == repo && r.branch == branch) found = &r;
    nlohmann::json items = nlohmann::json::array();
    if (found == nullptr) return items;
    const std::string prefix = folder.empty() ? "" : folder + "/";
    std::set<std::string> dirs;
    std::map<std::string, const std::string*> files;
    for (const auto& [path, content] : found->files) {
        // The prefix ends in "/", so folder "a" takes in "a/x" but not "ab/x". For the root the
        // prefix is empty and each path matches.
        if (path.compare(0, prefix.size(), prefix) != 0) continue;
        const auto rest = path.substr(prefix.size());
        const auto slash = rest.find('/');
        // In folder "a", "a/f.txt" leaves "f.txt", a file, while "a/b/c.txt" leaves "b/c.txt" and
        // counts as the folder "b". The set merges folders that several files share.
        if (slash == std::string::npos) files[rest] = &content;
        else dirs.insert(rest.substr(0, slash));
    }
    const std::string html = "https://github.com/" + owner + "/" + repo;
    auto item = [&](const std::string& name, const std::string& type, std::size_t size) {
        const auto path = join_path(folder, name);
        const auto self = api.url(listing_path(owner, repo, path)) + "?ref=" + branch;
        nlohmann::json it = {
            {"type", type},
            {"size", size},
            {"name", name},
            {"path", path},
            {"sha", "3d21ec53a331a6f037a91c368710b99387d012c1"},
            {"url", self},
            {"git_url", api.url("/repos/" + owner + "/" + repo + "/git/blobs/3d21ec53a331a6f037a91c368710b99387d012c1")},
            {"html_url", html + "/" + (type == "dir" ? "tree/" : "blob/") + branch + "/" + path},
            {"download_url", type == "file" ? nlohmann::json(raw_url(owner, repo, branch, path)) : nlohmann::json()},
        };
        it["_links"] = {{"self", it["url"]}, {"git", it["git_url"]}, {"html", it["html_url"]}};
        return it;
    };
    // The endpoint lists a folder's entries by name, folders and files mixed.
    std::map<std::string, nlohmann::json> ordered;
    for (const auto& d : dirs) ordered[d] = item(d, "dir", 0);
    for (const auto& [name, content] : files) ordered[name] = item(name, "file", content->size());
    for (auto& [name, it] : ordered) items.push_back(std::move(it));
    return items;
}

// Registers one address on its origin and on the mirrors attached so far, and remembers it so that
// attach_mirror() can add it to later ones. Between them, mirrors may be attached before or after
// repositories are added.
void FakeGitHub::publish(FakeHttpServer& origin, const std::string& path) {
    const std::string key = origin.url(path);
    auto state = state_;
    origin.route(path, [state, key](const RecordedRequest&) { return state->answer(key); });
    for (const auto& m : mirrors_) {
        const bool healthy = m.healthy;
        m.server->route("/" + key, [state, key, healthy](const RecordedRequest&) {
            if (!healthy) return ScriptedReply::text("Bad Gateway", 502);
            return state->answer(key);
        });
    }
    published_.emplace_back(&origin, path);
}

// Listings are built here once and captured by value. Their keys do not contain the branch, so
// adding the same owner/repo at another branch replaces the listing answers for paths both have;
// raw addresses include the branch and stay apart.
void FakeGitHub::add_repo(const std::string& owner, const std::string& repo, const std::string& branch,
                          const std::map<std::string, std::string>& files) {
    {
        std::lock_guard lock(state_->mutex);
        state_->repos.push_back({owner, repo, branch, files});
    }
    // Folders exist only through the files in them: "a/b/c.txt" yields "a" and "a/b". The root ""
    // is there from the start, so a repository with no files still lists as an empty array.
    std::set<std::string> folders{""};
    for (const auto& [path, content] : files) {
        for (auto slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
            folders.insert(path.substr(0, slash));
    }
    for (const auto& folder : folders) {
        auto items = listing_items(owner, repo, branch, folder);
        const auto lpath = listing_path(owner, repo, folder);
        {
            std::lock_guard lock(state_->mutex);
            // The answer is stored before publish() so that a request arriving on the new route
            // finds it instead of a 404.
            state_->answers[api.url(lpath)] = [items] { return ScriptedReply::json(items); };
        }
        publish(api, lpath);
        if (folder.empty()) {
            // The address without the trailing "/" names the root as well.
            const auto bare = lpath.substr(0, lpath.size() - 1);
            {
                std::lock_guard lock(state_->mutex);
                state_->answers[api.url(bare)] = [items] { return ScriptedReply::json(items); };
            }
            publish(api, bare);
        }
    }
    for (const auto& [path, content] : files) {
        // A listing of a file answers the single item, not a list.
        const auto slash = path.rfind('/');
        const auto parent = slash == std::string::npos ? std::string() : path.substr(0, slash);
        nlohmann::json single;
        // Taking the item from the parent's listing keeps the single-object form identical to the
        // entry in the list.
        for (const auto& it : listing_items(owner, repo, branch, parent))
            if (it["path"] == path) single = it;
        const auto lpath = listing_path(owner, repo, path);
        const auto rpath = "/" + owner + "/" + repo + "/" + branch + "/" + path;
        {
            std::lock_guard lock(state_->mutex);
            state_->answers[api.url(lpath)] = [single] { return ScriptedReply::json(single); };
            state_->answers[raw.url(rpath)] = [content = content] {
                return ScriptedReply::text(content, 200, "application/octet-stream");
            };
        }
        publish(api, lpath);
        publish(raw, rpath);
    }
}

// Only an address that add_repo() has not published needs new routes. For a known one the existing
// routes find the override on the next request.
void FakeGitHub::set_listing(const std::string& owner, const std::string& repo, const std::string& path,
                             ScriptedReply reply) {
    const auto lpath = listing_path(owner, repo, path);
    bool known = false;
    {
        std::lock_guard lock(state_->mutex);
        known = state_->answers.count(api.url(lpath)) != 0;
        state_->overrides[api.url(lpath)] = std::move(reply);
    }
    if (!known) publish(api, lpath);
}

void FakeGitHub::set_file(const std::string& owner, const std::string& repo, const std::string& branch,
                          const std::string& path, ScriptedReply reply) {
    const auto rpath = "/" + owner + "/" + repo + "/" + branch + "/" + path;
    bool known = false;
    {
        std::lock_guard lock(state_->mutex);
        known = state_->answers.count(raw.url(rpath)) != 0;
        state_->overrides[raw.url(rpath)] = std::move(reply);
    }
    if (!known) publish(raw, rpath);
}

// Keeps a plain pointer to `mirror`, which must therefore outlive later calls that publish
// addresses. `healthy` is copied into the handlers and is fixed from then on.
void FakeGitHub::attach_mirror(FakeHttpServer& mirror, bool healthy) {
    mirrors_.push_back({&mirror, healthy});
    auto state = state_;
    for (const auto& [origin, path] : published_) {
        const std::string key = origin->url(path);
        mirror.route("/" + key, [state, key, healthy](const RecordedRequest&) {
            if (!healthy) return ScriptedReply::text("Bad Gateway", 502);
            return state->answer(key);
        });
    }
}

}  // namespace tovalin::test

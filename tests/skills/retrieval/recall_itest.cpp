// Retrieval over real skill folders, the sqlite-vec table, a fake embeddings service and a fake
// catalogue on 127.0.0.1.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>

#include "core/skill/local_db_recall.h"
#include "core/skill/local_file_recall.h"
#include "core/skill/multi_recall.h"
#include "core/skill/remote_recall.h"
#include "middleware/storage/vector_storage.h"
#include "skills/skill_store_env.h"
#include "support/shell_output.h"
#include "support/fake_catalogue.h"
#include "support/log_capture.h"
#include "support/run_async.h"

using namespace tovalin;
using namespace tovalin::skill;
using test::CatalogueEntry;
using test::ScriptedReply;
namespace fs = std::filesystem;

namespace {

using tovalin::test::shell;

// Keeps hit order and repeats, so comparing the result with an expected vector checks membership,
// rank and duplicates at once.
std::vector<std::string> names_of(const std::vector<RecallCandidate>& hits) {
    std::vector<std::string> names;
    for (const auto& h : hits) names.push_back(h.name);
    return names;
}

// A strategy that always raises, to show that one broken source costs only its own hits.
class Exploding : public BaseRecall {
public:
    std::string name() const override { return "exploding"; }
    // The co_return after the throw is never reached, but it makes the body a coroutine. Without
    // it the function would throw at the plain call instead of when the awaitable is awaited,
    // which is where a failing strategy raises.
    boost::asio::awaitable<std::vector<RecallCandidate>> search(std::string, int, nlohmann::json) override {
        throw std::runtime_error("kaboom");
        co_return std::vector<RecallCandidate>{};
    }
};

// googletest builds a new fixture object for each test, so catalogue entries, health settings and
// captured log lines do not carry over from one test to the next.
class Retrieval : public test::SkillStoreEnv {
protected:
    // The names are already in alphabetical order, so folder order equals array order and index 0
    // is alpha, index 9 is juliet. Folders and front matter use a hyphen, while the hits are
    // expected with an underscore: "alpha-skill" comes back as "alpha_skill".
    void write_ten() {
        for (const char* n : {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel", "india", "juliet"})
            write_skill(std::string(n) + "-skill", std::string(n) + "-skill", std::string("The ") + n + " skill");
    }
    // Each call makes a new client. Its size and embedding state come from the health answer the
    // catalogue gives at that moment, so a test calls set_health first and calls remote() again
    // after a change.
    std::unique_ptr<RemoteRecall> remote() { return test::run_async(RemoteRecall::create(catalogue.base_url())); }

    test::FakeCatalogue catalogue;
    test::LogCapture logs;
};

}  // namespace

TEST_F(Retrieval, FolderRecallListsEveryCachedSkillAndRereadsOnlyChangedOnes) {
    write_ten();
    LocalFileRecall recall(skills_dir);
    // No word of the request in any skill: every skill, in folder order, with score 0.
    auto hits = test::run_async(recall.search("anything", 5, {}));
    // The search passed a limit of 5 and still gets ten hits: the folder strategy does not cut its
    // list, the merge in MultiRecall does. ASSERT stops here on a shorter list, because hits[9] is
    // indexed below.
    ASSERT_EQ(hits.size(), 10u);
    EXPECT_EQ(hits[0].name, "alpha_skill");
    EXPECT_EQ(hits[9].name, "juliet_skill");
    for (const auto& h : hits) {
        EXPECT_EQ(h.source, "local");
        EXPECT_EQ(h.score, 0.0);
        EXPECT_EQ(h.match_type, "local_file");
        // Must be an ASSERT, since the next check dereferences the skill.
        ASSERT_TRUE(h.skill);
        EXPECT_EQ(h.description, h.skill->description);
    }

    // An edit that keeps time and size is not seen: the skill is not read again.
    const auto bravo = skills_dir / "bravo-skill" / "SKILL.md";
    // Taken before the rewrite so that it can be put back afterwards. "BRAVO" is as long as
    // "bravo", so the file size stays equal too and nothing but the content differs.
    const auto bravo_time = fs::last_write_time(bravo);
    write_skill("bravo-skill", "bravo-skill", "The BRAVO skill");
    fs::last_write_time(bravo, bravo_time);
    // A changed time is: that skill is read again.
    write_skill("charlie-skill", "charlie-skill", "Charlie, renewed");
    // The time is set outright to five seconds after bravo's, so it differs from the first one
    // even when both writes fall within one tick of the file system's clock.
    fs::last_write_time(skills_dir / "charlie-skill" / "SKILL.md", bravo_time + std::chrono::seconds(5));
    // A folder without SKILL.md is no skill.
    fs::create_directories(skills_dir / "kilo-skill");
    // The same object searches again, so its cache from the first search is in play. An empty
    // query and a limit of 0 still list every skill.
    hits = test::run_async(recall.search("", 0, {}));
    ASSERT_EQ(hits.size(), 10u);
    // Still the lower-case text from the first read, which shows the cached copy was used; the
    // file on disk now says BRAVO.
    EXPECT_EQ(hits[1].description, "The bravo skill");
    EXPECT_EQ(hits[2].description, "Charlie, renewed");
}

TEST_F(Retrieval, FolderSignatureMatchesStatAndMd5sum) {
    LocalFileRecall missing(home() / "nowhere");
    // A folder that does not exist has a fixed signature and raises no error.
    EXPECT_EQ(missing.directory_signature(), "d41d8cd98f00b204e9800998ecf8427e");

    // Written in reverse order on purpose: the expected string puts alpha before bravo, so the
    // signature has to sort by folder name and not follow creation order.
    write_skill("bravo", "bravo");
    write_skill("alpha", "alpha", "A longer description");
    fs::create_directories(skills_dir / "empty");
    // Works out the expected entry with the system's stat, independently of the code under test:
    // folder name, modification time in seconds with six decimals, and size in bytes, as in
    // "alpha:1700000000.123456:57".
    const auto entry = [&](const char* folder) {
        return std::string(folder) + ":" + shell("stat -c '%.6Y:%s' '" + (skills_dir / folder / "SKILL.md").string() + "'");
    };
    // The folder "empty" is absent here, so a folder without SKILL.md must add nothing to the
    // signature, not even a separator.
    const auto joined = entry("alpha") + "|" + entry("bravo");
    // printf '%s' adds no newline, which would change the digest, and cut drops the input name
    // that md5sum prints after it.
    const auto expected = shell("printf '%s' '" + joined + "' | md5sum | cut -d' ' -f1");
    EXPECT_EQ(LocalFileRecall(skills_dir).directory_signature(), expected);
}

TEST_F(Retrieval, FullSkillLoadAcceptsEveryNameFormAndNoPaths) {
    write_skill("pdf-tools", "pdf-tools");
    test::write_file(skills_dir / "pdf-tools" / "scripts" / "run.py", "print(1)\n");
    for (const char* name : {"pdf-tools", "pdf_tools", "PdfTools"}) {
        SCOPED_TRACE(name);
        // All three spellings must lead to the one folder "pdf-tools", and the loaded name is the
        // underscore form whichever was asked for.
        const auto skill = LocalFileRecall::load_full_skill(skills_dir, name);
        ASSERT_TRUE(skill);
        EXPECT_EQ(skill->name, "pdf_tools");
        // The script is keyed by its bare file name, without the "scripts/" part.
        EXPECT_EQ(skill->files.count("run.py"), 1u);
    }
    // A complete skill outside the skills folder, so a name that climbed out to it would find
    // something to load.
    test::write_file(home() / "secret" / "SKILL.md", "---\nname: secret\ndescription: outside\n---\n");
    for (const char* name : {"../secret", "..", "/etc", "", ".hidden"}) EXPECT_FALSE(LocalFileRecall::load_full_skill(skills_dir, name)) << name;
}

TEST_F(Retrieval, VectorRecallScoresByCosineDistanceAndFailsQuietly) {
    auto store = make_store();
    const std::string query = "extract text from pdf";
    // The expected scores rest on the embedding service answering the same vector for this query
    // text, so the string passed here and to search must stay the same.
    const auto q = test::fake_embedding(query, test::kTestDimension);
    // A unit vector orthogonal to q, to place vectors at chosen cosine distances.
    double qn = 0;
    for (float x : q) qn += double(x) * x;
    qn = std::sqrt(qn);
    std::vector<double> u(q.size(), 0.0);
    // Starts from the second axis and takes away its part along q in the loop below. With q/|q| =
    // (0.6, 0.8), dot is 0.8 and u becomes (-0.48, 0.36), which is perpendicular to q; un is then
    // 0.36, the squared length. q must not lie along this axis, or un would be 0.
    u[1] = 1.0;
    double dot = 0;
    for (std::size_t i = 0; i < q.size(); ++i) dot += u[i] * q[i] / qn;
    double un = 0;
    for (std::size_t i = 0; i < q.size(); ++i) {
        u[i] -= dot * q[i] / qn;
        un += u[i] * u[i];
    }
    // Mixes the two unit directions as c and sqrt(1 - c*c), which gives a vector of length 1 whose
    // cosine with q is c. For c = 0.75 the parts are 0.75 and about 0.661, and 0.5625 + 0.4375 =
    // 1. c must lie between -1 and 1.
    auto at_cosine = [&](double c) {
        std::vector<float> v(q.size());
        for (std::size_t i = 0; i < q.size(); ++i) v[i] = float(c * q[i] / qn + std::sqrt(1 - c * c) * u[i] / std::sqrt(un));
        return v;
    };
    store->vector_storage()->save("exact", at_cosine(1.0));
    store->vector_storage()->save("near", at_cosine(0.75));   // distance 0.25
    store->vector_storage()->save("far", at_cosine(-0.3));    // distance 1.3

    LocalDbRecall recall(config().db_path, embedding_client());
    EXPECT_TRUE(test::run_async(recall.is_available()));
    const auto hits = test::run_async(recall.search(query, 10, {}));
    // Nearest first. The scores below are 1 minus the distance and stop at 0: near gives 1 - 0.25
    // = 0.75, while far would give -0.3 and is reported as 0.
    ASSERT_EQ(names_of(hits), (std::vector<std::string>{"exact", "near", "far"}));
    EXPECT_NEAR(hits[0].score, 1.0, 1e-5);
    EXPECT_NEAR(hits[1].score, 0.75, 1e-5);
    EXPECT_EQ(hits[2].score, 0.0);
    EXPECT_EQ(hits[1].match_type, "embedding");
    // The vector table gives names and scores; a hit from it carries no loaded skill.
    EXPECT_FALSE(hits[1].skill);
    // The far hit, with score 0, falls below the 0.5 bound and is dropped.
    EXPECT_EQ(names_of(test::run_async(recall.search(query, 10, {{"min_score", 0.5}}))),
              (std::vector<std::string>{"exact", "near"}));
    EXPECT_EQ(recall.get_indexed_names(), (std::set<std::string>{"exact", "far", "near"}));

    // Neither a missing client nor one that is not configured raises: the search answers an empty
    // list and the reason goes to the log.
    EXPECT_TRUE(test::run_async(LocalDbRecall(config().db_path).search(query, 10, {})).empty());
    EXPECT_TRUE(test::run_async(LocalDbRecall(config().db_path, embedding_client(false)).search(query, 10, {})).empty());
    EXPECT_TRUE(logs.contains("Local search failed: Embedding service not configured"));
}

TEST_F(Retrieval, VectorRecallWithoutATableAnswersNothing) {
    // The object is made before its folder exists, so construction must not need the database; the
    // failure shows up in the search and is logged.
    LocalDbRecall recall(home() / "db" / "empty.db", embedding_client());
    fs::create_directories(home() / "db");
    EXPECT_TRUE(test::run_async(recall.search("x", 5, {})).empty());
    EXPECT_TRUE(logs.contains("Local search failed:"));
    EXPECT_TRUE(recall.get_indexed_names().empty());

    // Without the extension the strategy is unavailable, and says why.
    storage::override_sqlite_vec_path(fs::path());
    LocalDbRecall without(home() / "db" / "empty.db", embedding_client());
    EXPECT_FALSE(test::run_async(without.is_available()));
    EXPECT_TRUE(logs.contains("sqlite-vec not installed, cannot create embedding connection"));
    // The override holds for the whole process. Left in place, it would take the extension away
    // from every test that runs after this one.
    storage::override_sqlite_vec_path(std::nullopt);
}

TEST_F(Retrieval, TheCatalogueIsReachedWithoutTheEnvironmentsProxy) {
    test::FakeHttpServer proxy;
    set_env("http_proxy", proxy.url());
    set_env("HTTP_PROXY", proxy.url());
    set_env("no_proxy", std::nullopt);
    set_env("NO_PROXY", std::nullopt);
    catalogue.set_health(200, true, std::nullopt, 3);
    catalogue.add({"pdf-tools", "PDF work", 0.9, ""});
    auto client = remote();
    EXPECT_EQ(client->size(), 3);
    EXPECT_EQ(names_of(test::run_async(client->search("pdf", 5, {}))), std::vector<std::string>{"pdf-tools"});
    // Counts the health check as well as the search, as both ran after the proxy was set.
    EXPECT_EQ(proxy.request_count(), 0u);
}

TEST_F(Retrieval, CatalogueClientReadsHealthAndResults) {
    catalogue.set_health(200, true, std::nullopt, 42);
    catalogue.add({"pdf-tools", "PDF work", 0.9, ""});
    // An entry without a score is still a hit, and it gets score 0.
    catalogue.add({"no-score", "", std::nullopt, ""});
    auto client = remote();
    EXPECT_TRUE(client->embedding_ready());
    EXPECT_EQ(client->size(), 42);
    EXPECT_TRUE(logs.contains("RemoteRecall connected: " + catalogue.base_url() + " (skills=42, embedding=true)"));

    const auto hits = test::run_async(client->search("pdf", 7, {}));
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].name, "pdf-tools");
    EXPECT_EQ(hits[0].description, "PDF work");
    EXPECT_EQ(hits[0].score, 0.9);
    EXPECT_EQ(hits[0].source, "remote");
    EXPECT_EQ(hits[0].match_type, "remote");
    EXPECT_EQ(hits[1].score, 0.0);
    const auto sent = catalogue.requests_to("/api/v1/search");
    ASSERT_EQ(sent.size(), 1u);
    // Compares the whole body, so a further field in the request would fail here. The limit passed
    // to search travels as top_k.
    EXPECT_EQ(sent[0].json(), (nlohmann::json{{"query", "pdf"}, {"top_k", 7}}));
    EXPECT_FALSE(sent[0].header("Authorization"));

    // catalog_size wins over total_skills unless it is 0.
    catalogue.set_health(200, false, 7, 9);
    EXPECT_EQ(remote()->size(), 7);
    catalogue.set_health(200, false, 0, 9);
    EXPECT_EQ(remote()->size(), 9);
}

TEST_F(Retrieval, CatalogueFailuresAnswerNothing) {
    // Made while the catalogue is healthy, so that the failures below come from the search request
    // alone.
    auto client = remote();
    struct Case {
        const char* label;
        ScriptedReply reply;
        const char* warning;
    };
    const Case cases[] = {
        {"status", ScriptedReply::json({{"detail", "busy"}}, 503), "Remote search failed: HTTP 503"},
        {"not json", ScriptedReply::text("<html>oops</html>"), "Remote search error:"},
        {"item without name", ScriptedReply::json({{"results", {{{"name", "ok"}}, {{"description", "nameless"}}}}}),
         "Remote search error: result without name"},
        {"results not a list", ScriptedReply::json({{"results", "many"}}), "Remote search error:"},
        {"score not a number", ScriptedReply::json({{"results", {{{"name", "x"}, {"score", "high"}}}}}), "Remote search error:"},
    };
    // Each case queues one reply for one search. The log is cleared first because several cases
    // share the text "Remote search error:", and a line left by an earlier case would satisfy a
    // later check. In the nameless-item case the valid item "ok" is lost too: one bad item voids
    // the whole answer.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        logs.clear();
        catalogue.server.enqueue("/api/v1/search", c.reply);
        EXPECT_TRUE(test::run_async(client->search("q", 5, {})).empty());
        EXPECT_TRUE(logs.contains(c.warning));
    }

    catalogue.set_health(503);
    EXPECT_FALSE(test::run_async(client->is_available()));

    // An unreachable catalogue still gives a client, of size 0.
    std::string dead;
    {
        // The inner scope ends the server before its address is used, so the address is well
        // formed but nothing listens there any more.
        test::FakeHttpServer gone;
        dead = gone.url();
    }
    auto unreachable = test::run_async(RemoteRecall::create(dead, std::chrono::milliseconds(2000)));
    EXPECT_EQ(unreachable->size(), 0);
    EXPECT_FALSE(test::run_async(unreachable->is_available()));
    EXPECT_TRUE(logs.contains("RemoteRecall health check failed:"));
}

TEST_F(Retrieval, MergedSearchRanksByScoreAndMergesByName) {
    write_ten();
    // The same name as a local skill with a far higher score, to show that the local copy wins
    // whatever the scores are. The next two entries are added lowest score first, so their order
    // in the result comes from ranking.
    catalogue.add({"alpha_skill", "remote copy", 0.99, ""});
    catalogue.add({"zulu", "remote only", 0.4, ""});
    catalogue.add({"yankee", "remote only", 0.8, ""});
    auto multi = test::run_async(MultiRecall::from_config(config(catalogue.base_url())));
    // No vector table yet: the folder and catalogue strategies only.
    std::vector<std::string> strategies;
    for (const auto& r : multi->recalls()) strategies.push_back(r->name());
    EXPECT_EQ(strategies, (std::vector<std::string>{"local_file", "remote"}));

    auto hits = test::run_async(multi->recall("charlie", 5));
    // "charlie" occurs in one skill, which scores 1.0; then come the remote 0.8 and 0.4. The local
    // skills with score 0 follow in folder order until the limit of 5 is reached. alpha_skill is
    // among them because its local copy, with score 0, replaced the remote one with 0.99.
    EXPECT_EQ(names_of(hits), (std::vector<std::string>{"charlie_skill", "yankee", "zulu", "alpha_skill", "bravo_skill"}));
    EXPECT_EQ(hits[0].source, "local");
    EXPECT_EQ(hits[0].match_type, "local_file");
    EXPECT_EQ(hits[0].score, 1.0);

    hits = test::run_async(multi->recall("q", 20));
    EXPECT_EQ(hits.size(), 12u);  // yankee 0.8 and zulu 0.4, then ten local (alpha_skill once, local) with no word in common
    EXPECT_EQ(hits[0].name, "yankee");
    EXPECT_EQ(hits[1].name, "zulu");
    EXPECT_EQ(hits[2].name, "alpha_skill");
    EXPECT_EQ(hits[2].source, "local");

    hits = test::run_async(multi->search("q", 5, std::nullopt, {{"source_filter", "remote"}}));
    // With the local strategy filtered out there is no local alpha_skill to take its place, so the
    // remote copy leads with 0.99.
    EXPECT_EQ(names_of(hits), (std::vector<std::string>{"alpha_skill", "yankee", "zulu"}));
    for (const auto& h : hits) EXPECT_EQ(h.source, "remote");
    EXPECT_TRUE(logs.contains("[MULTI_RECALL] query='q' \u2192 3 candidates (local=0, remote=3"));

    // A catalogue that answers its health check with 503 is left out of that search.
    catalogue.set_health(503);
    // The MultiRecall object was built while the catalogue was healthy, so availability is asked
    // for at each search and not just at construction. What is left is the ten local skills.
    EXPECT_EQ(test::run_async(multi->recall("q", 20)).size(), 10u);
}

TEST_F(Retrieval, MergeRulesAndBrokenStrategies) {
    const RecallCandidate remote_a{"a", "", "remote", 0.9, "remote", nullptr, {}};
    const RecallCandidate remote_b{"b", "", "remote", 0.5, "remote", nullptr, {}};
    const RecallCandidate local_a{"a", "", "local", 0.2, "embedding", nullptr, {}};
    const RecallCandidate local_c{"c", "", "local", 0.5, "embedding", nullptr, {}};
    // A later local hit takes the place of a kept remote hit; equal scores keep merge order.
    auto merged = merge_candidates({{remote_a, remote_b}, {local_a, local_c}}, 10, std::nullopt);
    // Trace: the first list gives a 0.9 and b 0.5. The local a then replaces the remote one and
    // brings its own score of 0.2, and c joins with 0.5. The sort has to be stable for b to stay
    // ahead of c.
    EXPECT_EQ(names_of(merged), (std::vector<std::string>{"b", "c", "a"}));
    EXPECT_EQ(merged[2].source, "local");
    // A later remote hit never replaces a local one.
    merged = merge_candidates({{local_a}, {remote_a}}, 10, std::nullopt);
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_EQ(merged[0].source, "local");
    EXPECT_EQ(merge_candidates({{remote_a, remote_b}, {local_c}}, 1, std::nullopt).size(), 1u);

    write_skill("alpha", "alpha");
    // The strategy that raises comes first in the list, so the folder's hit also shows that the
    // search goes on after a failure.
    MultiRecall multi({std::make_shared<Exploding>(), std::make_shared<LocalFileRecall>(skills_dir)});
    EXPECT_EQ(names_of(test::run_async(multi.recall("q", 5))), std::vector<std::string>{"alpha"});
    EXPECT_TRUE(logs.contains("Recall 'exploding' failed: kaboom"));
    EXPECT_TRUE(logs.contains("[MULTI_RECALL] Recall 'exploding' failed: kaboom"));

    // A folder strategy whose folder is missing counts as unavailable. With no strategy left, the
    // search logs this and answers an empty list.
    MultiRecall none({std::make_shared<LocalFileRecall>(home() / "missing")});
    EXPECT_TRUE(test::run_async(none.recall("q", 5)).empty());
    EXPECT_TRUE(logs.contains("[MULTI_RECALL] No available recall strategies"));
    // The result tells whether a strategy of that name was there, so the second call answers
    // false.
    EXPECT_TRUE(multi.remove_recall("exploding"));
    EXPECT_FALSE(multi.remove_recall("exploding"));
    EXPECT_TRUE(multi.get_recall_by_type<LocalFileRecall>());
    EXPECT_FALSE(multi.get_recall_by_type<RemoteRecall>());
}

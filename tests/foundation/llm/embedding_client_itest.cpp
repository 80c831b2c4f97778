/*
 * Runs the embedding client against a fake HTTP server and checks both sides of the exchange: the
 * vectors or errors the caller gets, and the requests the server recorded. A typical case builds
 * settings with config(), which points them at the fixture's server, prepares the replies, and
 * then drives the client's coroutine to its end through run_async. Replies must be in place before
 * the call, because the call is answered from them. The last case uses no client: it writes a
 * configuration file and checks the settings read back from it.
 */
#include <gtest/gtest.h>

#include "middleware/config/config_manager.h"
#include "middleware/llm/embedding_client.h"
#include "support/fake_embeddings.h"
#include "support/run_async.h"
#include "support/temp_home.h"
#include "utils/net/http_client.h"
#include "utils/net/http_status_error.h"

namespace tovalin::llm {
namespace {

using test::run_async;

class EmbeddingClientTest : public test::TempHome {
protected:
    // An empty key is a real case and not a gap: the batching test shows that it goes out as
    // "Bearer no-key-required", while a given key is sent as it stands. The model stays unset
    // here, so a test that needs one sets it on the returned copy.
    EmbeddingClientConfig config(std::string key = "") {
        EmbeddingClientConfig c;
        c.base_url = server_.url("/v1");
        c.api_key = std::move(key);
        return c;
    }
    test::FakeHttpServer server_;
};

// 130 texts is the smallest handy size that shows two full batches and a remainder: 64 + 64 + 2.
// Each vector is compared with the one computed from its own text, so a batch joined in the wrong
// place or a shuffled answer fails at the index that is printed.
TEST_F(EmbeddingClientTest, BatchesOf64InOrderAndSortedByIndex) {
    test::serve_embeddings(server_, 4);
    EmbeddingClient client(config());
    std::vector<std::string> texts;
    for (int i = 0; i < 130; ++i) texts.push_back("text number " + std::to_string(i));
    auto vectors = run_async(client.embed(texts));
    ASSERT_EQ(vectors.size(), 130u);
    for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(vectors[i], test::fake_embedding(texts[i], 4)) << i;

    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 3u);
    std::vector<std::size_t> sizes;
    for (const auto& r : requests) {
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.path, "/v1/embeddings");
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        EXPECT_EQ(r.header("Authorization"), "Bearer no-key-required");
        EXPECT_EQ(r.json()["model"], "");  // settings built by hand name no model unless told
        sizes.push_back(r.json()["input"].size());
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{64, 64, 2}));
    // Batch two has to start at text 64, right after texts 0 to 63; this catches an overlap or a
    // gap that the three sizes alone would let through.
    EXPECT_EQ(requests[1].json()["input"][0], "text number 64");
}

// The dimension is learned, not configured: it is empty before the first call, becomes 6 from the
// first vector, and stays 6 when a later answer holds only 2 numbers. That shorter vector still
// reaches the caller, so the recorded value is no check on later answers.
TEST_F(EmbeddingClientTest, KeyModelAndDimension) {
    test::serve_embeddings(server_, 6);
    auto c = config("sk-test");
    c.model = "text-embedding-3-small";
    EmbeddingClient client(c);
    EXPECT_EQ(client.dimension(), std::nullopt);
    auto v = run_async(client.embed_query("hello"));
    EXPECT_EQ(v, test::fake_embedding("hello", 6));
    EXPECT_EQ(client.dimension(), 6u);
    EXPECT_EQ(server_.requests()[0].header("Authorization"), "Bearer sk-test");
    EXPECT_EQ(server_.requests()[0].json()["model"], "text-embedding-3-small");

    // A later answer of another length does not change the recorded dimension.
    server_.enqueue("/v1/embeddings", test::ScriptedReply::json({{"data", {{{"index", 0}, {"embedding", {1, 2}}}}}}));
    EXPECT_EQ(run_async(client.embed_query("x")).size(), 2u);
    EXPECT_EQ(client.dimension(), 6u);
}

// The key travels in a header, so following a redirect would hand it to another host. The client
// must raise redirect_refused and name the target in the message, and the second server must have
// seen no request at all.
TEST_F(EmbeddingClientTest, ARedirectToAnotherServerIsRefused) {
    test::FakeHttpServer elsewhere;
    test::ScriptedReply moved;
    moved.status = 302;
    moved.headers = {{"Location", elsewhere.url("/v1/embeddings")}};
    server_.enqueue("/v1/embeddings", moved);
    EmbeddingClient client(config("sk-embed"));
    try {
        run_async(client.embed_query("hello"));
        // A non-fatal failure is used here so that the request count of the other server is still
        // checked if the redirect was followed.
        ADD_FAILURE() << "the redirect was followed";
    } catch (const net::HttpError& e) {
        EXPECT_EQ(e.kind(), net::HttpError::Kind::redirect_refused);
        EXPECT_NE(std::string(e.what()).find(elsewhere.url("/v1/embeddings")), std::string::npos) << e.what();
    }
    EXPECT_EQ(elsewhere.request_count(), 0u);
}

// An empty list is answered before the settings are looked at, so it succeeds even without a base
// address. One text is enough to need the service, and then the missing configuration is reported
// without a request.
TEST_F(EmbeddingClientTest, NothingToEmbedNeedsNoService) {
    EmbeddingClient unconfigured(EmbeddingClientConfig{});
    EXPECT_TRUE(run_async(unconfigured.embed({})).empty());
    try {
        run_async(unconfigured.embed({"x"}));
        FAIL() << "expected an error";
    } catch (const EmbeddingError& e) {
        EXPECT_STREQ(e.what(), "Embedding service not configured");
    }
    EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(EmbeddingClientTest, MalformedAnswersAndErrorStatuses) {
    EmbeddingClient client(config());
    server_.enqueue("/v1/embeddings", test::ScriptedReply::json({{"data", nlohmann::json::array()}}));
    try {
        run_async(client.embed({"x"}));
        FAIL() << "expected an error";
    } catch (const EmbeddingAPIError& e) {
        EXPECT_STREQ(e.what(), R"(Embedding API returned no data: {"data": []})");
        EXPECT_EQ(e.status_code, 200);
        EXPECT_EQ(e.response_body, (nlohmann::ordered_json{{"data", nlohmann::ordered_json::array()}}));
    }
    server_.enqueue("/v1/embeddings", test::ScriptedReply::text("<html>oops</html>", 200, "text/html"));
    EXPECT_THROW(run_async(client.embed({"x"})), EmbeddingAPIError);

    // A bad status surfaces as HttpStatusError with the body kept, whereas the two answers above
    // had status 200 and an unusable body, which gives EmbeddingAPIError. Callers that tell the
    // two apart rely on this split.
    server_.enqueue("/v1/embeddings", test::ScriptedReply::json({{"error", {{"message", "bad key"}}}}, 401));
    try {
        run_async(client.embed({"x"}));
        FAIL() << "expected an error";
    } catch (const net::HttpStatusError& e) {
        EXPECT_EQ(e.status(), 401);
        EXPECT_NE(e.body().find("bad key"), std::string::npos);
    }
}

TEST_F(EmbeddingClientTest, EveryTextGetsItsVectorOrTheCallFails) {
    using J = nlohmann::json;
    const auto item = [](int index, J embedding) { return J{{"index", index}, {"embedding", std::move(embedding)}}; };
    const struct { const char* label; J data; const char* says; } cases[] = {
        {"fewer items than texts", J::array({item(0, {0.1, 0.2})}), "returned 1 embeddings for 2 texts"},
        {"more items than texts", J::array({item(0, {0.1}), item(1, {0.2}), item(2, {0.3})}), "returned 3 embeddings for 2 texts"},
        {"item without a vector", J::array({item(0, {0.1}), J{{"index", 1}}}), "malformed item"},
        {"item that is no object", J::array({item(0, {0.1}), 7}), "malformed item"},
        {"text in a vector", J::array({item(0, {0.1}), item(1, {"x"})}), "non-numeric value"},
    };
    EmbeddingClient client(config());
    // One client serves all the cases, so the dimension check after the loop covers every refused
    // answer together. Two of them begin with a good vector, as in "text in a vector", and even
    // that first item must leave no trace.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        server_.enqueue("/v1/embeddings", test::ScriptedReply::json({{"data", c.data}}));
        try {
            run_async(client.embed({"a", "b"}));
            ADD_FAILURE() << "embedded";
        } catch (const EmbeddingAPIError& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
    }
    EXPECT_FALSE(client.dimension());  // nothing was taken from a refused answer
}

TEST_F(EmbeddingClientTest, AFailureNamesTheAddressWithoutItsPassword) {
    server_.enqueue("/v1/embeddings", test::ScriptedReply::json({{"error", "down"}}, 503));
    auto c = config();
    // Puts user details into the address by cutting the 7 characters of the scheme and writing it
    // again with them in front. The error text must still show the path, so dropping the address
    // altogether would not pass.
    c.base_url = "http://reader:pa55word@" + c.base_url.substr(std::string("http://").size());
    EmbeddingClient client(c);
    try {
        run_async(client.embed({"x"}));
        FAIL() << "expected an error";
    } catch (const net::HttpStatusError& e) {
        const std::string what = e.what();
        EXPECT_EQ(what.find("pa55word"), std::string::npos) << what;
        EXPECT_EQ(what.find("reader"), std::string::npos) << what;
        EXPECT_NE(what.find("/v1/embeddings"), std::string::npos) << what;
        EXPECT_EQ(e.url().find("pa55word"), std::string::npos);
    }
}

// The base ends in "/" and the client appends "/embeddings" without tidying, which gives
// "/v1//embeddings". The fake serves just that doubled path, and target is compared so that the
// exact form sent is what counts.
TEST_F(EmbeddingClientTest, TheBaseAddressIsUsedAsConfigured) {
    test::serve_embeddings(server_, 3, "/v1//embeddings");
    auto c = config();
    c.base_url += "/";
    EmbeddingClient client(c);
    EXPECT_EQ(run_async(client.embed_query("a")).size(), 3u);
    EXPECT_EQ(server_.requests()[0].target, "/v1//embeddings");
}

TEST_F(EmbeddingClientTest, AnUnreachableServiceFailsWithTheTransportError) {
    auto c = config();
    c.base_url = "http://127.0.0.1:1/v1";
    EmbeddingClient client(c);
    EXPECT_THROW(run_async(client.embed({"x"})), net::HttpError);
}

TEST_F(EmbeddingClientTest, SettingsComeFromTheRetrievalSection) {
    auto user = config::ConfigManager::default_user_config();
    user["skills"]["retrieval"]["embedding_base_url"] = "http://127.0.0.1:9/v1";
    user["skills"]["retrieval"]["embedding_api_key"] = "k";
    test::write_file(home() / "tovalin_r" / "config.json", user.dump());
    // The process configuration is loaded here; the test main resets it after the case, so no other
    // case sees it loaded. (A forked child would risk blocking on a lock the fake server's thread held.)
    config::g_config.load();
    // Address and key come from the file written above; model, batch size and time-out were not
    // set there and show the defaults. The order matters: the file must exist before load(), and
    // load() must run before from_config() reads the process configuration.
    const auto c = EmbeddingClientConfig::from_config();
    EXPECT_EQ(c.base_url, "http://127.0.0.1:9/v1");
    EXPECT_EQ(c.api_key, "k");
    EXPECT_EQ(c.model, "auto");
    EXPECT_EQ(c.batch_size, 64);
    EXPECT_EQ(c.timeout, 60.0);
}

}  // namespace
}  // namespace tovalin::llm

// The web tools against fake servers on 127.0.0.1: a static site of fixture pages and a search service.
#include "builtin/tools/web_tools.h"

#include <string>

#include <gtest/gtest.h>

#include "middleware/config/config_manager.h"
#include "support/fake_web_servers.h"
#include "support/run_async.h"
#include "support/temp_home.h"
#include "utils/text.h"

namespace tovalin::skill {
namespace {

using test::run_async;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Googletest builds a new fixture object for each test, so every test gets its own site_ and a
// request log that starts with its own fetches. That is what lets a test read requests().at(0) as
// the page it just asked for.
class FetchWebpageTest : public test::TempHome {
protected:
    std::string fetch(const std::string& path) { return run_async(fetch_webpage_tool(site_.url(path))); }
    test::FakeStaticSite site_;
};

TEST_F(FetchWebpageTest, ConvertsTheBodyWithoutPageFurniture) {
    const std::string out = fetch("/plain");
    // rfind with position 0 can only match at the very start, so a result of 0 means the output
    // begins with this text: the source line, the title as a heading, then a blank line.
    EXPECT_EQ(out.rfind("--- Source: " + site_.url("/plain") + " ---\n# Page title\n\n", 0), 0u) << out;
    for (auto part : {"First paragraph with **bold**, *soft* and a [link](https://example.org/x).", "- one\n- two `x_y`",
                      "1. first\n2. second", "```\ndef f():\n    return 1\n```"})
        EXPECT_TRUE(has(out, part)) << part << "\n" << out;
    for (auto gone : {"Site header", "Home", "script text", "side note", "footer text", "color:red"})
        EXPECT_FALSE(has(out, gone)) << gone;
    // Elements dropped from between paragraphs must not leave a gap, so at most one blank line may
    // stand between blocks.
    EXPECT_FALSE(has(out, "\n\n\n"));
    const auto request = site_.server().requests().at(0);
    EXPECT_EQ(request.header("User-Agent").value_or(""), std::string(kBrowserUserAgent));
    EXPECT_EQ(request.header("Accept-Language").value_or(""), "en-US,en;q=0.9");
}

TEST_F(FetchWebpageTest, PicksMainThenArticleAndConvertsTablesAndQuotes) {
    const std::string nested = fetch("/nested");
    // Comparing the whole string also proves that nothing from outside the main element, and no
    // trailing newline, gets into the output.
    EXPECT_EQ(nested, "--- Source: " + site_.url("/nested") + " ---\n### Main part\n\ninside main");
    const std::string article = fetch("/article");
    EXPECT_EQ(article, "--- Source: " + site_.url("/article") + " ---\n## Story\n\n> quoted words");
    const std::string table = fetch("/table");
    // A pipe inside a cell comes out as a\|b, since a bare one would read as a column border. The
    // empty cell in row c keeps its place, so each row has two columns.
    EXPECT_TRUE(has(table, "| Name | Value |\n| --- | --- |\n| a\\|b | 1 |\n| c |  |")) << table;
}

TEST_F(FetchWebpageTest, DecodesTheDeclaredCharset) {
    // The expected literals are UTF-8, so a body passed through in its original bytes would not
    // match: é is one byte in Latin-1 but two in UTF-8.
    EXPECT_TRUE(has(fetch("/latin1"), "Café crème ½"));
    EXPECT_TRUE(has(fetch("/gbk"), "中文页面"));
}

TEST_F(FetchWebpageTest, CutsALargePageAndFollowsRedirects) {
    const std::string big = fetch("/big");
    const std::string header = "--- Source: " + site_.url("/big") + " ---\n";
    // The limit counts code points of page text and leaves out the source line. A header of 50
    // code points would give exactly 50 + kFetchedPageMaxChars, with no room for a cut marker.
    EXPECT_EQ(utils::cp_length(big), utils::cp_length(header) + kFetchedPageMaxChars);
    const std::string moved = fetch("/redirect");
    // The source line keeps the URL that was asked for, while the body is that of the page the
    // redirect leads to.
    EXPECT_EQ(moved, "--- Source: " + site_.url("/redirect") + " ---\n### Main part\n\ninside main");
}

TEST_F(FetchWebpageTest, FailuresAreErrTexts) {
    EXPECT_EQ(fetch("/nowhere"), "ERR: fetch_webpage failed: 404 Client Error: Not Found for url: " + site_.url("/nowhere"));
    // Only the prefix is compared here, which leaves the wording of the redirect error free to
    // change.
    EXPECT_EQ(fetch("/loop").rfind("ERR: fetch_webpage failed: ", 0), 0u);
    for (auto url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "not a url"})
        EXPECT_EQ(run_async(fetch_webpage_tool(url)).rfind("ERR: fetch_webpage failed: Invalid URL", 0), 0u) << url;
    // Port 1 is expected to have no listener, so this covers a failed connection, where there is
    // no HTTP status to report.
    EXPECT_EQ(run_async(fetch_webpage_tool("http://127.0.0.1:1/")).rfind("ERR: fetch_webpage failed: ", 0), 0u);
}

class SearchWebTest : public test::TempHome {
protected:
    SearchWebTest() : search_("tvly-test-key") {
        // Each result covers a different case: the first has padded content and raw text 100
        // characters over the 3000 cut, the second an empty title and no raw text, the third no
        // URL and empty content.
        search_.set_results({
            {{"title", "First"}, {"url", "https://a.example/1"}, {"content", "  short snippet  "},
             {"raw_content", std::string(3100, 'r')}, {"score", 0.9}},
            {{"title", ""}, {"url", "https://a.example/2"}, {"content", "second"}, {"score", 0.5}},
            {{"title", "No link"}, {"content", ""}, {"score", 0.1}},
        });
    }
    std::string search(const std::string& query, bool raw = false, const std::string& key = "tvly-test-key") {
        return run_async(tavily_search(query, "basic", 3, raw, key, search_.base_url()));
    }
    test::FakeSearchServer search_;
};

TEST_F(SearchWebTest, SendsTheServiceRequestAndFormatsResults) {
    // Padding around the content is trimmed, an empty title becomes "(no title)", and a missing
    // URL or empty content drops its line together with the label.
    EXPECT_EQ(search("c++ coroutines"), "### Search Results for: c++ coroutines\n\n"
                                        "**[1] First**\nURL: https://a.example/1\nSnippet:\nshort snippet\n\n"
                                        "**[2] (no title)**\nURL: https://a.example/2\nSnippet:\nsecond\n\n"
                                        "**[3] No link**");
    const auto request = search_.server().requests().at(0);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/search");
    EXPECT_EQ(request.header("Authorization").value_or(""), "Bearer tvly-test-key");
    // JSON objects compare without regard to key order, but an extra or missing field fails the
    // test.
    EXPECT_EQ(request.json(), nlohmann::json({{"query", "c++ coroutines"}, {"search_depth", "basic"},
                                              {"max_results", 3}, {"include_raw_content", false}}));
}

TEST_F(SearchWebTest, RawContentIsCutAtThreeThousandCharacters) {
    const std::string out = search("q", /*raw=*/true);
    // Of the 3100 characters 3000 remain, and the dots are added on top of that limit.
    EXPECT_TRUE(has(out, "**[1] First**\nURL: https://a.example/1\nContent:\n" + std::string(3000, 'r') + "...\n\n"));
    // This holds for the second result too, which has content but no raw_content: raw mode does
    // not fall back to a snippet.
    EXPECT_FALSE(has(out, "Snippet:"));
}

TEST_F(SearchWebTest, ServiceFailuresAreErrTexts) {
    EXPECT_EQ(search("q", false, "wrong"),
              "ERR: tavily_search failed: 401 Client Error: Unauthorized for url: " + search_.base_url() + "/search");
    EXPECT_EQ(run_async(tavily_search("q", "basic", 3, false, "k", "http://127.0.0.1:1")).rfind("ERR: tavily_search failed: ", 0), 0u);
    // A 200 status alone is not enough, as a body that fails to parse must also end as an error
    // text.
    search_.server().enqueue("/search", test::ScriptedReply::text("<html>oops</html>", 200, "text/html"));
    EXPECT_EQ(search("q"), "ERR: tavily_search failed: the search service's reply is not a JSON object");
}

TEST_F(SearchWebTest, TheKeyComesOnlyFromTheConfiguredEnvMap) {
    auto user = config::ConfigManager::default_user_config();
    user["env"] = nlohmann::ordered_json::object();
    user["skills"] = {{"web_search", {{"base_url", search_.base_url()}}}};
    // The file has to be in place before load() reads it, and its base_url points the tool at the
    // fake server.
    test::write_file(home() / "tovalin_r" / "config.json", user.dump());
    set_env("TAVILY_API_KEY", "tvly-test-key");  // the process environment does not count
    config::g_config.load();
    EXPECT_EQ(run_async(tavily_search_tool("q")), "ERR: Missing TAVILY_API_KEY in config env.");
    // The same call now succeeds without another load(), so the tool looks the key up at call
    // time.
    config::g_config.set("env", {{"TAVILY_API_KEY", "tvly-test-key"}});
    EXPECT_EQ(run_async(tavily_search_tool("q", "basic", 1)).rfind("### Search Results for: q\n\n**[1] First**", 0), 0u);
    EXPECT_EQ(search_.server().requests().back().json()["max_results"], 1);
}

}  // namespace
}  // namespace tovalin::skill

/*
 * Answers the web tools with scripted search results and fixture pages, each class on its own
 * FakeHttpServer. The search route checks method, key and query in that order, then builds its
 * reply from a result list that it shares with the test through a pointer. The site registers its
 * routes once, on construction; the pages vary in structure, encoding and size, and two routes
 * only redirect.
 */
#include "support/fake_web_servers.h"

#include <memory>

namespace tovalin::test {

FakeSearchServer::FakeSearchServer(std::string api_key)
    : api_key_(std::move(api_key)), results_(std::make_shared<std::vector<nlohmann::json>>()) {
    // The handler holds its own copies of the key and of the shared pointer, not `this`, so it
    // reads whatever list set_results() stored last.
    server_.route("/search", [key = api_key_, results = results_](const RecordedRequest& request) {
        if (request.method != "POST") return ScriptedReply::json({{"detail", "Method Not Allowed"}}, 405);
        // A missing header reads as "", which never equals "Bearer " plus a key, so even an empty
        // key needs the header.
        if (request.header("Authorization").value_or("") != "Bearer " + key)
            return ScriptedReply::json({{"detail", {{"error", "Unauthorized: missing or invalid API key."}}}}, 401);
        const auto body = request.json();
        if (!body.is_object() || !body.contains("query") || !body["query"].is_string())
            return ScriptedReply::json({{"detail", {{"error", "Invalid request: query is required."}}}}, 400);
        const auto max = body.value("max_results", 5);
        nlohmann::json list = nlohmann::json::array();
        for (const auto& r : *results) {
            // Tested before adding: with max_results 2 and three results, the third pass stops
            // with two in the list. The cast keeps the comparison signed, so a negative limit
            // gives an empty list.
            if (static_cast<int>(list.size()) >= max) break;
            // Works on a copy, because erasing raw_content from the stored result would lose it
            // for a later request that asks for it.
            auto item = r;
            if (!body.value("include_raw_content", false)) item.erase("raw_content");
            list.push_back(item);
        }
        return ScriptedReply::json({{"query", body["query"]},
                                    {"answer", nullptr},
                                    {"images", nlohmann::json::array()},
                                    {"results", list},
                                    {"response_time", 0.42}});
    });
}

// Replaces the vector behind the pointer, not the pointer, which the route has already copied.
void FakeSearchServer::set_results(std::vector<nlohmann::json> results) { *results_ = std::move(results); }

namespace {

ScriptedReply html(std::string body, std::string content_type = "text/html; charset=utf-8") {
    return ScriptedReply::text(std::move(body), 200, std::move(content_type));
}

ScriptedReply redirect(const std::string& to) {
    ScriptedReply reply;
    reply.status = 302;
    reply.headers = {{"Location", to}, {"Content-Type", "text/html"}};
    reply.body = "<a href=\"" + to + "\">moved</a>";
    return reply;
}

}  // namespace

FakeStaticSite::FakeStaticSite() {
    server_.route("/plain", [](const RecordedRequest&) {
        return html(R"(<!DOCTYPE html><html><head><title>T</title><style>p{color:red}</style></head>
<body><header><h1>Site header</h1></header><nav><a href="/">Home</a></nav>
<h1>Page title</h1>
<p>First   paragraph with <b>bold</b>, <em>soft</em> and a <a href="https://example.org/x">link</a>.</p>


<script>var hidden = "script text";</script>
<ul><li>one</li><li>two <code>x_y</code></li></ul>
<ol><li>first</li><li>second</li></ol>
<pre><code>def f():
    return 1</code></pre>
<aside>side note</aside><footer>footer text</footer></body></html>)");
    });
    server_.route("/nested", [](const RecordedRequest&) {
        // Text sits outside the article, in it but outside main, and inside main, so a test can
        // tell which container was read.
        return html(R"(<html><body><p>outside</p><article><h2>Article head</h2><main><h3>Main part</h3>
<p>inside main</p></main><p>after main</p></article></body></html>)");
    });
    server_.route("/article", [](const RecordedRequest&) {
        return html(R"(<html><body><div>menu</div><article><h2>Story</h2><blockquote>quoted
words</blockquote></article></body></html>)");
    });
    server_.route("/table", [](const RecordedRequest&) {
        // One cell holds a pipe and the last row is a cell short of the head.
        return html(R"(<html><body><table><thead><tr><th>Name</th><th>Value</th></tr></thead>
<tbody><tr><td>a|b</td><td>1</td></tr><tr><td>c</td></tr></tbody></table></body></html>)");
    });
    server_.route("/latin1", [](const RecordedRequest&) {
        // These single bytes are not valid UTF-8, so the text comes out right only if the header's
        // charset is used.
        return html("<html><body><p>Caf\xe9 cr\xe8me \xbd</p></body></html>", "text/html; charset=ISO-8859-1");
    });
    server_.route("/gbk", [](const RecordedRequest&) {
        // "中文页面" in GBK, declared only by the page itself.
        return html("<html><head><meta charset=\"gbk\"></head><body><p>\xd6\xd0\xce\xc4\xd2\xb3\xc3\xe6</p></body></html>",
                    "text/html");
    });
    server_.route("/big", [](const RecordedRequest&) {
        // Grows past 5,242,880 bytes by less than one paragraph, then closes the tags.
        std::string page = "<html><body><main>";
        while (page.size() < 5u * 1024 * 1024) page += "<p>Paragraph of filler text that goes on and on.</p>\n";
        return html(page + "</main></body></html>");
    });
    // The address is built per request, since it contains the server's port.
    server_.route("/redirect", [this](const RecordedRequest&) { return redirect(server_.url("/nested")); });
    server_.route("/loop", [this](const RecordedRequest&) { return redirect(server_.url("/loop")); });
}

}  // namespace tovalin::test

/*
 * Fetches pages and queries the search service, giving each outcome back as text for the model.
 * Each of the two request coroutines sends one HTTP request, turns a failed status into an
 * exception, and lets its own catch block make an "ERR: ..." answer of it; cancellations alone are
 * thrown on. A fetched page is then decoded and converted on the worker pool, while a search reply
 * is formatted directly on the caller's loop. tavily_search_tool only gathers key and address from
 * the configuration before handing over to tavily_search, which reads no configuration itself.
 */
#include "builtin/tools/web_tools.h"

#include <cctype>
#include <chrono>
#include <functional>
#include <stdexcept>

#include "builtin/tools/html_to_markdown.h"
#include "builtin/tools/text_charset.h"
#include "builtin/tools/tool_worker_pool.h"
#include "builtin/tools/tool_errors.h"
#include "middleware/config/config_manager.h"
#include "utils/net/http_client.h"
#include "utils/text.h"

namespace tovalin::skill {

namespace asio = boost::asio;
using nlohmann::ordered_json;

namespace {

// A status not listed gives an empty phrase, and the error text simply lacks it: 418 reads "418
// Client Error:  for url: ...", with two spaces.
std::string reason_phrase(int status) {
    switch (status) {
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 410: return "Gone";
        case 422: return "Unprocessable Entity";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return "";
    }
}

bool is_http_url(std::string_view url) {
    auto starts = [&](std::string_view p) {
        if (url.size() < p.size()) return false;
        for (std::size_t i = 0; i < p.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(url[i])) != p[i]) return false;
        return true;
    };
    return starts("http://") || starts("https://");
}

// Lets the formatter take a field of whatever JSON type: null becomes empty, which callers treat
// as absent, and a number or list becomes its JSON text, where get<std::string>() would throw.
std::string result_text(const ordered_json& v) {
    if (v.is_null()) return {};
    if (v.is_string()) return v.get<std::string>();
    return utils::json_dumps(v);
}

}  // namespace

std::string http_status_error_text(int status, const std::string& url) {
    const std::string kind = status >= 500 ? "Server Error" : "Client Error";
    return std::to_string(status) + " " + kind + ": " + reason_phrase(status) + " for url: " + url;
}

asio::awaitable<std::string> fetch_webpage_tool(std::string url) {
    try {
        if (!is_http_url(url)) throw std::invalid_argument("Invalid URL '" + url + "': only http and https addresses can be fetched");
        net::HttpRequest request;
        // Copied, not moved: the address is needed again for the error text and the source line,
        // after the request itself has been moved away.
        request.url = url;
        request.headers = {{"User-Agent", std::string(kBrowserUserAgent)}, {"Accept-Language", "en-US,en;q=0.9"}};
        request.connect_timeout = std::chrono::seconds(15);
        request.idle_timeout = std::chrono::seconds(15);
        request.total_timeout = std::chrono::seconds(15);
        const auto reply = co_await net::request(std::move(request));
        if (!reply.ok()) throw std::runtime_error(http_status_error_text(reply.status, reply.effective_url.empty() ? url : reply.effective_url));
        const std::string content_type(reply.header("Content-Type").value_or(""));
        // Parsing a large page is real work: it runs on the worker pool, not on the caller's loop.
        std::function<std::string()> convert = [body = reply.body, content_type] {
            // The charset is looked for in both the header and the body, and decoding comes first
            // because the converter is handed UTF-8.
            const std::string html = decode_to_utf8(body, declared_charset(content_type, body));
            return html_to_markdown(html);
        };
        // The work owns copies of the body and the content type. A cancelled caller is answered at
        // once while the conversion may still be running, so references to this coroutine's locals
        // would dangle.
        std::string markdown = co_await run_in_worker(std::move(convert));
        // The limit applies to the converted Markdown, not to the downloaded page, and the source
        // line comes on top of it.
        co_return "--- Source: " + url + " ---\n" + utils::cp_cut(markdown, kFetchedPageMaxChars);
    } catch (const std::exception& e) {
        // A cancellation has to travel on to the caller; as an "ERR: ..." text it would look like
        // an ordinary tool answer.
        if (is_cancellation(e)) throw;
        co_return std::string("ERR: fetch_webpage failed: ") + e.what();
    }
}

std::string format_search_results(const std::string& query, const ordered_json& reply, bool include_raw_content) {
    std::vector<std::string> lines{"### Search Results for: " + query, ""};
    const ordered_json* results = reply.is_object() && reply.contains("results") ? &reply["results"] : nullptr;
    if (results && results->is_array()) {
        int index = 0;
        for (const auto& r : *results) {
            // Counted before the type check, so a number is the entry's place in the reply: with a
            // non-object as second of three entries, the answer shows [1] and [3].
            ++index;
            if (!r.is_object()) continue;
            // value() throws on anything but an object, hence the check above. A missing key
            // yields the null default, which ends up as an empty title.
            std::string title = result_text(r.value("title", ordered_json()));
            if (title.empty()) title = "(no title)";
            lines.push_back("**[" + std::to_string(index) + "] " + title + "**");
            const std::string url = result_text(r.value("url", ordered_json()));
            if (!url.empty()) lines.push_back("URL: " + url);
            std::string snippet = utils::trimmed(result_text(r.value(include_raw_content ? "raw_content" : "content", ordered_json())));
            // Trimmed before it is cut, so surrounding blanks do not use up the limit.
            snippet = utils::cp_truncate(snippet, kSearchSnippetMaxChars, "...");
            if (!snippet.empty()) {
                lines.push_back(include_raw_content ? "Content:" : "Snippet:");
                lines.push_back(snippet);
            }
            lines.push_back("");
        }
    }
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    // Drops the blank line left after the last entry. With no results only the heading line
    // remains.
    return utils::trimmed(out);
}

asio::awaitable<std::string> tavily_search(std::string query, std::string search_depth, ordered_json max_results,
                                           bool include_raw_content, std::string api_key, std::string base_url) {
    try {
        while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
        // The query is copied because the heading of the answer needs it after the request.
        // max_results goes out as whatever JSON value the caller gave, unchecked.
        ordered_json body = {{"query", query},
                             {"search_depth", search_depth},
                             {"max_results", max_results},
                             {"include_raw_content", include_raw_content}};
        net::HttpRequest request;
        request.method = "POST";
        request.url = base_url + "/search";
        request.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + api_key}};
        request.body = utils::json_dumps(body);
        request.connect_timeout = std::chrono::seconds(20);
        request.idle_timeout = std::chrono::seconds(20);
        request.total_timeout = std::chrono::seconds(20);
        const auto reply = co_await net::request(std::move(request));
        if (!reply.ok()) throw std::runtime_error(http_status_error_text(reply.status, base_url + "/search"));
        auto parsed = utils::json_parse(reply.body);
        // Covers both text that does not parse and valid JSON of another type, such as a list,
        // before the formatter sees it.
        if (!parsed || !parsed->is_object()) throw std::runtime_error("the search service's reply is not a JSON object");
        co_return format_search_results(query, *parsed, include_raw_content);
    } catch (const std::exception& e) {
        if (is_cancellation(e)) throw;
        co_return std::string("ERR: tavily_search failed: ") + e.what();
    }
}

asio::awaitable<std::string> tavily_search_tool(std::string query, std::string search_depth, ordered_json max_results,
                                                bool include_raw_content) {
    std::string key;
    std::string base_url(kDefaultSearchBaseUrl);
    try {
        // Only the configuration's own env map counts: a variable of the process is not a configured key.
        const auto env = config::g_config.get_env();
        // A missing or non-string entry leaves the key empty, which ends the call below before a
        // request is made.
        if (env.is_object() && env.contains("TAVILY_API_KEY") && env["TAVILY_API_KEY"].is_string())
            key = env["TAVILY_API_KEY"].get<std::string>();
        // An absent, non-string or empty setting keeps the default address.
        const auto configured = config::g_config.get("skills.web_search.base_url");
        if (configured.is_string() && !configured.get<std::string>().empty()) base_url = configured.get<std::string>();
    } catch (const std::exception& e) {
        if (is_cancellation(e)) throw;
        co_return std::string("ERR: tavily_search failed: ") + e.what();
    }
    if (key.empty()) co_return "ERR: Missing TAVILY_API_KEY in config env.";
    co_return co_await tavily_search(std::move(query), std::move(search_depth), std::move(max_results),
                                     include_raw_content, std::move(key), std::move(base_url));
}

}  // namespace tovalin::skill

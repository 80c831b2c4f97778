#pragma once
// The two web tools: fetching a page as Markdown and searching the web through the search service.
// Both go through the application's HTTP client and never block the caller's loop.

#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace tovalin::skill {

inline constexpr std::size_t kFetchedPageMaxChars = 15000;
inline constexpr std::size_t kSearchSnippetMaxChars = 3000;
inline constexpr std::string_view kBrowserUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
    "Safari/537.36";
// Where the search service answers unless the configuration's "skills.web_search.base_url" says otherwise.
inline constexpr std::string_view kDefaultSearchBaseUrl = "https://api.tavily.com";

boost::asio::awaitable<std::string> fetch_webpage_tool(std::string url);

// Key from the configuration's `env` map (TAVILY_API_KEY), address from the configuration.
boost::asio::awaitable<std::string> tavily_search_tool(std::string query, std::string search_depth = "basic",
                                                       nlohmann::ordered_json max_results = 3,
                                                       bool include_raw_content = false);

// The search itself with its key and address given.
boost::asio::awaitable<std::string> tavily_search(std::string query, std::string search_depth,
                                                  nlohmann::ordered_json max_results, bool include_raw_content,
                                                  std::string api_key, std::string base_url);

// The Markdown answer built from the service's JSON reply.
std::string format_search_results(const std::string& query, const nlohmann::ordered_json& reply,
                                  bool include_raw_content);

// The text of a failed HTTP status: "404 Client Error: Not Found for url: {url}".
std::string http_status_error_text(int status, const std::string& url);

}  // namespace tovalin::skill

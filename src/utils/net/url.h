#pragma once
// Percent-encoding for the parts of an address that callers fill from data: query parameters and single
// path segments (an id with "/", "?" or ".." in it must stay one segment of the intended path).

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovalin::net {

using QueryParams = std::vector<std::pair<std::string, std::string>>;

// Every byte but the unreserved ones (A-Z a-z 0-9 - . _ ~) as %XX (upper-case hex).
std::string percent_encode(std::string_view text);

// One path segment: percent_encode, and "." or ".." written as %2E so the transfer does not resolve it
// as a step up or a no-op.
std::string path_segment(std::string_view text);

// "a=1&b=x%20y" in the given order; empty for no parameters.
std::string query_string(const QueryParams& params);

// `url` with the query appended ("?" or "&" as the address already has one); unchanged for none.
std::string with_query(std::string url, const QueryParams& params);

}  // namespace tovalin::net

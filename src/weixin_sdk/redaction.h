#pragma once
// Masks secrets before a request or reply reaches a log line.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovalin::weixin {

// "<redacted>" for a token of 6 characters or fewer, else its first 6 characters and one "*" for each
// further character.
std::string redact_token(std::string_view token);

// The string values of secret-bearing keys ("context_token", "bot_token", "token", "authorization",
// "Authorization", the media keys and upload addresses, "typing_ticket") become "<redacted>"; a result
// longer than 200 characters is cut to 200 and followed by "...(truncated, totalLen={n})". A bearer
// token in plain text ("Bearer x") and every occurrence of `known_secret` (when it has at least 4
// characters) are masked too.
std::string redact_body(std::string_view body, std::string_view known_secret = {});

// The address without its query.
std::string redact_url(std::string_view url);

// A copy in which Authorization shows "Bearer " and the masked token.
std::vector<std::pair<std::string, std::string>> redact_headers(std::vector<std::pair<std::string, std::string>> headers);

}  // namespace tovalin::weixin

/*
 * Makes tokens, bodies, URLs and headers fit for logging by replacing or cutting their secret
 * parts. Bodies are searched by field name, by bearer scheme and for a secret the caller knows;
 * headers reuse the token form.
 */
#include "weixin_sdk/redaction.h"

#include "utils/regex.h"
#include "utils/text.h"

namespace tovalin::weixin {

// Counts characters, not bytes: "abcdefghij" becomes "abcdef****". With six or fewer, the kept
// beginning would be the whole token.
std::string redact_token(std::string_view token) {
    const auto length = utils::cp_length(token);
    if (length <= 6) return "<redacted>";
    return utils::cp_cut(token, 6) + std::string(length - 6, '*');
}

std::string redact_body(std::string_view body, std::string_view known_secret) {
    // Group 1 keeps the name and the value's opening quote. An escaped quote does not end the
    // value, so "token":"a\"b" becomes "token":"<redacted>".
    static const utils::Regex kSecret(
        R"re(("(?:context_token|bot_token|token|authorization|Authorization|aeskey|aes_key|upload_param|)re"
        R"re(thumb_upload_param|encrypt_query_param|typing_ticket)"\s*:\s*")(?:[^"\\]|\\.)*")re");
    // A peer that echoes the request (a 401 page, a proxy's error) shows the bearer token as plain text.
    static const utils::Regex kBearer(R"re(([Bb]earer\s+)[^\s"',;}\]]+)re");
    std::string redacted = kBearer.sub(kSecret.sub(body, R"(\1<redacted>")"), "\\1<redacted>");
    if (known_secret.size() >= 4) {
        for (auto at = redacted.find(known_secret); at != std::string::npos; at = redacted.find(known_secret, at)) {
            redacted.replace(at, known_secret.size(), "<redacted>");
        }
    }
    // Cutting comes last, because a secret lying across the cut would no longer match whole. The
    // total counts the redacted text.
    const auto length = utils::cp_length(redacted);
    if (length <= 200) return redacted;
    return utils::cp_cut(redacted, 200) + "...(truncated, totalLen=" + std::to_string(length) + ")";
}

// Without a "?" find answers npos, and the whole URL is kept.
std::string redact_url(std::string_view url) { return std::string(url.substr(0, url.find('?'))); }

std::vector<std::pair<std::string, std::string>> redact_headers(std::vector<std::pair<std::string, std::string>> headers) {
    for (auto& [name, value] : headers) {
        if (name != "Authorization" && name != "authorization") continue;
        // The scheme stays readable: "Bearer abcdefgh" becomes "Bearer abcdef**".
        if (value.rfind("Bearer ", 0) == 0) {
            value = "Bearer " + redact_token(std::string_view(value).substr(7));
        } else {
            value = redact_token(value);
        }
    }
    return headers;
}

}  // namespace tovalin::weixin

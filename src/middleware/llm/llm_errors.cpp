/*
 * Builds the error objects of the LLM layer and turns raw HTTP failure data into typed values. A
 * status code, with the error code and text for some statuses, becomes a ProviderErrorKind; a
 * Retry-After header becomes a number of seconds. Both results can be handed to the ProviderError
 * constructor, whose fields the mapping to LLMException reads later. Nothing here keeps state
 * between calls, and unusable header text gives an empty optional instead of an exception.
 */
#include "middleware/llm/llm_errors.h"
#include "utils/text.h"

#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace tovalin::llm {

// The base class is initialised before the members, so runtime_error copies the text first and
// only then does message_ take the string over. Moving it into the base instead would leave
// message_ without the text.
LLMException::LLMException(std::string message, std::optional<std::string> model, bool retryable)
    : std::runtime_error(message), message_(std::move(message)), model_(std::move(model)), retryable_(retryable) {}

std::string_view to_string(ProviderErrorKind kind) {
    switch (kind) {
        case ProviderErrorKind::timeout: return "timeout";
        case ProviderErrorKind::rate_limit: return "rate_limit";
        case ProviderErrorKind::connection: return "connection";
        case ProviderErrorKind::authentication: return "authentication";
        case ProviderErrorKind::content_policy: return "content_policy";
        case ProviderErrorKind::bad_request: return "bad_request";
        case ProviderErrorKind::other: return "other";
    }
    return "other";
}

// The message is moved into the base and kept nowhere else, so what() is the one place to read it.
ProviderError::ProviderError(ProviderErrorKind kind, std::string message, int status_code, std::string body,
                             std::optional<double> retry_after)
    : std::runtime_error(std::move(message)),
      kind_(kind),
      status_code_(status_code),
      body_(std::move(body)),
      retry_after_(retry_after) {}

namespace {

// Both inputs are lower-cased, so words in the list must be lower case to match. A hit in either
// one is enough: code "Content_Filter" with an empty message gives true.
bool names_content_policy(std::string_view error_code, std::string_view message) {
    const std::string code = utils::ascii_lower(error_code);
    const std::string text = utils::ascii_lower(message);
    for (std::string_view word : {"content_filter", "content_policy", "content policy", "content management policy",
                                  "content filter"}) {
        if (code.find(word) != std::string::npos || text.find(word) != std::string::npos) return true;
    }
    return false;
}

// An IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"), the only date form Retry-After is sent in today.
std::optional<std::chrono::system_clock::time_point> parse_http_date(std::string_view text) {
    char weekday[4] = {}, month[4] = {}, zone[4] = {};
    int day = 0, year = 0, hour = 0, minute = 0, second = 0;
    // sscanf needs a terminated string, which a string_view does not promise.
    const std::string copy(text);
    // All eight fields must convert. The widths keep each word within its 4-byte buffer, three
    // letters plus the terminator.
    if (std::sscanf(copy.c_str(), "%3[A-Za-z], %2d %3[A-Za-z] %4d %2d:%2d:%2d %3s", weekday, &day, month, &year, &hour,
                    &minute, &second, zone) != 8) {
        return std::nullopt;
    }
    static constexpr std::array<std::string_view, 12> months = {"jan", "feb", "mar", "apr", "may", "jun",
                                                                "jul", "aug", "sep", "oct", "nov", "dec"};
    const std::string m = utils::ascii_lower(month);
    unsigned month_number = 0;
    for (unsigned i = 0; i < months.size(); ++i) {
        if (months[i] == m) month_number = i + 1;
    }
    // month_number is still 0 when no name matched. Second 60 is let through for a leap second;
    // the addition below then carries it into the next minute.
    if (month_number == 0 || utils::ascii_lower(zone) != "gmt" || hour > 23 || minute > 59 || second > 60) return std::nullopt;
    const std::chrono::year_month_day date{std::chrono::year{year}, std::chrono::month{month_number},
                                           std::chrono::day{static_cast<unsigned>(day)}};
    // Rejects days the month does not have, such as 31 Feb, which the field widths alone would
    // accept.
    if (!date.ok()) return std::nullopt;
    return std::chrono::sys_days{date} + std::chrono::hours{hour} + std::chrono::minutes{minute} +
           std::chrono::seconds{second};
}

}  // namespace

ProviderErrorKind provider_error_kind_for_status(int status_code, std::string_view error_code, std::string_view message) {
    switch (status_code) {
        case 401:
        case 403: return ProviderErrorKind::authentication;
        case 429: return ProviderErrorKind::rate_limit;
        case 408:
        case 504: return ProviderErrorKind::timeout;
        // These statuses cover both a malformed request and refused content, so the provider's
        // code and text decide between them.
        case 400:
        case 413:
        case 422:
            return names_content_policy(error_code, message) ? ProviderErrorKind::content_policy
                                                             : ProviderErrorKind::bad_request;
        default: return ProviderErrorKind::other;
    }
}

std::optional<double> parse_retry_after(std::string_view header, std::chrono::system_clock::time_point now) {
    const std::string_view text = utils::trim(header);
    if (text.empty()) return std::nullopt;
    // The first character picks the format, so "-5" is tried as a date and gives nullopt. The cast
    // matters because isdigit is undefined for negative char values.
    if (std::isdigit(static_cast<unsigned char>(text.front()))) {
        double seconds = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
        // The number must fill the whole text: "120" gives 120, while "120s" stops at the "s" and
        // is rejected.
        if (ec != std::errc{} || end != text.data() + text.size() || !std::isfinite(seconds)) return std::nullopt;
        return seconds;
    }
    const auto when = parse_http_date(text);
    if (!when) return std::nullopt;
    const double delta = std::chrono::duration<double>(*when - now).count();
    // A date already past means no wait: 30 seconds ago gives a delta of -30, answered as 0.
    return delta > 0 ? delta : 0.0;
}

}  // namespace tovalin::llm

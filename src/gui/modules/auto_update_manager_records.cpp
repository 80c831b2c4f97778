/*
 * Holds the pure logic beneath the updater's records: status names, progress figures, the
 * cache.json text, local timestamps, the ordering of release versions and the handling of
 * addresses. cache_file_text and parse_cache_file are a pair that must agree on keys and types, as
 * local_isoformat and parse_local_isoformat must agree on the time format. A version comparison
 * first breaks both texts into a Version and then walks the fields from the most to the least
 * significant. The address functions let libcurl's URL parser do the splitting and resolving.
 * Nothing here keeps changing state between calls, and bad input comes back as nullopt, false or
 * an exception, depending on the function.
 */
#include "gui/modules/auto_update_manager_records.h"

#include <cmath>
#include <ctime>
#include <limits>
#include <memory>
#include <vector>

#include <curl/curl.h>

#include "utils/regex.h"
#include "utils/text.h"

namespace tovalin::gui {

using utils::ordered_json;

// The status's number is the index into the table, so the names must stand in the order of the
// enumerators, counted from 0. A new status needs its name at the same position.
std::string_view status_name(UpdateStatus status) {
    static constexpr std::string_view names[] = {"IDLE",       "CHECKING",   "AVAILABLE", "DOWNLOADING", "PAUSED",
                                                 "DOWNLOADED", "INSTALLING", "COMPLETED", "ERROR",       "CANCELLED"};
    return names[static_cast<int>(status)];
}

// A fraction from 0 to 1, not a figure out of 100. An unknown total (zero or less) gives 0, which
// also avoids the division by zero, and 150 bytes of an announced 100 give 1.0.
double DownloadProgress::percentage() const {
    if (total_size <= 0) return 0.0;
    return std::min(1.0, static_cast<double>(downloaded) / static_cast<double>(total_size));
}

// Remaining bytes over the current speed: 300 of 1000 bytes at 100 per second leave 7 seconds.
// Without a speed or a total the answer is infinity, so a caller must test for that before
// formatting it.
double DownloadProgress::eta_seconds() const {
    if (speed <= 0 || total_size <= 0) return std::numeric_limits<double>::infinity();
    return static_cast<double>(total_size - downloaded) / speed;
}

// ---- cache.json -----------------------------------------------------------------------------------

namespace {

// An absent value is written as JSON null, so the key stays in the file; parse_cache_file reads
// null and a missing key alike.
ordered_json optional_text(const std::optional<std::string>& value) {
    return value ? ordered_json(*value) : ordered_json(nullptr);
}

}  // namespace

// The keys come out in the order they are assigned here. Renaming one, or changing its type, needs
// the same change in parse_cache_file, which throws on a wrong type.
std::string cache_file_text(const UpdateCache& cache) {
    ordered_json j;
    j["version"] = cache.version;
    j["download_path"] = cache.download_path.string();
    j["checksum"] = optional_text(cache.checksum);
    j["downloaded_size"] = cache.downloaded_size;
    j["total_size"] = cache.total_size;
    j["timestamp"] = cache.timestamp;
    j["installed"] = cache.installed;
    j["force_update"] = cache.force_update;
    j["signature"] = optional_text(cache.signature);
    return utils::json_dumps(j, {.indent = 2, .ensure_ascii = true});
}

// The version and the download path must be present; the other fields fall back to nullopt, 0,
// false or `now_timestamp`, so a cache file that lacks them still loads. A field that is present
// with the wrong type throws std::runtime_error instead of taking its default.
UpdateCache parse_cache_file(std::string_view text, const std::string& now_timestamp) {
    std::string error;
    auto parsed = utils::json_parse(text, &error);
    if (!parsed) throw std::runtime_error("invalid JSON: " + error);
    if (!parsed->is_object()) throw std::runtime_error("cache.json is not a JSON object");
    const auto& j = *parsed;
    auto required_text = [&](const char* key) {
        auto it = j.find(key);
        if (it == j.end()) throw std::runtime_error(std::string("missing key '") + key + "'");
        if (!it->is_string()) throw std::runtime_error(std::string("'") + key + "' is not a text");
        return it->get<std::string>();
    };
    auto optional_text_field = [&](const char* key) -> std::optional<std::string> {
        auto it = j.find(key);
        if (it == j.end() || it->is_null()) return std::nullopt;
        if (!it->is_string()) throw std::runtime_error(std::string("'") + key + "' is not a text");
        return it->get<std::string>();
    };
    // A number written with a fraction, such as 10.0, is refused too, because JSON parsing gives
    // it a floating-point type.
    auto integer = [&](const char* key) -> std::int64_t {
        auto it = j.find(key);
        if (it == j.end()) return 0;
        if (!it->is_number_integer()) throw std::runtime_error(std::string("'") + key + "' is not an integer");
        return it->get<std::int64_t>();
    };
    auto boolean = [&](const char* key) {
        auto it = j.find(key);
        if (it == j.end()) return false;
        if (!it->is_boolean()) throw std::runtime_error(std::string("'") + key + "' is not a boolean");
        return it->get<bool>();
    };
    UpdateCache cache;
    cache.version = required_text("version");
    cache.download_path = required_text("download_path");
    cache.checksum = optional_text_field("checksum");
    cache.downloaded_size = integer("downloaded_size");
    cache.total_size = integer("total_size");
    auto stamp = optional_text_field("timestamp");
    cache.timestamp = stamp ? *stamp : now_timestamp;
    cache.installed = boolean("installed");
    cache.force_update = boolean("force_update");
    cache.signature = optional_text_field("signature");
    return cache;
}

// Writes seconds since the epoch as local time without a zone, so the text can be read back
// correctly only under the same time zone rules. Flooring keeps the fraction positive before the
// epoch as well: -0.25 becomes second -1 plus 750000 microseconds.
std::string local_isoformat(double seconds) {
    const double whole = std::floor(seconds);
    auto micro = static_cast<long>(std::llround((seconds - whole) * 1e6));
    auto t = static_cast<std::time_t>(whole);
    // Rounding can reach a full second: 1.9999997 gives 1000000 microseconds, which would print as
    // seven digits. The carry turns it into second 2 with no fraction.
    if (micro >= 1'000'000) {
        micro -= 1'000'000;
        ++t;
    }
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string out = buf;
    if (micro != 0) {
        char frac[32];
        std::snprintf(frac, sizeof frac, ".%06ld", micro);
        out += frac;
    }
    return out;
}

// Reads what local_isoformat writes, and also a space in place of the T and a time without
// seconds. A text with a zone suffix does not match and gives nullopt.
std::optional<double> parse_local_isoformat(std::string_view text) {
    static const utils::Regex pattern(
        R"(^(\d{4})-(\d{2})-(\d{2})[T ](\d{2}):(\d{2})(?::(\d{2})(?:\.(\d{1,6}))?)?$)");
    auto m = pattern.match(text);
    if (!m) return std::nullopt;
    std::tm tm{};
    tm.tm_year = std::stoi(m->str(1)) - 1900;
    tm.tm_mon = std::stoi(m->str(2)) - 1;
    tm.tm_mday = std::stoi(m->str(3));
    tm.tm_hour = std::stoi(m->str(4));
    tm.tm_min = std::stoi(m->str(5));
    tm.tm_sec = m->group(6) ? std::stoi(m->str(6)) : 0;
    // A negative value makes mktime work out whether daylight saving applies at that date; 0 would
    // shift summer times by the offset.
    tm.tm_isdst = -1;
    // mktime does not refuse values outside their range but rolls them over: hour 25 would become
    // 01 of the next day. They are therefore turned away before the call.
    if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 59) {
        return std::nullopt;
    }
    const std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1)) return std::nullopt;
    double fraction = 0.0;
    if (auto f = m->group(7)) {
        std::string digits(*f);
        // The digits are decimal places, so they are filled up on the right: "5" becomes "500000",
        // half a second. Read without the padding it would count as 5 microseconds.
        digits.resize(6, '0');
        fraction = std::stod(digits) / 1e6;
    }
    return static_cast<double>(t) + fraction;
}

// ---- release versions -----------------------------------------------------------------------------

InvalidVersion::InvalidVersion(std::string_view text)
    : std::invalid_argument("Invalid version: '" + std::string(text) + "'") {}

namespace {

// A numeral of any length, compared by value.
int compare_numbers(std::string_view a, std::string_view b) {
    // One digit always stays, so "000" becomes "0" and not an empty text.
    auto strip = [](std::string_view s) {
        while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
        return s;
    };
    a = strip(a);
    b = strip(b);
    // Without leading zeros the longer numeral is the larger one, and at equal length text order
    // is number order. "0010" against "9" becomes "10" against "9" and is decided by length; no
    // conversion takes place, so nothing can overflow.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    const int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// A version taken apart. Numbers stay as digit texts because the grammar sets no limit on their
// length; compare_numbers orders them. The "0" defaults stand for a label without a number, so
// "1.0rc" equals "1.0rc0".
struct Version {
    std::string epoch = "0";
    std::vector<std::string> release;
    // Pre-release: phase 0 a, 1 b, 2 rc.
    bool has_pre = false;
    int pre_phase = 0;
    std::string pre_number = "0";
    bool has_post = false;
    std::string post_number = "0";
    bool has_dev = false;
    std::string dev_number = "0";
    std::vector<std::string> local;
};

// An empty text does not count as a number.
bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// Follows the PEP 440 grammar, ignoring case and surrounding blanks, and throws InvalidVersion for
// anything else. "v1.0-RC.2" gives release {1}, phase 2 and pre-release number 2.
Version parse_version(std::string_view text) {
    static const utils::Regex pattern(R"(
        ^\s*v?
        (?:(?P<epoch>[0-9]+)!)?
        (?P<release>[0-9]+(?:\.[0-9]+)*)
        (?P<pre>[-_\.]?(?P<pre_l>alpha|a|beta|b|preview|pre|c|rc)[-_\.]?(?P<pre_n>[0-9]+)?)?
        (?P<post>(?:-(?P<post_n1>[0-9]+))|(?:[-_\.]?(?P<post_l>post|rev|r)[-_\.]?(?P<post_n2>[0-9]+)?))?
        (?P<dev>[-_\.]?(?P<dev_l>dev)[-_\.]?(?P<dev_n>[0-9]+)?)?
        (?:\+(?P<local>[a-z0-9]+(?:[-_\.][a-z0-9]+)*))?
        \s*$)",
                                      utils::kIgnoreCase | utils::kVerbose);
    auto m = pattern.match(text);
    if (!m) throw InvalidVersion(text);
    Version v;
    if (m->group("epoch")) v.epoch = m->str("epoch");
    // The loop below drops trailing zero segments but keeps the first one, so "1.0.0" and "1" hold
    // the same release and "0.0" stays {0}.
    for (auto& part : utils::split_dotted(m->str("release"))) v.release.push_back(part);
    while (v.release.size() > 1 && compare_numbers(v.release.back(), "0") == 0) v.release.pop_back();
    if (m->group("pre")) {
        v.has_pre = true;
        const auto label = utils::ascii_lower(m->str("pre_l"));
        // "c", "pre" and "preview" are other spellings of rc and share its phase 2.
        v.pre_phase = (label == "a" || label == "alpha") ? 0 : (label == "b" || label == "beta") ? 1 : 2;
        if (m->group("pre_n")) v.pre_number = m->str("pre_n");
    }
    if (m->group("post")) {
        v.has_post = true;
        // A bare "-1" after the release is a post-release too: "1.0-1" equals "1.0.post1".
        if (m->group("post_n1")) v.post_number = m->str("post_n1");
        else if (m->group("post_n2")) v.post_number = m->str("post_n2");
    }
    if (m->group("dev")) {
        v.has_dev = true;
        if (m->group("dev_n")) v.dev_number = m->str("dev_n");
    }
    if (m->group("local")) {
        std::string local = utils::ascii_lower(m->str("local"));
        std::string part;
        // The added dot closes the last segment, which would otherwise be lost. All three
        // separators split alike, so "+build-1" and "+build.1" are equal.
        for (char c : local + ".") {
            if (c == '.' || c == '-' || c == '_') {
                v.local.push_back(part);
                part.clear();
            } else {
                part += c;
            }
        }
    }
    return v;
}

int sign(int c) { return c < 0 ? -1 : (c > 0 ? 1 : 0); }

}  // namespace

int compare_versions(std::string_view a_text, std::string_view b_text) {
    const Version a = parse_version(a_text);
    const Version b = parse_version(b_text);
    // The epoch outranks the whole release: "1!1.0" is newer than "2.0".
    if (int c = compare_numbers(a.epoch, b.epoch)) return c;
    for (std::size_t i = 0; i < std::max(a.release.size(), b.release.size()); ++i) {
        // Trailing zeros were dropped, so a missing segment is smaller than any present one only when
        // that one is not zero; compare against "0".
        const std::string_view x = i < a.release.size() ? std::string_view(a.release[i]) : "0";
        const std::string_view y = i < b.release.size() ? std::string_view(b.release[i]) : "0";
        if (int c = compare_numbers(x, y)) return c;
    }
    // Pre-release key: a development release without pre- or post-release sorts before every
    // pre-release of its release; no pre-release sorts after them all.
    auto pre_rank = [](const Version& v) { return (!v.has_pre && !v.has_post && v.has_dev) ? 0 : (v.has_pre ? 1 : 2); };
    if (int c = pre_rank(a) - pre_rank(b)) return sign(c);
    // The ranks are equal by now, so either both versions have a pre-release or neither has. The
    // phase counts before the number: b1 is newer than a9.
    if (a.has_pre && b.has_pre) {
        if (int c = a.pre_phase - b.pre_phase) return sign(c);
        if (int c = compare_numbers(a.pre_number, b.pre_number)) return c;
    }
    if (a.has_post != b.has_post) return a.has_post ? 1 : -1;
    if (a.has_post) {
        if (int c = compare_numbers(a.post_number, b.post_number)) return c;
    }
    // A development release comes before the same version without the label, and this is reached
    // only when release, pre-release and post-release are equal.
    if (a.has_dev != b.has_dev) return a.has_dev ? -1 : 1;
    if (a.has_dev) {
        if (int c = compare_numbers(a.dev_number, b.dev_number)) return c;
    }
    // Local labels: none sorts first; segments compare numerically when numeric, numeric ones above
    // alphanumeric ones, and a longer label above its prefix.
    if (a.local.empty() != b.local.empty()) return a.local.empty() ? -1 : 1;
    for (std::size_t i = 0; i < std::min(a.local.size(), b.local.size()); ++i) {
        const bool an = all_digits(a.local[i]);
        const bool bn = all_digits(b.local[i]);
        if (an != bn) return an ? 1 : -1;
        if (an) {
            if (int c = compare_numbers(a.local[i], b.local[i])) return c;
        } else if (int c = sign(a.local[i].compare(b.local[i]))) {
            return c;
        }
    }
    if (a.local.size() != b.local.size()) return a.local.size() < b.local.size() ? -1 : 1;
    return 0;
}

// ---- what the update service may send --------------------------------------------------------------

bool is_safe_version_text(std::string_view version) {
    // The allowed characters leave out slashes, blanks, quotes and "!", so a version with an epoch
    // is refused here although compare_versions accepts it. Passing this check does not make the
    // text a valid version: "abc" passes too.
    if (version.empty() || version.size() > 64) return false;
    if (version.find("..") != std::string_view::npos) return false;
    for (char c : version) {
        const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
                        c == '_' || c == '+' || c == '-';
        if (!ok) return false;
    }
    return true;
}

namespace {

struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

struct UrlParts {
    std::string scheme;
    std::string host;
    std::string path;
};

// The zero flags make libcurl refuse a text without a scheme instead of guessing one. A part the
// address does not have stays empty in the result.
std::optional<UrlParts> split_url(std::string_view url) {
    std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
    if (!handle) return std::nullopt;
    // libcurl needs a null-terminated text, which a string_view does not promise.
    const std::string text(url);
    if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
    UrlParts parts;
    auto get = [&](CURLUPart part, std::string& out) {
        char* value = nullptr;
        if (curl_url_get(handle.get(), part, &value, 0) == CURLUE_OK && value) out = value;
        // libcurl allocates the returned text for the caller, so it is copied first and then
        // released here.
        curl_free(value);
    };
    get(CURLUPART_SCHEME, parts.scheme);
    get(CURLUPART_HOST, parts.host);
    get(CURLUPART_PATH, parts.path);
    return parts;
}

bool alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

// Takes the ending from the last path segment, so a query is ignored: "app-3.0.tar.gz?x=1" gives
// ".tar.gz". A segment without a usable ending gives `platform_default`, while an ending with
// unfit characters or length throws.
std::string package_extension(std::string_view url, std::string_view platform_default) {
    std::string path;
    if (auto parts = split_url(url)) {
        path = parts->path;
    } else {
        // libcurl could not parse the address, so the query and fragment are cut off by hand.
        path = std::string(url.substr(0, url.find_first_of("?#")));
    }
    const std::string segment = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    const std::string lower = utils::ascii_lower(segment);
    std::string ending;
    // The length test asks for a name before the ending. The case is ignored for the match, but
    // the ending is returned as written.
    if (lower.size() > 7 && lower.ends_with(".tar.gz")) {
        ending = segment.substr(segment.size() - 7);
    } else if (auto dot = segment.rfind('.'); dot != std::string::npos && dot > 0 && dot + 1 < segment.size()) {
        // A dot at the very start or end of the segment is no ending: ".hidden" and "app." both
        // take the platform's default.
        ending = segment.substr(dot);
    } else {
        return std::string(platform_default);
    }
    // Returned before the check below, which would refuse the second dot.
    if (utils::ascii_lower(ending) == ".tar.gz") return ending;
    // The dot plus one to ten letters or digits; ".ex%20e" fails on the percent sign.
    bool ok = ending.size() >= 2 && ending.size() <= 11;
    for (std::size_t i = 1; ok && i < ending.size(); ++i) ok = alnum(ending[i]);
    if (!ok) throw std::runtime_error("Unsupported package file ending: '" + ending + "'");
    return ending;
}

std::optional<std::string> refused_url_reason(std::string_view url, bool allow_loopback_http) {
    auto parts = split_url(url);
    if (!parts) return "Invalid address: '" + utils::without_url_credentials(url) + "'";
    const auto scheme = utils::ascii_lower(parts->scheme);
    if (scheme == "https") return std::nullopt;
    if (scheme == "http" && allow_loopback_http && parts->host == "127.0.0.1") return std::nullopt;
    return "Refused insecure address (https required): '" + utils::without_url_credentials(url) + "'";
}

std::optional<std::string> resolve_url(std::string_view base, std::string_view reference) {
    std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
    if (!handle) return std::nullopt;
    const std::string base_text(base), ref_text(reference);
    if (curl_url_set(handle.get(), CURLUPART_URL, base_text.c_str(), 0) != CURLUE_OK) return std::nullopt;
    // Setting the URL again on a handle that already holds one resolves a relative reference
    // against it, so the base must go in first. With base path /a/b.json the reference "c.zip"
    // gives /a/c.zip; an absolute reference replaces the base.
    if (curl_url_set(handle.get(), CURLUPART_URL, ref_text.c_str(), 0) != CURLUE_OK) return std::nullopt;
    char* value = nullptr;
    std::optional<std::string> out;
    if (curl_url_get(handle.get(), CURLUPART_URL, &value, 0) == CURLUE_OK && value) out = value;
    curl_free(value);
    return out;
}

// Appends the parameters in the given order, names and values both percent-encoded. The base is
// taken as it is, and without parameters it comes back unchanged.
std::string url_with_query(std::string_view base, const std::vector<std::pair<std::string, std::string>>& params) {
    auto encode = [](std::string_view text) {
        static constexpr char hex[] = "0123456789ABCDEF";
        std::string out;
        // Bytes are taken as unsigned so that the shift below yields an index from 0 to 15 for
        // non-ASCII bytes too. UTF-8 is encoded byte by byte, and a blank becomes %20, not a plus
        // sign.
        for (unsigned char c : text) {
            if (alnum(static_cast<char>(c)) || c == '-' || c == '.' || c == '_' || c == '~') {
                out += static_cast<char>(c);
            } else {
                out += '%';
                out += hex[c >> 4];
                out += hex[c & 15];
            }
        }
        return out;
    };
    std::string url(base);
    // A base that already has a query is continued with "&", since a second "?" would become part
    // of a value.
    char sep = url.find('?') == std::string::npos ? '?' : '&';
    for (const auto& [name, value] : params) {
        url += sep;
        url += encode(name) + "=" + encode(value);
        sep = '&';
    }
    return url;
}

}  // namespace tovalin::gui

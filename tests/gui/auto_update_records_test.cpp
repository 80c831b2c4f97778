// The update manager's records and pure rules: cache.json's exact text, release-version ordering
// against Debian's python3-packaging, and the checks on what the update service sends.

#include <cmath>
#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "gui/modules/auto_update_manager_records.h"
#include "python_oracle_helper.h"
#include "support/temp_home.h"

namespace tovalin::gui {
namespace {

// Fixture for the tests whose results depend on local time. Timestamps in the cache are local
// times without an offset, so fixed texts such as 05:46:40 only hold while the zone is pinned to
// UTC.
class UpdateRecords : public test::TempHome {
protected:
    void SetUp() override {
        set_env("TZ", "UTC");
        // Setting the variable alone is not enough: tzset makes the C library reread TZ, which
        // some local-time functions are not required to do themselves.
        tzset();
    }
    void TearDown() override {
        test::TempHome::TearDown();
        // This comes after the base teardown so the C library takes up whatever TZ is left in the
        // environment at that point; called earlier, it could keep this test's zone for later
        // ones.
        tzset();
    }
};

TEST_F(UpdateRecords, CacheFileIsWrittenByteForByteAndReadBack) {
    UpdateCache cache;
    cache.version = "1.2.3";
    cache.download_path = "/home/u/tovalin_r/updates/update_1.2.3.tar.gz";
    cache.checksum = "ab" + std::string(62, 'c');
    cache.downloaded_size = 800;
    cache.total_size = 800;
    // 1765000000 is 20428 whole days plus 20800 seconds, which gives 2025-12-06 05:46:40 in UTC;
    // the .25 has to appear as six digits, .250000.
    cache.timestamp = local_isoformat(1'765'000'000.25);  // with microseconds
    cache.force_update = true;
    // Key order, the two-space indent and the missing final newline are all part of the format.
    // The fields left unset above show their defaults: installed is false and an absent signature
    // is written as null, not dropped.
    const std::string expected =
        "{\n"
        "  \"version\": \"1.2.3\",\n"
        "  \"download_path\": \"/home/u/tovalin_r/updates/update_1.2.3.tar.gz\",\n"
        "  \"checksum\": \"ab" + std::string(62, 'c') + "\",\n"
        "  \"downloaded_size\": 800,\n"
        "  \"total_size\": 800,\n"
        "  \"timestamp\": \"2025-12-06T05:46:40.250000\",\n"
        "  \"installed\": false,\n"
        "  \"force_update\": true,\n"
        "  \"signature\": null\n"
        "}";
    EXPECT_EQ(cache_file_text(cache), expected);

    // The second argument is the timestamp to fall back on. The file has its own, so "unused" must
    // not show up in the result.
    auto back = parse_cache_file(expected, "unused");
    EXPECT_EQ(back.version, "1.2.3");
    EXPECT_EQ(back.download_path, cache.download_path);
    EXPECT_EQ(back.checksum, cache.checksum);
    EXPECT_EQ(back.downloaded_size, 800);
    EXPECT_EQ(back.timestamp, "2025-12-06T05:46:40.250000");
    EXPECT_TRUE(back.force_update);
    EXPECT_FALSE(back.signature);
}

TEST_F(UpdateRecords, NonAsciiIsEscapedAndWholeSecondsHaveNoFraction) {
    UpdateCache cache;
    cache.version = "2.0";
    cache.download_path = "/home/用户/tovalin_r/updates/update_2.0.zip";
    cache.timestamp = local_isoformat(1'765'000'000.0);
    cache.signature = "c2ln";
    const auto text = cache_file_text(cache);
    EXPECT_NE(text.find("\"/home/\\u7528\\u6237/tovalin_r"), std::string::npos) << text;
    EXPECT_NE(text.find("\"timestamp\": \"2025-12-06T05:46:40\","), std::string::npos) << text;
    // Matching through the closing brace also proves that signature is the last key and has no
    // trailing comma.
    EXPECT_NE(text.find("\"force_update\": false,\n  \"signature\": \"c2ln\"\n}"), std::string::npos) << text;
    EXPECT_EQ(parse_cache_file(text, "x").download_path, cache.download_path);
}

TEST_F(UpdateRecords, CacheFileKeysMissingOrWrong) {
    // The eight keys of older files (no "signature") and only the required ones both load.
    auto minimal = parse_cache_file(R"({"version": "1.0", "download_path": "/x/update_1.0.zip"})", "2026-01-01T00:00:00");
    // With no timestamp in the file, the caller's fallback is used; the other absent keys become
    // zero, false or an empty optional.
    EXPECT_EQ(minimal.timestamp, "2026-01-01T00:00:00");
    EXPECT_EQ(minimal.downloaded_size, 0);
    EXPECT_FALSE(minimal.checksum);
    EXPECT_FALSE(minimal.installed);

    // In order: each required key missing, a required key of the wrong type, an optional key of
    // the wrong type, a top-level array, and malformed JSON. An optional key may be absent, but if
    // present it must have the right type.
    const char* bad[] = {
        R"({"download_path": "/x"})",
        R"({"version": "1.0"})",
        R"({"version": 1, "download_path": "/x"})",
        R"({"version": "1.0", "download_path": "/x", "total_size": "big"})",
        R"(["version"])",
        "{not json",
    };
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        // nlohmann's own exceptions do not derive from std::runtime_error, so one that escaped the
        // parser untranslated would fail here.
        EXPECT_THROW(parse_cache_file(text, "now"), std::runtime_error);
    }
}

TEST_F(UpdateRecords, TimestampsRoundTrip) {
    for (double t : {1'765'000'000.0, 1'765'000'000.5, 1'765'000'000.000001}) {
        SCOPED_TRACE(t);
        auto parsed = parse_local_isoformat(local_isoformat(t));
        ASSERT_TRUE(parsed);
        // The text carries microseconds, and doubles of this size are about 0.24 microseconds
        // apart, so exact equality cannot be expected.
        EXPECT_NEAR(*parsed, t, 1e-6);
    }
    // A space is accepted in place of the T. Month 13 must be refused, not rolled over into the
    // next year as mktime would do.
    EXPECT_TRUE(parse_local_isoformat("2026-01-02 03:04:05"));
    EXPECT_FALSE(parse_local_isoformat("yesterday"));
    EXPECT_FALSE(parse_local_isoformat("2026-13-02T03:04:05"));
}

TEST(DownloadProgressRecord, PercentageAndEta) {
    struct Case {
        std::int64_t total, downloaded;
        double expected;
    };
    // A zero or negative total gives 0.0 instead of a division, 50 of 200 gives 0.25, and 150 of
    // 100 is capped at 1.0.
    const Case cases[] = {{0, 100, 0.0}, {-1, 5, 0.0}, {200, 50, 0.25}, {100, 100, 1.0}, {100, 150, 1.0}};
    for (const auto& c : cases) {
        DownloadProgress p;
        p.total_size = c.total;
        p.downloaded = c.downloaded;
        EXPECT_DOUBLE_EQ(p.percentage(), c.expected) << c.total << "/" << c.downloaded;
    }
    DownloadProgress p;
    p.total_size = 1000;
    p.downloaded = 400;
    // No speed has been set yet, so the remaining time is infinite. At 200 per second the 600
    // still missing take 3 seconds.
    EXPECT_TRUE(std::isinf(p.eta_seconds()));
    p.speed = 200;
    EXPECT_DOUBLE_EQ(p.eta_seconds(), 3.0);
}

// Pairs from the version scheme's documented examples, ordered by python3-packaging as the oracle.
TEST(ReleaseVersions, OrderAsPythonPackagingDoes) {
    // Besides plain ordering, the list mixes spellings that compare equal, such as 1.2 and 1.2.0,
    // 1.0c1 and 1.0rc1, or 1.0-1 and 1.0.POST1. 1.9.3 against 1.10.0 catches comparison as text.
    const std::vector<std::string> versions = {
        "1.0.dev456", "1.0a1", "1.0a2.dev456", "1.0a12.dev456", "1.0a12", "1.0b1.dev456", "1.0b2",
        "1.0b2.post345.dev456", "1.0b2.post345", "1.0rc1.dev456", "1.0rc1", "1.0", "1.0+abc.5", "1.0+abc.7",
        "1.0+5", "1.0.post456.dev34", "1.0.post456", "1.0.15", "1.1.dev1", "1!0.5", "1.2", "1.2.0", "1.9.3",
        "1.10.0", "0.2.0", "v0.2.1", "1.0-1", "1.0.POST1", "1.0-r4", "1.0alpha", "1.0c1", "1.0pre2",
        "2012.04", "1.0+ubuntu-1", "1.0+UBUNTU.2", "000001.0", "1.0.0.0.0"};
    nlohmann::ordered_json cases = nlohmann::ordered_json::array();
    for (const auto& a : versions) {
        // Every version meets every other in both orders, and itself, so a comparison that is not
        // symmetric shows up too.
        for (const auto& b : versions) cases.push_back({a, b});
    }
    // The script reads all pairs from one JSON file and prints one list of -1, 0 or 1 in the same
    // order, so Python runs once for the whole table.
    const auto answers = test::run_python_oracle(R"(
import json, sys
sys.path.append("/usr/lib/python3/dist-packages")
from packaging.version import Version
cases = json.load(open(sys.argv[1]))
out = []
for a, b in cases:
    va, vb = Version(a), Version(b)
    out.append(-1 if va < vb else (1 if va > vb else 0))
print(json.dumps(out))
)",
                                                 cases);
    ASSERT_TRUE(answers.is_array());
    // Answers are matched to pairs by index alone, so a length mismatch has to stop the test
    // before the loop.
    ASSERT_EQ(answers.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto a = cases[i][0].get<std::string>(), b = cases[i][1].get<std::string>();
        // compare_versions must return exactly -1, 0 or 1; a result with merely the right sign
        // would not match.
        EXPECT_EQ(compare_versions(a, b), answers[i].get<int>()) << a << " vs " << b;
    }
}

TEST(ReleaseVersions, TextThatIsNoVersionIsRefused) {
    // The other operand is a valid version, so the exception can only come from this text.
    // "1.0-beta-x" starts like a version, which shows that the whole text has to match.
    for (const char* text : {"latest", "", "1.0-beta-x", "1..2", "release-1"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(compare_versions(text, "0.2.0"), InvalidVersion);
    }
}

TEST(UpdateServiceInput, VersionTextsThatMayNameFiles) {
    struct Case {
        std::string text;
        bool ok;
    };
    // The length limit lies between 64 and 65 characters. Single dots are fine but two in a row
    // are refused, even without a slash, as in "1..0".
    const Case cases[] = {{"1.2.3", true},       {"1.0.0-rc.1+build_7", true}, {"", false},
                          {std::string(64, '1'), true}, {std::string(65, '1'), false},
                          {"../1.0", false},     {"1..0", false},       {"1.0/2", false},
                          {"1.0 beta", false},   {"1.0;rm", false},     {"1.0\\x", false}, {"版本", false}};
    for (const auto& c : cases) EXPECT_EQ(is_safe_version_text(c.text), c.ok) << c.text;
}

TEST(UpdateServiceInput, PackageEndingFromTheAddressPath) {
    struct Case {
        const char* url;
        const char* platform_default;
        const char* expected;  // nullptr: refused
    };
    // Only the last path segment counts: the query's evil.sh and the dot in the directory v1.2 are
    // ignored. A segment without an ending takes the platform default, while an overlong or
    // escaped ending is refused and does not fall back to it.
    const Case cases[] = {
        {"https://h/p/app-1.2.3.tar.gz", ".zip", ".tar.gz"},
        {"https://h/p/app.tar.gz?sig=1#x", ".zip", ".tar.gz"},
        {"https://h/p/app.zip?name=evil.sh", ".tar.gz", ".zip"},
        {"https://h/p/App.dmg", ".zip", ".dmg"},
        {"https://h/p/Tovalin.AppImage", ".zip", ".AppImage"},
        {"https://h/download", ".zip", ".zip"},
        {"https://h/download", ".tar.gz", ".tar.gz"},
        {"https://h/v1.2/download", ".tar.gz", ".tar.gz"},
        {"https://h/p/app.verylongsuffix", ".zip", nullptr},
        {"https://h/p/app.z%2Fip", ".zip", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        if (c.expected) EXPECT_EQ(package_extension(c.url, c.platform_default), c.expected);
        else EXPECT_THROW(package_extension(c.url, c.platform_default), std::runtime_error);
    }
}

TEST(UpdateServiceInput, OnlyHttpsOrLoopbackHttpWhenAllowed) {
    struct Case {
        const char* url;
        bool allow_loopback;
        bool ok;
    };
    const Case cases[] = {
        {"https://updates.example/check", false, true},
        {"http://updates.example/check", false, false},
        {"http://updates.example/check", true, false},
        {"http://127.0.0.1:8080/check", false, false},
        {"http://127.0.0.1:8080/check", true, true},
        {"http://localhost:8080/check", true, false},
        {"ftp://updates.example/x", true, false},
        {"file:///etc/passwd", true, false},
        {"not a url", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // An empty optional means the address is accepted, hence the negation.
        EXPECT_EQ(!refused_url_reason(c.url, c.allow_loopback).has_value(), c.ok);
    }
    // A leading slash replaces the whole path and drops the old query, a bare name replaces the
    // last segment, and an absolute address wins outright. The last case turns https into http, so
    // resolving does not judge the scheme; that is left to refused_url_reason.
    EXPECT_EQ(resolve_url("https://a.example/x/y?q=1", "/z"), "https://a.example/z");
    EXPECT_EQ(resolve_url("https://a.example/x/y", "w.zip"), "https://a.example/x/w.zip");
    EXPECT_EQ(resolve_url("https://a.example/x", "http://b.example/"), "http://b.example/");
}

}  // namespace
}  // namespace tovalin::gui

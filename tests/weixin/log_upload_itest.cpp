/*
 * Runs the log uploader against real files in a temporary home and a local HTTP server. Data
 * follows the uploader's own path: log files are picked by name, account and day, packed into a
 * zip archive in the state directory, sent as a form, and the archive is then removed unless the
 * caller keeps it. Archives and forms are read back with outside tools, so a mistake shared by
 * writer and reader would still show. The last tests cover where the upload address comes from and
 * how sizes and progress are printed.
 */
#include "weixin_sdk/log_upload.h"

#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "support/fake_http_server.h"
#include "support/multipart_form.h"
#include "support/temp_home.h"
#include "utils/regex.h"
#include "weixin_sdk/media/child_process.h"

namespace fs = std::filesystem;
using namespace tovalin::weixin;
using nlohmann::ordered_json;
using tovalin::test::read_file;
using tovalin::test::write_file;

namespace {

// Local noon of the given day, as a Unix time.
std::time_t local_noon(int year, int month, int day) {
    // The struct counts years from 1900 and months from zero, so 1 April 2026 is stored as 126, 3,
    // 1. Noon stays well away from midnight, where a small shift would change the day.
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = 12;
    // A negative value lets mktime work out whether daylight saving applies; a fixed one could
    // move the result by an hour.
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

void set_mtime(const fs::path& path, std::time_t t) {
    struct timeval times[2] = {{t, 0}, {t, 0}};
    // Inside a helper, ASSERT only leaves the helper; the calling test is marked as failed but
    // carries on.
    ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

std::vector<std::string> names(const std::vector<fs::path>& paths) {
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(p.filename().string());
    return out;
}

// A missing tool fails the test instead of skipping it, and the caller gets a default result. The
// tool name is put in front because the child expects its own name as first argument.
tovalin::weixin::media::ChildResult run_tool(const std::string& tool, std::vector<std::string> args) {
    const auto path = tovalin::weixin::media::find_on_path(tool);
    EXPECT_TRUE(path) << tool << " is needed";
    if (!path) return {};
    args.insert(args.begin(), tool);
    return tovalin::weixin::media::run_child(*path, args, std::chrono::seconds(30));
}

class LogUpload : public tovalin::test::TempHome {
protected:
    // An uploader built without a directory has to arrive at this path by itself, which the first
    // test confirms.
    fs::path state() const { return home() / ".weixin_sdk"; }
    fs::path logs() const { return state() / "logs"; }

    // Two days of logs for two accounts, plus files that are not logs.
    void make_logs() {
        // Its name says 25 March but its modification time is set to 1 April, so a test can tell
        // which of the two days is used.
        write_file(logs() / "weixin_sdk_a_20260325_101010.log", "alpha day one\n");
        // Carries no time stamp in its name, so its day can only come from the modification time.
        write_file(logs() / "weixin_sdk_b.log.2", "bravo rotated\n");
        write_file(logs() / "other.txt", "not a log\n");
        write_file(logs() / "xweixin_sdk_c.log", "prefix does not match at the start\n");
        // A directory with a perfectly good log name, to show that only files are collected.
        fs::create_directories(logs() / "weixin_sdk_dir.log");
        set_mtime(logs() / "weixin_sdk_a_20260325_101010.log", local_noon(2026, 4, 1));
        set_mtime(logs() / "weixin_sdk_b.log.2", local_noon(2026, 3, 25));
    }
};

}  // namespace

TEST_F(LogUpload, CollectsLogFilesByNameAccountAndDayNewestFirst) {
    make_logs();
    LogUploader uploader;
    EXPECT_EQ(uploader.state_dir(), state());
    // Newest first goes by modification time: 1 April comes before 25 March.
    EXPECT_EQ(names(uploader.collect_logs()), (std::vector<std::string>{"weixin_sdk_a_20260325_101010.log", "weixin_sdk_b.log.2"}));

    // The named day of a time-stamped file wins over its modification day.
    EXPECT_EQ(names(uploader.collect_logs(std::nullopt, "2026-03-25")),
              (std::vector<std::string>{"weixin_sdk_a_20260325_101010.log", "weixin_sdk_b.log.2"}));
    // 1 April is only the first file's modification day; its name says 25 March, so nothing
    // matches.
    EXPECT_EQ(names(uploader.collect_logs(std::nullopt, "2026-04-01")), std::vector<std::string>{});
    // Text that is no date matches nothing and raises no error.
    EXPECT_EQ(names(uploader.collect_logs(std::nullopt, "yesterday")), std::vector<std::string>{});

    // Account ids may hold underscores; the time stamp of the naming is not part of them.
    const auto when = std::chrono::system_clock::from_time_t(local_noon(2026, 3, 26));
    const std::string bot_file = account_log_file_name("bot_1", when);
    EXPECT_EQ(bot_file, "weixin_sdk_bot_1_20260326_120000.log");
    write_file(logs() / bot_file, "bot one\n");
    // The rotation suffix comes after the extension, and both the account and the day must still
    // be found in front of it.
    write_file(logs() / (bot_file + ".3"), "bot one, rotated\n");
    // Makes the rotated file older than the one just written, which fixes the order expected
    // below.
    set_mtime(logs() / (bot_file + ".3"), local_noon(2026, 1, 1));
    EXPECT_EQ(names(uploader.collect_logs("bot_1")), (std::vector<std::string>{bot_file, bot_file + ".3"}));
    // The whole id has to match: "bot" is only the beginning of "bot_1".
    EXPECT_EQ(names(uploader.collect_logs("bot")), std::vector<std::string>{});
    EXPECT_EQ(names(uploader.collect_logs("a")), std::vector<std::string>{"weixin_sdk_a_20260325_101010.log"});
    EXPECT_EQ(names(uploader.collect_logs("b")), std::vector<std::string>{}) << "no underscore after the id";
    EXPECT_EQ(names(uploader.collect_logs("bot_1", "2026-03-26")), (std::vector<std::string>{bot_file, bot_file + ".3"}));
    EXPECT_EQ(names(uploader.collect_logs("bot_1", "2026-01-01")), std::vector<std::string>{});
    // With all_logs set, account and day are ignored, although neither fits any file. The four are
    // a, b, and the two of bot_1.
    EXPECT_EQ(uploader.collect_logs("nobody", "1999-01-01", /*all_logs=*/true).size(), 4u);

    LogUploader elsewhere(home() / "missing");
    try {
        // A missing log directory is an error, unlike an existing one without matches, which gives
        // an empty list.
        elsewhere.collect_logs();
        ADD_FAILURE();
    } catch (const LogUploadError& e) {
        EXPECT_EQ(std::string(e.what()), "Log directory does not exist: " + (home() / "missing" / "logs").string());
    }
}

TEST_F(LogUpload, CompressesUnderBareNamesAndLeavesNothingOnFailure) {
    make_logs();
    LogUploader uploader;
    try {
        // An empty list is refused before an archive is created, so the state directory still has
        // a single entry.
        uploader.compress_logs({});
        ADD_FAILURE();
    } catch (const LogUploadError& e) {
        EXPECT_STREQ(e.what(), "No log files to compress");
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(state()), fs::directory_iterator()), 1) << "only logs/";

    const auto files = uploader.collect_logs();
    const fs::path archive = uploader.compress_logs(files);
    // The archive is placed beside the logs directory, not in it.
    EXPECT_EQ(archive.parent_path(), state());
    struct stat archive_stat {};
    ASSERT_EQ(::stat(archive.c_str(), &archive_stat), 0);
    // Only the owner may read or write the archive.
    EXPECT_EQ(archive_stat.st_mode & 0777, 0600u) << "the logs name accounts and users";
    EXPECT_TRUE(tovalin::utils::Regex(R"(weixin_sdk_logs_\d{8}_\d{6}\.zip)").fullmatch(archive.filename().string()));
    const auto test = run_tool("unzip", {"-t", archive.string()});
    EXPECT_EQ(test.exit_code, 0) << test.out << test.err;
    const auto listing = run_tool("zipinfo", {"-1", archive.string()});
    // Entries carry the bare file name without "logs/", in the order the files were passed.
    EXPECT_EQ(listing.out, "weixin_sdk_a_20260325_101010.log\nweixin_sdk_b.log.2\n");
    const auto verbose = run_tool("zipinfo", {"-v", archive.string()});
    // The entries are really compressed, not merely stored.
    EXPECT_NE(verbose.out.find("deflated"), std::string::npos);
    EXPECT_EQ(run_tool("unzip", {"-p", archive.string(), "weixin_sdk_b.log.2"}).out, "bravo rotated\n");

    try {
        // The first file exists and the second does not, so the failure comes from a list that is
        // only partly readable. No archive may remain under the requested name.
        uploader.compress_logs({files[0], logs() / "gone.log"}, "partial.zip");
        ADD_FAILURE();
    } catch (const LogUploadError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Failed to compress logs: ", 0), 0u) << e.what();
    }
    EXPECT_FALSE(fs::exists(state() / "partial.zip"));
}

TEST_F(LogUpload, UploadsTheArchiveAsAFormAndRemovesIt) {
    make_logs();
    tovalin::test::FakeHttpServer server;
    // Guards the values below, which the route handler writes and the test body reads.
    std::mutex seen_lock;
    std::vector<tovalin::test::FormPart> parts;
    std::string raw_body, raw_type;
    server.route("/upload", [&](const tovalin::test::RecordedRequest& r) {
        std::lock_guard guard(seen_lock);
        raw_type = r.header("Content-Type").value_or("");
        raw_body = r.body;
        parts = tovalin::test::parse_multipart_form(raw_type, r.body);
        return tovalin::test::ScriptedReply::text("thanks");
    });

    LogUploader uploader;
    const auto files = uploader.collect_logs();
    std::vector<std::string> progress;
    // Must run without the lock held: the handler needs it to answer, and the upload waits for
    // that answer.
    const ordered_json result = uploader.upload_logs(server.url("/upload"), files,
                                                     [&](std::uint64_t cur, std::uint64_t total, const std::string& s) {
                                                         progress.push_back(std::to_string(cur) + "/" + std::to_string(total) + " " + s);
                                                     });
    std::lock_guard guard(seen_lock);
    ASSERT_EQ(parts.size(), 4u);
    EXPECT_EQ(parts[0].name, "timestamp");
    // The fraction of a second is optional, as it may be absent from the time stamp.
    EXPECT_TRUE(tovalin::utils::Regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?)").fullmatch(parts[0].data)) << parts[0].data;
    EXPECT_EQ(parts[1].name, "filename");
    EXPECT_EQ(parts[2].name, "size");
    EXPECT_EQ(parts[3].name, "file");
    // The archive's name travels twice, as a field of its own and as the file name of the last
    // part.
    EXPECT_EQ(parts[3].filename, parts[1].data);
    EXPECT_EQ(parts[3].content_type, "application/zip");
    // The size field must equal the number of bytes that arrived in the file part.
    EXPECT_EQ(parts[2].data, std::to_string(parts[3].data.size()));
    EXPECT_FALSE(parts[0].filename);

    // The uploaded bytes are the archive: unpack them.
    write_file(home() / "received.zip", parts[3].data);
    EXPECT_EQ(run_tool("unzip", {"-o", "-q", (home() / "received.zip").string(), "-d", (home() / "out").string()}).exit_code, 0);
    EXPECT_EQ(read_file(home() / "out" / "weixin_sdk_a_20260325_101010.log"), "alpha day one\n");

    EXPECT_EQ(result["status"], "success");
    // A reply that is not JSON is passed on as text under "response", with the status set to
    // "success".
    EXPECT_EQ(result["response"], "thanks");
    EXPECT_EQ(result["files_count"], 2);
    EXPECT_EQ(result["files"], ordered_json({"weixin_sdk_a_20260325_101010.log", "weixin_sdk_b.log.2"}));
    const fs::path archive = result["archive_path"].get<std::string>();
    EXPECT_EQ(archive.filename().string(), parts[1].data);
    // The result still names the archive, but the file itself is gone after the upload.
    EXPECT_FALSE(fs::exists(archive));
    const std::string size = parts[2].data;
    // Progress is reported exactly twice, at zero and at the full size, with nothing in between.
    EXPECT_EQ(progress, (std::vector<std::string>{"0/" + size + " starting", size + "/" + size + " complete"}));

    // An independent form reader (node's fetch implementation) agrees on the parts.
    if (const auto node = tovalin::weixin::media::find_on_path("node")) {
        write_file(home() / "body.bin", raw_body);
        write_file(home() / "read_form.js", R"JS(
const fs = require('fs');
(async () => {
  const form = await new Response(fs.readFileSync(process.argv[2]), { headers: { 'content-type': process.argv[3] } }).formData();
  const file = form.get('file');
  console.log(JSON.stringify({ keys: [...form.keys()], size: form.get('size'), name: file.name, type: file.type,
                               bytes: (await file.arrayBuffer()).byteLength }));
})().catch((e) => { console.error(String(e)); process.exit(1); });
)JS");
        // The script finds the body file in argv[2] and the content type in argv[3]. The type has
        // to be the one received, because it holds the boundary that separates the parts.
        const auto read = tovalin::weixin::media::run_child(
            *node, {"node", (home() / "read_form.js").string(), (home() / "body.bin").string(), raw_type}, std::chrono::seconds(30));
        ASSERT_EQ(read.exit_code, 0) << read.err;
        const auto seen = nlohmann::json::parse(read.out);
        EXPECT_EQ(seen["keys"], nlohmann::json({"timestamp", "filename", "size", "file"}));
        EXPECT_EQ(seen["size"], size);
        EXPECT_EQ(seen["name"], parts[1].data);
        EXPECT_EQ(seen["type"], "application/zip");
        EXPECT_EQ(std::to_string(seen["bytes"].get<int>()), size);
    }
}

TEST_F(LogUpload, ServerAnswersAndFailuresReachTheCallerAndTheArchiveGoesEitherWay) {
    make_logs();
    LogUploader uploader;
    const auto files = uploader.collect_logs();
    tovalin::test::FakeHttpServer server;
    // Queued replies are used up in order, one per upload: an object, an array, then a 500 and a
    // 403.
    server.enqueue("/up", tovalin::test::ScriptedReply::json({{"id", 7}, {"status", "stored"}}));
    server.enqueue("/up", tovalin::test::ScriptedReply::json({1, 2}));
    server.enqueue("/up", tovalin::test::ScriptedReply::text("disk full", 500));
    server.enqueue("/up", tovalin::test::ScriptedReply::text("nope", 403));

    auto result = uploader.upload_logs(server.url("/up"), files);
    EXPECT_EQ(result["id"], 7);
    // The fields of an object reply are merged into the result, and the server's "stored" replaces
    // the usual "success".
    EXPECT_EQ(result["status"], "stored");
    EXPECT_EQ(result["files_count"], 2);

    result = uploader.upload_logs(server.url("/up"), files);
    EXPECT_EQ(result["status"], "success");
    // An array has no fields to merge, so it is kept whole under "response".
    EXPECT_EQ(result["response"], ordered_json({1, 2}));
    EXPECT_EQ(result["files_count"], 2);

    try {
        uploader.upload_logs(server.url("/up"), files);
        ADD_FAILURE();
    } catch (const LogUploadError& e) {
        // The message is built from the status code and its reason phrase; the body "disk full"
        // does not appear in it.
        EXPECT_STREQ(e.what(), "Upload failed: HTTP 500 - Internal Server Error");
    }
    // Kept when asked, even after a refusal.
    try {
        uploader.upload_logs(server.url("/up"), files, {}, /*remove_archive=*/false);
        ADD_FAILURE();
    } catch (const LogUploadError& e) {
        EXPECT_STREQ(e.what(), "Upload failed: HTTP 403 - Forbidden");
    }
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(state()))
        if (e.path().extension() == ".zip") left.push_back(e.path().filename().string());
    // Three uploads removed their archives, the refused one included; only the last, told to keep
    // it, leaves one behind.
    EXPECT_EQ(left.size(), 1u);

    // Nobody listening.
    std::uint16_t closed_port = 0;
    {
        boost::asio::io_context io;
        // Port 0 lets the system choose a free port. Its number is read while the socket is open,
        // and leaving the block closes it, so a connection there is refused.
        boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
        closed_port = probe.local_endpoint().port();
    }
    try {
        uploader.send_logs("http://127.0.0.1:" + std::to_string(closed_port) + "/up", state() / left[0]);
        ADD_FAILURE();
    } catch (const LogUploadError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Upload failed: ", 0), 0u) << e.what();
        // No answer ever arrived, so the message must not mention an HTTP status.
        EXPECT_EQ(std::string(e.what()).find("HTTP"), std::string::npos) << e.what();
    }
    try {
        uploader.send_logs(server.url("/up"), state() / "none.zip");
        ADD_FAILURE();
    } catch (const LogUploadError& e) {
        // A missing archive has its own message, without the "Upload failed" prefix.
        EXPECT_EQ(std::string(e.what()), "Archive not found: " + (state() / "none.zip").string());
    }
}

TEST_F(LogUpload, UploadAddressComesFromTheFirstSourceThatHasOne) {
    write_file(home() / "cfg.json", R"({"logUploadUrl": "http://from-config/"})");
    write_file(home() / "broken.json", "{not json");
    write_file(home() / "empty.json", R"({"logUploadUrl": ""})");
    write_file(state() / "quillmark.json", R"({"logUploadUrl": "http://from-state/"})");

    // Removes any value inherited from the environment of the test run, which would otherwise hide
    // the config file.
    set_env("WEIXIN_LOG_UPLOAD_URL", std::nullopt);
    EXPECT_EQ(get_upload_url("http://cli/", home() / "cfg.json", state()), "http://cli/");
    // An empty argument counts as not given, so the search moves on to the config file.
    EXPECT_EQ(get_upload_url("", home() / "cfg.json", state()), "http://from-config/");
    // A file that cannot be parsed is passed over like one without an address; the state directory
    // comes next.
    EXPECT_EQ(get_upload_url(std::nullopt, home() / "broken.json", state()), "http://from-state/");
    EXPECT_EQ(get_upload_url(std::nullopt, home() / "empty.json", state()), "http://from-state/");
    // The state file is consulted only when its directory is passed in. One with an address exists
    // under the home, yet the answer here is empty.
    EXPECT_EQ(get_upload_url(std::nullopt, home() / "missing.json"), std::nullopt);
    EXPECT_EQ(get_upload_url(), std::nullopt);

    set_env("WEIXIN_LOG_UPLOAD_URL", "http://from-env/");
    // The environment ranks above the config file but below an explicit argument, as the next line
    // shows.
    EXPECT_EQ(get_upload_url("", home() / "cfg.json", state()), "http://from-env/");
    EXPECT_EQ(get_upload_url("http://cli/"), "http://cli/");
    // An empty variable is treated as unset, so the state file answers.
    set_env("WEIXIN_LOG_UPLOAD_URL", "");
    EXPECT_EQ(get_upload_url(std::nullopt, std::nullopt, state()), "http://from-state/");
}

TEST(LogUploadText, SizesAndProgressLines) {
    // The unit changes at exactly 1024: 1023 is still in bytes, and 1536 / 1024 gives 1.5 KB. TB
    // is the largest unit, so 2048 TB is not converted any further.
    const std::pair<double, const char*> sizes[] = {
        {0, "0.0 B"},          {1023, "1023.0 B"},          {1024, "1.0 KB"},
        {1536, "1.5 KB"},      {1048576, "1.0 MB"},         {1024.0 * 1024 * 1024 * 1024, "1.0 TB"},
        {1024.0 * 1024 * 1024 * 1024 * 2048, "2048.0 TB"},
    };
    for (const auto& [bytes, text] : sizes) EXPECT_EQ(format_size(bytes), text) << bytes;

    std::ostringstream out;
    print_progress(out, 0, 1536, "starting");
    // 50 of 200 is 25.0%. The carriage return in front makes a terminal overwrite the previous
    // text.
    print_progress(out, 50, 200, "uploading");
    // A total of zero prints 0.0% and so avoids a division by zero.
    print_progress(out, 5, 0, "uploading");
    // Completion only adds " done!" and the line break to what is already on the line.
    print_progress(out, 1536, 1536, "complete");
    EXPECT_EQ(out.str(), "Uploading 1.5 KB...\rUploading: 25.0%\rUploading: 0.0% done!\n");
}

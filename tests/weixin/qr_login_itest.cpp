/*
 * Drives QRLoginManager through a QR login against a FakeWeixinServer: fetching a code, polling
 * its status, the whole terminal flow and the drawing of the code. Status replies are queued first
 * and used up in order, one per request, so each test is a script whose lines must match the polls
 * that follow. Pauses, clock and output are passed in as options, which lets the tests of retries
 * and deadlines check exact pauses and printed text.
 */
#include <gtest/gtest.h>

#include <sstream>

#include <spdlog/sinks/base_sink.h>

#include "support/fake_weixin_server.h"
#include "support/run_async.h"
#include "utils/logger.h"
#include "utils/text.h"
#include "weixin/client_test_helper.h"
#include "weixin_sdk/auth/qr_login.h"
#include "weixin_sdk/exceptions.h"

namespace tovalin::weixin {
namespace {

using test::FakeWeixinServer;
using test::WeixinReply;
using test::run_async;
using ordered_json = nlohmann::ordered_json;

// Collects the application's log lines for as long as it lives: the constructor adds the sink and
// the destructor takes it out again, also when an ASSERT leaves the test early.
struct AppLogCapture {
    struct Sink : spdlog::sinks::base_sink<std::mutex> {
        std::vector<std::string> lines;
        std::vector<std::string> copy() {
            // base_sink holds this same mutex while it calls sink_it_, so a line logged from
            // another thread cannot change the vector during the copy.
            std::lock_guard lock(mutex_);
            return lines;
        }
        // The payload is only a view into the logger's buffer, so the text has to be copied here.
        void sink_it_(const spdlog::details::log_msg& msg) override { lines.emplace_back(msg.payload.data(), msg.payload.size()); }
        void flush_() override {}
    };
    std::shared_ptr<Sink> sink = std::make_shared<Sink>();
    AppLogCapture() { tovalin::add_log_sink(sink); }
    ~AppLogCapture() { tovalin::remove_log_sink(sink); }
    std::string joined() {
        // Flushing comes before the copy, so that lines still being held back are not missed.
        tovalin::flush_logs();
        std::string all;
        for (const auto& l : sink->copy()) all += l + "\n";
        return all;
    }
};

TEST(WeixinQrLogin, FetchSendsTheSessionHeadersAndRedactsTheLog) {
    AppLogCapture log;
    FakeWeixinServer server;
    QRLoginManager manager(server.url("//"));
    // The slashes at the end of the given address are trimmed, so that joining it with a path does
    // not double them.
    EXPECT_EQ(manager.base_url(), server.url(""));
    const auto qr = run_async(manager.fetch_qr_code());
    EXPECT_EQ(qr.ticket, "qr-ticket-1");
    EXPECT_EQ(qr.qr_url, server.url("/qr/qr-ticket-1"));
    const auto req = server.requests(FakeWeixinServer::kGetBotQrcode).at(0);
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.query("bot_type"), "3");
    EXPECT_EQ(req.header("iLink-App-ClientVersion"), "1");
    EXPECT_EQ(req.header("Accept"), "application/json");
    EXPECT_FALSE(req.header("Authorization"));
    const auto text = log.joined();
    EXPECT_NE(text.find(R"([QRLoginManager] fetch_qr_code response: {"ret": 0, "qrcode": "<redacted>")"), std::string::npos) << text;
    // The default reply carries the ticket in the image address as well as in its own field, so
    // redacting only the one field would fail here.
    EXPECT_EQ(text.find("qr-ticket-1"), std::string::npos);

    // An empty qrcode counts as missing, and the reader goes on to the other spelling, qr_code;
    // qr_code_img_content likewise stands in for the image field.
    server.enqueue(FakeWeixinServer::kGetBotQrcode,
                   WeixinReply::json({{"qrcode", ""}, {"qr_code", "t2"}, {"qr_code_img_content", "img2"}, {"expire_time", 120}}));
    // An argument replaces the default bot type, which was "3" in the first request.
    const auto alt = run_async(manager.fetch_qr_code(std::string("7")));
    EXPECT_EQ(alt.ticket, "t2");
    EXPECT_EQ(alt.qr_url, "img2");
    EXPECT_EQ(server.requests(FakeWeixinServer::kGetBotQrcode).at(1).query("bot_type"), "7");
    EXPECT_NE(log.joined().find("[QRLoginManager] QR code expire_time: 120"), std::string::npos);
}

TEST(WeixinQrLogin, IncompleteQrRepliesAreRefused) {
    FakeWeixinServer server;
    QRLoginManager manager(server.base_url());
    server.enqueue(FakeWeixinServer::kGetBotQrcode, WeixinReply::json({{"qrcode_img_content", "img"}}));
    try {
        run_async(manager.fetch_qr_code());
        FAIL();
    } catch (const WeixinAPIError& e) {
        EXPECT_STREQ(e.what(), R"(Invalid QR code response: missing qrcode field. Response: {"qrcode_img_content": "<redacted>"})");
        // The text of the error is redacted because it may end up in a log, while response() keeps
        // the real value for the caller.
        EXPECT_EQ(e.response()["qrcode_img_content"], "img");
    }
    server.enqueue(FakeWeixinServer::kGetBotQrcode, WeixinReply::json({{"qrcode", "t"}}));
    try {
        run_async(manager.fetch_qr_code());
        FAIL();
    } catch (const WeixinAPIError& e) {
        // Only the beginning is compared, as the reply is appended to the message.
        EXPECT_EQ(std::string(e.what()).rfind("Invalid QR code response: missing qrcode_img_content field.", 0), 0u);
    }
}

TEST(WeixinQrLogin, StatusRepliesMapToLoginStates) {
    FakeWeixinServer server;
    QRLoginManager manager(server.base_url());
    server.reply_qr_status("wait");
    // Upper case is accepted as well: this must give the same state as "scaned".
    server.reply_qr_status("SCANED");
    server.reply_qr_status("confirmed", {{"bot_token", "bt"}, {"ilink_bot_id", "bot1"}, {"ilink_user_id", "iu"},
                                         {"user_id", "plain"}, {"baseurl", "https://b"}});
    // Without the ilink fields, user_id is taken from the plain field and ilink_bot_id becomes
    // null. In the reply before it both user fields are present, and ilink_user_id wins.
    server.reply_qr_status("confirmed", {{"bot_token", "bt"}, {"user_id", "plain"}});
    server.reply_qr_status("expired");
    server.enqueue(FakeWeixinServer::kGetQrcodeStatus, WeixinReply::json({{"foo", 1}}));
    server.reply_not_json(FakeWeixinServer::kGetQrcodeStatus, "busy");

    using R = std::pair<LoginStatus, std::optional<ordered_json>>;
    EXPECT_EQ(run_async(manager.poll_status("tk")), (R{LoginStatus::WAIT, std::nullopt}));
    EXPECT_EQ(run_async(manager.poll_status("tk")), (R{LoginStatus::SCANNED, std::nullopt}));
    auto confirmed = run_async(manager.poll_status("tk"));
    EXPECT_EQ(confirmed.first, LoginStatus::CONFIRMED);
    // Comparing the dumped text also fixes the order of the fields, which ordered_json keeps as
    // inserted.
    EXPECT_EQ(utils::json_dumps(*confirmed.second),
              R"({"bot_token": "bt", "ilink_bot_id": "bot1", "user_id": "iu", "baseurl": "https://b"})");
    auto fallback = run_async(manager.poll_status("tk"));
    EXPECT_EQ((*fallback.second)["user_id"], "plain");
    EXPECT_TRUE((*fallback.second)["ilink_bot_id"].is_null());
    EXPECT_EQ(run_async(manager.poll_status("tk")).first, LoginStatus::EXPIRED);
    // A reply without a status is no error: it maps to UNKNOWN and hands the body back, so that
    // the caller can look at it.
    auto unknown = run_async(manager.poll_status("tk"));
    EXPECT_EQ(unknown.first, LoginStatus::UNKNOWN);
    EXPECT_EQ((*unknown.second)["foo"], 1);
    auto text = run_async(manager.poll_status("tk"));
    EXPECT_EQ(text.first, LoginStatus::UNKNOWN);
    // A body that is not JSON is wrapped in an object under "text".
    EXPECT_EQ((*text.second)["text"], "busy");
    EXPECT_EQ(server.requests(FakeWeixinServer::kGetQrcodeStatus)[0].query("qrcode"), "tk");
    // The status is spelled with one "n" on the wire, and the text form has to keep that spelling.
    EXPECT_STREQ(to_string(LoginStatus::SCANNED), "scaned");
}

TEST(WeixinQrLogin, ErrorsAndRetries) {
    FakeWeixinServer server;
    std::vector<double> pauses;
    // The pauses are written to the vector, so the waiting times between tries can be compared
    // exactly.
    QRLoginManager manager(server.base_url(), {.sleep = test::recording_sleep(pauses)});
    server.reply_status(FakeWeixinServer::kGetQrcodeStatus, 500, "ignored body");
    try {
        run_async(manager.poll_status("tk"));
        FAIL();
    } catch (const WeixinAPIError& e) {
        // The message is made from the status code and its standard phrase; the body of the reply
        // is not used.
        EXPECT_STREQ(e.what(), "HTTP 500: Internal Server Error");
        EXPECT_EQ(e.code(), 500);
    }
    // An HTTP error is an answer, so it is not tried again: one request and no pause.
    EXPECT_EQ(server.request_count(), 1u);
    EXPECT_TRUE(pauses.empty());

    // The HTTP status is fine here, but a non-zero ret makes the reply an error. errmsg becomes
    // the text and ret the code.
    server.enqueue(FakeWeixinServer::kGetQrcodeStatus, WeixinReply::json({{"ret", 5}, {"errmsg", "bad ticket"}}));
    try {
        run_async(manager.poll_status("tk"));
        FAIL();
    } catch (const WeixinAPIError& e) {
        EXPECT_STREQ(e.what(), "bad ticket");
        EXPECT_EQ(e.code(), 5);
    }
    // Without errmsg the text is built from the number.
    server.enqueue(FakeWeixinServer::kGetQrcodeStatus, WeixinReply::json({{"ret", -3}}));
    EXPECT_THROW(
        {
            try {
                run_async(manager.poll_status("tk"));
            } catch (const WeixinAPIError& e) {
                EXPECT_STREQ(e.what(), "API error: -3");
                throw;
            }
        },
        WeixinAPIError);

    // Two time-outs, then an answer: pauses of 1 and 2 seconds.
    server.enqueue(FakeWeixinServer::kGetQrcodeStatus, WeixinReply::held());
    server.enqueue(FakeWeixinServer::kGetQrcodeStatus, WeixinReply::held());
    server.reply_qr_status("wait");
    const auto reply = run_async(manager.request("ilink/bot/get_qrcode_status", {{"qrcode", "a b&c"}}, 150));
    EXPECT_EQ(reply["status"], "wait");
    EXPECT_EQ(pauses, (std::vector<double>{1, 2}));
    // The blank and the "&" come back intact, so the value was escaped and not read as the start
    // of a second parameter.
    EXPECT_EQ(server.requests(FakeWeixinServer::kGetQrcodeStatus).back().query("qrcode"), "a b&c");

    pauses.clear();
    // Three tries in all: the third time-out is passed on without another pause, so the pauses are
    // again 1 and 2.
    for (int i = 0; i < 3; ++i) server.enqueue(FakeWeixinServer::kGetQrcodeStatus, WeixinReply::held());
    try {
        // The path has a leading slash this time and none above; both must lead to the same
        // address.
        run_async(manager.request("/ilink/bot/get_qrcode_status", {{"qrcode", "x"}}, 150));
        FAIL();
    } catch (const WeixinTimeoutError& e) {
        EXPECT_EQ(std::string(e.what()), "Request timeout: " + server.url("/ilink/bot/get_qrcode_status"));
    }
    EXPECT_EQ(pauses, (std::vector<double>{1, 2}));
    // A dropped connection is retried like a time-out, so one poll uses up both queued replies.
    server.enqueue(FakeWeixinServer::kGetQrcodeStatus, WeixinReply::dropped());
    server.reply_qr_status("scaned");
    EXPECT_EQ(run_async(manager.poll_status("tk")).first, LoginStatus::SCANNED);
}

// Runs a login on simulated time: the clock moves only when the manager sleeps, so a deadline
// passes without real waiting and the number of polls is exact.
struct LoginHarness {
    FakeWeixinServer server;
    double now = 0;
    std::vector<double> pauses;
    std::ostringstream out;
    // Members are set up in the order they are declared, so manager has to stay last: its
    // initializer calls server.base_url(). The lambdas keep this, so a harness must not be copied
    // or moved.
    QRLoginManager manager{server.base_url(), {.sleep = [this](double s) -> boost::asio::awaitable<void> {
                                                   pauses.push_back(s);
                                                   now += s;
                                                   co_return;
                                               },
                                               .clock = [this] { return now; },
                                               .out = &out}};
};

TEST(WeixinQrLogin, TerminalFlowConfirms) {
    LoginHarness h;
    h.server.reply_qr_status("wait");
    h.server.reply_qr_status("scaned");
    // A failed poll or an unknown status must not end the login; both are printed and polling goes
    // on until the confirmation.
    h.server.reply_status(FakeWeixinServer::kGetQrcodeStatus, 502, "");
    h.server.reply_qr_status("odd");
    h.server.reply_qr_status("confirmed", {{"bot_token", "bt"}, {"ilink_bot_id", "bot1"}});
    const auto result = run_async(h.manager.start_login());
    EXPECT_EQ(result.bot_token, "bt");
    EXPECT_EQ(result.ilink_bot_id, "bot1");
    // The reply had no user id, which comes out as an empty string and not as an error.
    EXPECT_EQ(result.user_id, "");
    // The manager is closed once the login is over.
    EXPECT_FALSE(h.manager.is_open());
    const auto text = h.out.str();
    for (const char* line : {"       SCAN QR CODE TO LOGIN", "Waiting for QR scan...",
                             "QR scanned, waiting for confirmation...", "Poll error: HTTP 502: Bad Gateway, retrying...",
                             "Unknown status: UNKNOWN, continuing..."}) {
        EXPECT_NE(text.find(line), std::string::npos) << line;
    }
}

TEST(WeixinQrLogin, TerminalFlowGivesUpAfterTheRefreshesOrTheDeadline) {
    {
        LoginHarness h;
        // One expiry for the first code and one for each of the 3 refreshes, so 4 codes are
        // fetched before giving up.
        for (int i = 0; i < 4; ++i) h.server.reply_qr_status("expired");
        try {
            run_async(h.manager.start_login());
            FAIL();
        } catch (const WeixinAuthError& e) {
            EXPECT_STREQ(e.what(), "QR code expired after 3 refresh attempts");
        }
        EXPECT_EQ(h.server.request_count(FakeWeixinServer::kGetBotQrcode), 4u);
        EXPECT_NE(h.out.str().find("QR expired, refreshing... (3/3)"), std::string::npos);
    }
    {
        LoginHarness h;  // the status keeps saying "wait" (the fake's default)
        try {
            // With a limit of 5 seconds and a pause of 1.0 the polls fall at 0, 1, 2, 3 and 4. At
            // 5 the deadline is reached and no sixth poll is made.
            run_async(h.manager.start_login(5, 3, 1.0));
            FAIL();
        } catch (const WeixinTimeoutError& e) {
            EXPECT_STREQ(e.what(), "Login timeout after 5 seconds");
        }
        EXPECT_EQ(h.server.request_count(FakeWeixinServer::kGetQrcodeStatus), 5u);
    }
    {
        LoginHarness h;
        // A confirmation with an empty token is useless and must be refused, although the status
        // itself says the login worked.
        h.server.reply_qr_status("confirmed", {{"bot_token", ""}, {"ilink_bot_id", "b"}});
        EXPECT_THROW(run_async(h.manager.start_login()), WeixinAuthError);
        // The same manager is started again after the failure, and this time the fetch fails. The
        // HTTP error is turned into a WeixinAuthError that keeps its text.
        h.server.reply_status(FakeWeixinServer::kGetBotQrcode, 503, "");
        try {
            run_async(h.manager.start_login());
            FAIL();
        } catch (const WeixinAuthError& e) {
            EXPECT_STREQ(e.what(), "Failed to fetch QR code: HTTP 503: Service Unavailable");
        }
    }
}

TEST(WeixinQrLogin, DisplayDrawsAFramedSquareCode) {
    std::ostringstream out;
    // Drawing needs no connection, so nothing has to listen at this address.
    QRLoginManager manager("http://127.0.0.1:9", {.out = &out});
    manager.display_qr("https://example.invalid/q?ticket=abc");
    std::vector<std::string> lines;
    std::istringstream in(out.str());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    const std::string rule(50, '=');
    // Stops a short output here, before the subtraction from the unsigned size and the fixed
    // indexes below.
    ASSERT_GE(lines.size(), 10u);
    EXPECT_EQ(lines[0], "");
    EXPECT_EQ(lines[1], rule);
    EXPECT_EQ(lines[2], "       SCAN QR CODE TO LOGIN");
    EXPECT_EQ(lines[3], rule);
    // Four lines follow the code: a rule, the URL, another rule and one last line. With 4 lines on
    // top and 17 of code there are 25, so end is 21.
    const std::size_t end = lines.size() - 4;
    EXPECT_EQ(lines[end], rule);
    EXPECT_EQ(lines[end + 1], "QR URL: https://example.invalid/q?ticket=abc");
    EXPECT_EQ(lines[end + 2], rule);
    // 36 bytes need version 3 (29 modules); with a border of 2 on each side: 33 columns, 17 lines.
    const std::size_t rows = end - 4;
    // Counts characters instead of bytes, since each block character takes three bytes in UTF-8.
    const std::size_t width = utils::cp_length(lines[4]);
    // One line of text shows two rows of modules, and an odd row count leaves the last line half
    // used: (33 + 1) / 2 = 17.
    EXPECT_EQ(rows, (width + 1) / 2);
    EXPECT_EQ(width, 33u);
    for (std::size_t i = 4; i < end; ++i) EXPECT_EQ(utils::cp_length(lines[i]), width);
    // Inverted: the quiet border is drawn full.
    EXPECT_EQ(lines[4].substr(0, 3), "\u2588");
}

}  // namespace
}  // namespace tovalin::weixin

// Every personal WeChat sender gets its share, through the gateway manager's own wiring (the fake bot
// HTTP interface, the real channel, gateway and agent worker, a SQLite history): a sender the bot
// already knows is answered while the typing tickets of a batch of new senders hang, and one sender's
// flood does not put the others behind all of its messages.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "core/tovalin_r/core/protocol/events.h"
#include "im/gateway/agent_worker.h"
#include "middleware/config/config_manager.h"
#include "middleware/im/gateway/channels/wechat_ilinkai.h"
#include "middleware/im/gateway_starter.h"
#include "middleware/storage/database.h"
#include "middleware/storage/models.h"
#include "shared/chat/chat_manager.h"
#include "support/fake_weixin_server.h"
#include "support/im/gateway_home.h"
#include "support/poll_until.h"
#include "support/temp_home.h"
#include "utils/paths.h"

namespace tovalin::im {
namespace {

using ordered_json = nlohmann::ordered_json;
using test::FakeWeixinServer;
using namespace std::chrono_literals;

// Whether the run of a message "f0" may end (the test holds it while the rest come in).
std::atomic<bool> g_first_may_end{true};

// Answers "answer: {content}" after a short pause, as a quick model would.
class QuickAgent : public BridgeAgent {
public:
    boost::asio::awaitable<void> reply_stream(std::string session_id, std::string content, agent::RunEventSink sink) override {
        do {
            boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, 5ms);
            co_await pause.async_wait(boost::asio::use_awaitable);
        } while (content == "f0" && !g_first_may_end);
        const std::string run = agent::new_run_id();
        auto finished = agent::build_event(agent::AGUIEventType::RUN_FINISHED, run, session_id,
                                           agent::Json{{"outputText", "answer: " + content}});
        co_await sink(std::move(finished));
    }
};

class WechatShare : public test::TempHome {
protected:
    FakeWeixinServer bot;
    std::shared_ptr<storage::DatabaseManager> db = std::make_shared<storage::DatabaseManager>();
    std::shared_ptr<GatewayManager> manager;

    void SetUp() override {
        // The agent is the test's own: the profile is never called.
        test::write_user_config(test::gateway_user_config(
            "http://127.0.0.1:9/v1", 10, {{"wechat", {{"enabled", true}, {"token", "bot-token"}, {"base_url", bot.base_url()}}}}));
        test::open_history(home(), db);
    }

    void TearDown() override {
        if (manager) manager->shutdown();
        manager.reset();
        chat::ChatManager::initialize();
        TempHome::TearDown();
    }

    void start_manager() {
        GatewayManagerOptions options;
        options.websocket_port = 0;
        options.webhook_port = 0;
        options.token_file = home() / "gw" / "gateway.token";
        options.worker.bridge.db = db;
        options.worker.bridge.agent_factory = [] { return std::make_shared<QuickAgent>(); };
        manager = std::make_shared<GatewayManager>(options);
        manager->start_in_background();
        ASSERT_TRUE(test::poll_until([&] { return manager->is_running() || manager->get_startup_error(); }, 60s));
        ASSERT_TRUE(manager->is_running()) << manager->get_startup_error().value_or("");
    }

    // The users the bot interface was asked to send texts to, in the order asked, with the texts.
    std::vector<std::pair<std::string, std::string>> sends() const {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& request : bot.requests(FakeWeixinServer::kSendMessage)) {
            const auto body = request.json();
            out.emplace_back(body["msg"]["to_user_id"].get<std::string>(),
                             body["msg"]["item_list"][0]["text_item"]["text"].get<std::string>());
        }
        return out;
    }

    bool answered(const std::string& user, const std::string& text) const {
        for (const auto& [to, sent] : sends())
            if (to == user && sent == "answer: " + text) return true;
        return false;
    }
};

// The bot's getconfig never answers for new senders: the known sender, in the same batch behind
// fifteen of them, is answered all the same (the poll hands the batch on without waiting).
TEST_F(WechatShare, AKnownSenderIsAnsweredWhileNewSendersTicketsHang) {
    bot.route(FakeWeixinServer::kGetConfig, [](const test::WeixinRequest& request) {
        if (request.json().value("ilink_user_id", "") == "known")
            return test::WeixinReply::json({{"ret", 0}, {"typing_ticket", "tkt-known"}});
        return test::WeixinReply::held();
    });
    bot.reply_updates({FakeWeixinServer::text_message("known", "first", 1)}, "cursor-1");
    std::vector<ordered_json> batch;
    for (int i = 0; i < 15; ++i) batch.push_back(FakeWeixinServer::text_message("new" + std::to_string(i), "hi", 10 + i));
    batch.push_back(FakeWeixinServer::text_message("known", "second", 30));
    bot.reply_updates(batch, "cursor-2");
    start_manager();
    ASSERT_TRUE(test::poll_until([&] { return answered("known", "first"); }, 60s));
    ASSERT_TRUE(test::poll_until([&] { return answered("known", "second"); }, 60s));
    // Each new sender is answered too, without its typing ticket.
    ASSERT_TRUE(test::poll_until([&] { return sends().size() == 17u; }, 60s));
    EXPECT_LE(bot.request_count(FakeWeixinServer::kGetConfig), 1u + WechatIlinkaiAdapter::kTicketFetches);
}

// One sender's 150 texts come in a batch, the first run held until three other senders' messages have
// come behind them: the three are answered within the next round, not behind the flood, and the flood
// past its cap is told at once.
TEST_F(WechatShare, OneSendersFloodDoesNotPutTheOthersBehindIt) {
    std::vector<ordered_json> batch;
    const int flood = 150;
    for (int i = 0; i < flood; ++i) batch.push_back(FakeWeixinServer::text_message("flooder", "f" + std::to_string(i), 100 + i));
    bot.reply_updates(batch, "cursor-2");
    std::vector<ordered_json> others;
    for (const char* user : {"alice", "bob", "carol"}) others.push_back(FakeWeixinServer::text_message(user, "hello", 0));
    for (std::size_t i = 0; i < others.size(); ++i) others[i]["message_id"] = 1000 + static_cast<int>(i);
    bot.reply_updates(others, "cursor-3");
    g_first_may_end = false;
    struct Open {
        ~Open() { g_first_may_end = true; }
    } open;
    start_manager();
    const std::size_t past_cap = flood - kMaxWaitingPerSender;
    ASSERT_TRUE(test::poll_until([&] { return sends().size() == past_cap; }, 60s));
    // The poll that follows the second batch shows it was handed on.
    ASSERT_TRUE(bot.wait_for_requests(3, FakeWeixinServer::kGetUpdates, 60s));
    g_first_may_end = true;
    batch.insert(batch.end(), others.begin(), others.end());
    ASSERT_TRUE(test::poll_until([&] { return sends().size() == batch.size(); }, 120s));
    const auto all = sends();
    std::map<std::string, std::size_t> first_answer;
    std::size_t flood_answers = 0, flood_notices = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
        const auto& [to, text] = all[i];
        if (to == "flooder") {
            ++(text == kTooManyWaitingReply ? flood_notices : flood_answers);
            continue;
        }
        EXPECT_EQ(text, "answer: hello");
        first_answer.emplace(to, flood_answers);
    }
    ASSERT_EQ(first_answer.size(), 3u);
    // The flooder had at most a few runs before each of the others was answered (none past the first
    // when the three were in hand before it ended; a hand-over slower than a run may let a few more).
    for (const auto& [user, flood_before] : first_answer) EXPECT_LE(flood_before, 10u) << user;
    EXPECT_EQ(flood_answers + flood_notices, static_cast<std::size_t>(flood));
    EXPECT_EQ(flood_answers, kMaxWaitingPerSender);
}

}  // namespace
}  // namespace tovalin::im

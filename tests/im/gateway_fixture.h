#pragma once
// A started gateway on free ports of 127.0.0.1, on a loop thread of its own, with fake adapter kinds
// registered for the four channels in a registry of its own, and made the process-wide gateway.

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "middleware/im/gateway/connection_manager.h"
#include "middleware/im/gateway/gateway.h"
#include "middleware/im/gateway/router.h"
#include "middleware/im/gateway/webhook_server.h"
#include "support/im/fake_channel_adapter.h"
#include "support/loop_thread.h"
#include "support/ws_test_client.h"

namespace tovalin::im {

class GatewayFixture : public ::testing::Test {
protected:
    void SetUp() override {
        for (auto c : {ChannelType::FEISHU, ChannelType::DINGTALK, ChannelType::WECOM, ChannelType::WECHAT})
            test::FakeChannelAdapter::register_kind(registry_, c);
        start_gateway(options());
    }

    void TearDown() override {
        stop_gateway();
        loop_.stop();
    }

    virtual GatewayOptions options() {
        GatewayOptions o;
        o.websocket_port = 0;
        o.webhook_port = 0;
        o.registry = &registry_;
        o.token_file = std::filesystem::temp_directory_path() / ("gw_" + new_message_id()) / "gateway.token";
        // Generous: a loaded machine may be slow to write a peer's CONNECT.
        o.connect_timeout = std::chrono::milliseconds(10'000);
        return o;
    }

    void start_gateway(GatewayOptions o) {
        gateway_ = std::make_shared<Gateway>(loop_.executor(), std::move(o));
        set_gateway(gateway_);
        loop_.run(gateway_->start());
        port_ = loop_.call([&] { return gateway_->websocket_port(); });
        token_ = loop_.call([&] { return gateway_->auth_token(); });
    }

    void stop_gateway() {
        if (!gateway_) return;
        const auto dir = gateway_->token_file().parent_path();
        loop_.run(gateway_->shutdown());
        set_gateway(nullptr);
        loop_.call([&] { gateway_.reset(); });
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    // A peer that has completed the CONNECT exchange (token in its metadata).
    std::unique_ptr<test::WsTestClient> peer(std::string source, std::string source_type = "agent",
                                             nlohmann::json metadata = nlohmann::json::object()) {
        auto client = std::make_unique<test::WsTestClient>();
        EXPECT_TRUE(client->connect(port_));
        metadata["auth_token"] = token_;
        client->send_json({{"type", "connect"}, {"source", source}, {"source_type", source_type}, {"metadata", metadata}});
        auto ack = client->read_json();
        EXPECT_TRUE(ack && (*ack)["type"] == "connect_ack") << (ack ? ack->dump() : "no frame");
        return client;
    }

    std::shared_ptr<test::FakeChannelAdapter> adapter(const std::string& account_id) {
        return std::dynamic_pointer_cast<test::FakeChannelAdapter>(registry_.get_adapter(account_id));
    }

    AccountPtr start_account(std::string id, ChannelType channel, ConnectionMode mode = ConnectionMode::WEBSOCKET,
                             ordered_json credentials = ordered_json::object()) {
        return loop_.run(gateway_->startAccount(id, channel, credentials, mode, PermissionDomain::NODE, ordered_json::object()));
    }

    template <typename F>
    // Waits for the condition; the bound is only there so a failing test ends (generous for a loaded machine).
    bool eventually(F condition, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (loop_.call([&] { return static_cast<bool>(condition()); })) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

    ChannelRegistry registry_;
    test::LoopThread loop_;
    std::shared_ptr<Gateway> gateway_;
    std::uint16_t port_ = 0;
    std::string token_;
};

}  // namespace tovalin::im

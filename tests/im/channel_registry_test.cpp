// The process-wide adapter registry: kinds, live adapters, and plugins loaded from disk.

#include <filesystem>

#include <gtest/gtest.h>

#include "middleware/im/gateway/gateway.h"
#include "support/im/built_programs.h"
#include "support/im/fake_channel_adapter.h"
#include "support/log_capture.h"
#include "support/run_async.h"

namespace tovalin::im {
namespace {

// One local registry is taken through registering, creating, looking up and removing; the static
// helper is checked last, on the shared instance. The log capture spans the whole test because
// failures show up as a null adapter plus a log line, not as an exception.
TEST(ChannelRegistry, KindsAndAdapters) {
    test::LogCapture logs;
    ChannelRegistry registry;
    test::FakeChannelAdapter::register_kind(registry, ChannelType::WECOM);
    test::FakeChannelAdapter::register_kind(registry, ChannelType::FEISHU);
    // Registering WECOM again replaces the earlier entry and logs it. The kind is not listed
    // twice, so two kinds are expected below.
    test::FakeChannelAdapter::register_kind(registry, ChannelType::WECOM);
    EXPECT_TRUE(logs.contains("Replacing existing adapter for channel: wecom"));
    EXPECT_EQ(registry.list_supported(), (std::vector<ChannelType>{ChannelType::WECOM, ChannelType::FEISHU}));
    EXPECT_EQ(registry.create_adapter(ChannelType::SLACK, "s1", {}), nullptr);
    EXPECT_TRUE(logs.contains("No adapter class for channel: slack"));
    auto adapter = registry.create_adapter(ChannelType::WECOM, "w1", {{"corp_id", "c"}});
    ASSERT_TRUE(adapter);
    EXPECT_EQ(registry.get_adapter("w1"), adapter);
    EXPECT_EQ(std::dynamic_pointer_cast<test::FakeChannelAdapter>(adapter)->named_values["corp_id"], "c");
    registry.remove_adapter("w1");
    // An id that was never created must be ignored; an exception here would fail the test.
    registry.remove_adapter("absent");
    EXPECT_EQ(registry.get_adapter("w1"), nullptr);

    // The return type is spelled out because the body only throws, and the lambda would otherwise
    // return void. create_adapter has to catch the exception, log it with kind and id, and return
    // null.
    registry.register_kind(ChannelType::DINGTALK, "Broken", [](const ordered_json&) -> std::shared_ptr<ChannelAdapterProtocol> {
        throw std::runtime_error("bad credentials");
    });
    EXPECT_EQ(registry.create_adapter(ChannelType::DINGTALK, "d1", {}), nullptr);
    EXPECT_TRUE(logs.contains("Failed to create adapter dingtalk/d1: bad credentials"));

    // The static registration helper goes to the process-wide registry.
    static const bool registered = register_channel(ChannelType::WHATSAPP, "FakeWhatsApp", [](const ordered_json& v) {
        return std::make_shared<test::FakeChannelAdapter>(ChannelType::WHATSAPP, v);
    });
    EXPECT_TRUE(registered);
    EXPECT_EQ(ChannelRegistry::instance().kind_name(ChannelType::WHATSAPP), "FakeWhatsApp");
}

TEST(ChannelRegistry, DiscoversPluginFolders) {
    const std::filesystem::path dir = test::im_plugin_dir();
    // A folder that is no channel name is skipped, as is a channel folder without a module.
    std::filesystem::create_directories(dir / "not_a_channel");
    std::filesystem::create_directories(dir / "wecom");
    ChannelRegistry registry;
    // A missing directory counts as zero plugins instead of raising a filesystem error.
    EXPECT_EQ(registry.discover_plugins(dir / "missing"), 0);
    EXPECT_EQ(registry.discover_plugins(dir), 1);
    EXPECT_EQ(registry.list_supported(), (std::vector<ChannelType>{ChannelType::FEISHU}));
    auto adapter = registry.create_adapter(ChannelType::FEISHU, "p1", {{"greeting", "hello"}});
    ASSERT_TRUE(adapter);
    // The answer joins the configured greeting and the chat id, which shows that configuration and
    // call arguments both reach the loaded module.
    EXPECT_EQ(test::run_async(adapter->send_message("chat9", "x", "text", {})), "plugin:hello:chat9");
}

}  // namespace
}  // namespace tovalin::im

// A channel adapter kind shipped as a plugin: "<plugins>/feishu/adapter.so" exporting `Adapter`.
// It resolves the gateway's own symbols from the program that loads it.

#include "middleware/im/gateway/protocol.h"

namespace {

using namespace tovalin::im;
namespace asio = boost::asio;

// Gives a plugin host a small adapter to load and call. The exported function parses the settings
// it is handed and passes them to the object, and send_message puts one of them into its return
// value, so a caller can see that the settings arrived and the plugin's own code ran. The other
// operations finish at once with fixed answers and connect to nothing.
class PluginAdapter : public ChannelAdapterProtocol {
public:
    explicit PluginAdapter(ordered_json values) : values_(std::move(values)) {}

    int protocol_version() const override { return 3; }
    ChannelType channel_type() const override { return ChannelType::FEISHU; }
    std::vector<std::string> capabilities() const override { return {"text"}; }
    std::vector<ConnectionMode> supported_modes() const override { return {ConnectionMode::POLLING}; }
    asio::awaitable<void> initialize(ConnectionConfig, ConnectionMode) override { co_return; }
    asio::awaitable<void> start() override { co_return; }
    asio::awaitable<void> stop() override { co_return; }
    asio::awaitable<bool> health_check() override { co_return true; }
    asio::awaitable<std::string> send_message(std::string chat_id, std::string, std::string, ordered_json) override {
        // With greeting "hi" and chat "oc_1" this gives "plugin:hi:oc_1"; without a greeting the
        // middle part is empty.
        co_return "plugin:" + values_.value("greeting", std::string()) + ":" + chat_id;
    }
    asio::awaitable<std::vector<GatewayMessage>> parse_webhook(ordered_json) override { co_return std::vector<GatewayMessage>{}; }
    asio::awaitable<bool> verify_webhook(std::string, std::string, HeaderMap) override { co_return false; }
    void on_message(AdapterMessageCallback) override {}
    void on_event(AdapterEventCallback) override {}

private:
    ordered_json values_;
};

}  // namespace

// C linkage keeps the name unmangled so that it can be looked up as "Adapter", and the visibility
// attribute keeps it exported when symbols are hidden by default. The object comes from new, so
// the receiver has to delete it. Malformed JSON throws.
extern "C" __attribute__((visibility("default"))) ChannelAdapterProtocol* Adapter(const char* named_values_json) {
    return new PluginAdapter(ordered_json::parse(named_values_json));
}

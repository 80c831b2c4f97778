#include "middleware/im/im_platform/feishu/receiver.h"

#include <stdexcept>

namespace tovalin::im::platform {

struct FeishuReceiver::Shared {
    IncomingCallback on_message;
    std::string app_id;
    std::string app_secret;
    FeishuReceiverOptions options;
};

FeishuReceiver::FeishuReceiver(IncomingCallback on_message, std::optional<std::string> app_id,
                               std::optional<std::string> app_secret, FeishuReceiverOptions options)
    : shared_(std::make_shared<Shared>()) {
    shared_->on_message = std::move(on_message);
    shared_->app_id = app_id.value_or("");
    shared_->app_secret = app_secret.value_or("");
    shared_->options = std::move(options);
    if (shared_->app_id.empty() || shared_->app_secret.empty()) throw std::invalid_argument("missing credentials");
}

FeishuReceiver::~FeishuReceiver() = default;

void FeishuReceiver::start() {}
void FeishuReceiver::start_in_background() {}
void FeishuReceiver::stop() {}
bool FeishuReceiver::is_running() const {
    return false;
}
const std::string& FeishuReceiver::app_id() const {
    return shared_->app_id;
}

std::unique_ptr<FeishuReceiver> start_feishu_receiver(IncomingCallback on_message, bool background) {
    auto receiver = std::make_unique<FeishuReceiver>(std::move(on_message));
    if (background) {
        receiver->start_in_background();
    } else {
        receiver->start();
    }
    return receiver;
}

}  // namespace tovalin::im::platform

/*
 * Fills a DingTalkSettings from the section, naming for each value its key and environment
 * variable; empty credentials are not refused here but in the receiver's constructor.
 */
#include "middleware/im/im_platform/dingtalk/settings.h"

#include "middleware/im/im_platform/dingtalk/stream_client.h"
#include "middleware/im/im_platform/platform_config.h"

namespace tovalin::im::platform {

DingTalkSettings load_dingtalk_settings() {
    const auto section = PlatformSection::load("dingtalk");
    DingTalkSettings s;
    s.app_key = section.value("app_key", "DINGTALK_APP_KEY");
    s.app_secret = section.value("app_secret", "DINGTALK_APP_SECRET");
    s.webhook_url = section.value("webhook_url", "DINGTALK_WEBHOOK_URL");
    s.webhook_secret = section.value("webhook_secret", "DINGTALK_WEBHOOK_SECRET");
    // Request paths begin with a slash, so all trailing ones are cut below.
    s.base_url = section.value("base_url", "DINGTALK_BASE_URL", kDingTalkDefaultBaseUrl);
    while (s.base_url.ends_with('/')) s.base_url.pop_back();
    s.config_file = section.config_file();
    return s;
}

}  // namespace tovalin::im::platform

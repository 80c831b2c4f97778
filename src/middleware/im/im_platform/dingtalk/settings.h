#pragma once
// The "dingtalk" section of the user configuration file with its environment fall-backs, read once by
// each client and receiver at construction.

#include <filesystem>
#include <string>

namespace tovalin::im::platform {

struct DingTalkSettings {
    std::string app_key;         // im.dingtalk.app_key, DINGTALK_APP_KEY (also the robot code)
    std::string app_secret;      // im.dingtalk.app_secret, DINGTALK_APP_SECRET
    std::string webhook_url;     // im.dingtalk.webhook_url, DINGTALK_WEBHOOK_URL
    std::string webhook_secret;  // im.dingtalk.webhook_secret, DINGTALK_WEBHOOK_SECRET
    std::string base_url;        // im.dingtalk.base_url, DINGTALK_BASE_URL, the open API; no trailing "/"
    std::filesystem::path config_file;  // where the section was read from (error texts name it)
};

DingTalkSettings load_dingtalk_settings();

}  // namespace tovalin::im::platform

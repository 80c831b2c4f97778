#include "middleware/im/im_platform/dingtalk/settings.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "middleware/config/config_manager.h"
#include "middleware/im/im_platform/dingtalk/stream_client.h"
#include "utils/text.h"

namespace tovalin::im::platform {

using ordered_json = nlohmann::ordered_json;
using config::g_config;
using utils::json_parse;

namespace {

ordered_json read_section() {
    std::ifstream in(g_config.user_config_path(), std::ios::binary);
    if (!in) return ordered_json::object();
    std::stringstream text;
    text << in.rdbuf();
    auto parsed = json_parse(text.str());
    if (!parsed || !parsed->is_object()) return ordered_json::object();
    auto im = parsed->find("im");
    if (im == parsed->end() || !im->is_object()) return ordered_json::object();
    auto section = im->find("dingtalk");
    if (section == im->end() || !section->is_object()) return ordered_json::object();
    return *section;
}

std::string value(const ordered_json& section, const char* key, const char* env, std::string fallback = {}) {
    if (auto it = section.find(key); it != section.end() && it->is_string() && !it->get<std::string>().empty())
        return it->get<std::string>();
    if (const char* v = std::getenv(env); v && *v) return v;
    return fallback;
}

}  // namespace

DingTalkSettings load_dingtalk_settings() {
    const ordered_json section = read_section();
    DingTalkSettings s;
    s.app_key = value(section, "app_key", "DINGTALK_APP_KEY");
    s.app_secret = value(section, "app_secret", "DINGTALK_APP_SECRET");
    s.webhook_url = value(section, "webhook_url", "DINGTALK_WEBHOOK_URL");
    s.webhook_secret = value(section, "webhook_secret", "DINGTALK_WEBHOOK_SECRET");
    s.base_url = value(section, "base_url", "DINGTALK_BASE_URL", std::string(kDingTalkDefaultBaseUrl));
    while (s.base_url.ends_with('/')) s.base_url.pop_back();
    return s;
}

}  // namespace tovalin::im::platform

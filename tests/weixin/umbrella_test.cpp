#include <gtest/gtest.h>

#include "weixin_sdk/weixin_sdk.h"

namespace tovalin::weixin {
namespace {

// One include gives a program the whole library.
TEST(WeixinLibrary, OneIncludeNamesTheLibrary) {
    EXPECT_STREQ(SDK_VERSION, "1.0.0");
    WeixinClient client({.base_url = DEFAULT_BASE_URL});
    EXPECT_EQ(client.base_url(), std::string(DEFAULT_BASE_URL) + "/");
    EXPECT_EQ(client.channel_version(), "unknown");
    EXPECT_EQ(std::string(CDN_BASE_URL).substr(std::string(CDN_BASE_URL).size() - 4), "/c2c");
    EXPECT_EQ(client.timeout_ms(), DEFAULT_API_TIMEOUT_MS);
    EXPECT_EQ(client.long_poll_timeout_ms(), DEFAULT_LONG_POLL_TIMEOUT_MS);
}

}  // namespace
}  // namespace tovalin::weixin

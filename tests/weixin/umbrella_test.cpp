#include <gtest/gtest.h>

#include <type_traits>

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
    // Resilience, the webhook receiver and log upload come with the same include.
    EXPECT_TRUE(RateLimiter({.rate = 1.0, .capacity = 1}).try_acquire());
    EXPECT_FALSE(WebhookServer("127.0.0.1", 0).is_running());
    EXPECT_EQ(format_size(2048), "2.0 KB");
    static_assert(std::is_base_of_v<std::exception, LogUploadError>);
    static_assert(std::is_base_of_v<WeixinError, SignatureVerificationError>);
}

}  // namespace
}  // namespace tovalin::weixin

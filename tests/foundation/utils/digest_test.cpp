/*
 * Pins the digest, HMAC, Base64 and text comparison helpers to fixed vectors and malformed inputs.
 * The tests call free functions and share no state, so they can run in any order. Binary input is
 * passed with an explicit length, because a bare literal would end at its first NUL byte.
 */
#include "utils/digest.h"

#include <gtest/gtest.h>

using namespace tovalin::utils;

TEST(Digest, KnownVectors) {
    struct Case { const char* text; const char* md5; const char* sha1; const char* sha256; };
    const Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
         "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72", "a9993e364706816aba3e25717850c26c9cd0d89d",
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(md5_hex(c.text), c.md5);
        EXPECT_EQ(sha1_hex(c.text), c.sha1);
        EXPECT_EQ(sha256_hex(c.text), c.sha256);
    }
    // The length 3 keeps the leading NUL; each byte must give two digits, so 0x00 becomes "00" and
    // not "0".
    EXPECT_EQ(to_hex(std::string_view("\x00\xff\x10", 3)), "00ff10");
}

TEST(Digest, HmacSha256KnownVectors) {
    // RFC 4231 test cases 1 and 2, and an empty key (still a valid HMAC).
    EXPECT_EQ(to_hex(hmac_sha256(std::string(20, '\x0b'), "Hi There")),
              "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
    EXPECT_EQ(to_hex(hmac_sha256("Jefe", "what do ya want for nothing?")),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    EXPECT_EQ(to_hex(hmac_sha256("", "")), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(Digest, Base64RoundTripsAndRefusesWhatIsNotStandardPaddedBase64) {
    struct Case { std::string bytes; const char* text; };
    // One, two and three bytes cover two, one and no padding signs; the last case adds a NUL and
    // bytes that encode to '/'.
    const Case cases[] = {{"", ""}, {"M", "TQ=="}, {"Ma", "TWE="}, {"Man", "TWFu"},
                          {std::string("\xff\xfe\x00\x01", 4), "//4AAQ=="}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(base64_encode(c.bytes), c.text);
        EXPECT_EQ(base64_decode(c.text), c.bytes);
    }
    // Covers missing, excess, misplaced and leading padding, white space, and the '-' and '_' of
    // the URL alphabet.
    for (const char* bad : {"TQ=", "TQ", "T===", "TW=E", "TW E", "TWE\n", "TW-_", "=TWE"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(base64_decode(bad).has_value());
    }
}

TEST(Digest, ConstantTimeEqualsComparesWholeTexts) {
    EXPECT_TRUE(constant_time_equals("", ""));
    EXPECT_TRUE(constant_time_equals("abc", "abc"));
    EXPECT_FALSE(constant_time_equals("abc", "abd"));
    EXPECT_FALSE(constant_time_equals("abc", "ab"));
    // The texts differ after a NUL, so a comparison that stopped there would call them equal.
    EXPECT_FALSE(constant_time_equals(std::string_view("a\0b", 3), std::string_view("a\0c", 3)));
}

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
    EXPECT_EQ(to_hex(std::string_view("\x00\xff\x10", 3)), "00ff10");
}

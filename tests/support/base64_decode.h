#pragma once
// Base64 decoding for checking what a client encoded.

#include <string>

#include <openssl/evp.h>

namespace tovalin::test {

inline std::string unbase64(const std::string& text) {
    std::string out(text.size(), '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return {};
    out.resize(static_cast<std::size_t>(n));
    // The decoder counts the padding as zero bytes.
    std::size_t pad = 0;
    for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) ++pad;
    out.resize(out.size() - pad);
    return out;
}

}  // namespace tovalin::test

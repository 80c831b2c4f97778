#pragma once
// Base64 decoding for checking what a client encoded.

#include <string>

#include "utils/digest.h"

namespace tovalin::test {

// The bytes of padded standard Base64; empty for text that is not.
inline std::string unbase64(const std::string& text) { return utils::base64_decode(text).value_or(""); }

}  // namespace tovalin::test

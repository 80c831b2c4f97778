#pragma once
// The clock of every stored date-time and the byte form of vectors.

#include <chrono>
#include <span>
#include <string>
#include <vector>

#include "utils/text.h"

namespace tovalin::storage {

// Now as a naive date-time showing the wall-clock time of UTC+8 (whatever the machine's zone).
utils::StoredTime get_east_8_time();
utils::StoredTime get_east_8_time(std::chrono::system_clock::time_point utc_now);

// Floats as consecutive little-endian IEEE-754 single-precision values, no header.
std::vector<unsigned char> serialize_f32(std::span<const float> vector);
// As many whole 4-byte values as `data` holds; trailing bytes are ignored.
std::vector<float> deserialize_f32(std::span<const unsigned char> data);

}  // namespace tovalin::storage

/*
 * Supplies the storage layer's timestamps through the time helpers in utils, and turns float
 * vectors into bytes and back. Bytes are built by shifting, so the layout does not depend on the
 * machine's byte order.
 */
#include "middleware/storage/storage_utils.h"

#include <bit>
#include <cstdint>

namespace tovalin::storage {

utils::StoredTime get_east_8_time() { return utils::now_stored(); }

utils::StoredTime get_east_8_time(std::chrono::system_clock::time_point utc_now) { return utils::to_stored(utc_now); }

std::vector<unsigned char> serialize_f32(std::span<const float> vector) {
    std::vector<unsigned char> out;
    out.reserve(vector.size() * 4);
    for (const float value : vector) {
        const auto bits = std::bit_cast<std::uint32_t>(value);
        // Lowest byte first: 1.0f has the bits 0x3F800000 and is written as 00 00 80 3F.
        for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<unsigned char>(bits >> shift));
    }
    return out;
}

std::vector<float> deserialize_f32(std::span<const unsigned char> data) {
    std::vector<float> out;
    out.reserve(data.size() / 4);
    // Ten bytes give two floats; the last two bytes are left unread.
    for (std::size_t i = 0; i + 4 <= data.size(); i += 4) {
        const std::uint32_t bits = static_cast<std::uint32_t>(data[i]) | static_cast<std::uint32_t>(data[i + 1]) << 8 |
                                   static_cast<std::uint32_t>(data[i + 2]) << 16 |
                                   static_cast<std::uint32_t>(data[i + 3]) << 24;
        out.push_back(std::bit_cast<float>(bits));
    }
    return out;
}

}  // namespace tovalin::storage

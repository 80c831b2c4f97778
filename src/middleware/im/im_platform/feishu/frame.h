#pragma once
// The Feishu long connection's binary message: one protobuf record per WebSocket message,
//
//   Frame  { 1 SeqID uint64; 2 LogID uint64; 3 service int32; 4 method int32; 5 headers repeated Header;
//            6 payload_encoding string; 7 payload_type string; 8 payload bytes; 9 LogIDNew string }
//   Header { 1 key string; 2 value string }
//
// written and read here by hand (the record is small and fixed). The first four fields and both header
// fields are required by the peer's decoder, so they are always written, zero or empty included.
//
// FrameAssembler joins the parts of an event the platform splits over several data frames.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovalin::im::platform {

// A message that is no well-formed Frame.
class FrameError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct FrameHeader {
    std::string key;
    std::string value;
    bool operator==(const FrameHeader&) const = default;
};

struct Frame {
    enum Method : std::int32_t { control = 0, data = 1 };

    std::uint64_t seq_id = 0;
    std::uint64_t log_id = 0;
    std::int32_t service = 0;
    std::int32_t method = control;
    std::vector<FrameHeader> headers{};
    std::string payload_encoding{};  // optional fields: written only when not empty
    std::string payload_type{};
    std::string payload{};
    std::string log_id_new{};

    bool operator==(const Frame&) const = default;

    // The first header named `key` (exact name).
    std::optional<std::string_view> header(std::string_view key) const;
    std::string header_or(std::string_view key, std::string_view fallback = {}) const;
    // Replaces the first header named `key`, or appends one.
    void set_header(std::string key, std::string value);

    std::string encode() const;
    // Unknown fields are skipped; a truncated or malformed record throws FrameError.
    static Frame decode(std::string_view bytes);
};

// Joins the parts of split events. A part names its event (`message_id`), the number of parts (`sum`)
// and its own place (`seq`, from 0); the parts may arrive in any order. An event whose parts do not all
// arrive within the expiry is dropped, so a lost part costs memory only for that long.
class FrameAssembler {
public:
    using Clock = std::chrono::steady_clock;

    explicit FrameAssembler(std::chrono::milliseconds expiry = std::chrono::seconds(10),
                            std::size_t max_parts = 1024);

    // The whole payload once every part has arrived (a single part, sum <= 1, comes straight back);
    // nullopt while parts are missing. A part out of range (seq >= sum, sum above the limit) throws
    // FrameError; a part that arrives twice keeps the first copy.
    std::optional<std::string> add(const std::string& message_id, int sum, int seq, std::string payload,
                                   Clock::time_point now = Clock::now());
    // Drops the events that started longer ago than the expiry; answers how many.
    std::size_t expire(Clock::time_point now = Clock::now());
    std::size_t pending() const { return events_.size(); }

private:
    struct Pending {
        Clock::time_point started;
        std::vector<std::optional<std::string>> parts;
        std::size_t received = 0;
    };
    std::chrono::milliseconds expiry_;
    std::size_t max_parts_;
    std::map<std::string, Pending> events_;
};

}  // namespace tovalin::im::platform

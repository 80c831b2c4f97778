/*
 * Turns a Frame into protobuf wire bytes and back, and joins events that arrive in several frames.
 * Encoding appends to a string through the put_ helpers; decoding walks the input with a Reader
 * whose cursor only moves forward and which throws FrameError when a read would pass the end.
 * FrameAssembler holds one Pending per message id until its parts are complete. It has no lock and
 * no timer of its own: old events go only when add() or expire() is called.
 */
#include "middleware/im/im_platform/feishu/frame.h"

namespace tovalin::im::platform {

namespace {

// These are the low three bits of a field's key. 3 and 4 are absent, so tag() refuses them.
enum WireType : std::uint32_t { varint = 0, fixed64 = 1, length_delimited = 2, fixed32 = 5 };

// Seven bits go into each byte, lowest group first, with the high bit set on all but the last: 300
// becomes 0xAC 0x02.
void put_varint(std::string& out, std::uint64_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<char>((value & 0x7f) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
}

// The key is the field number times eight plus the wire type: field 5, length-delimited, gives 42
// (0x2A).
void put_tag(std::string& out, std::uint32_t field, WireType type) {
    put_varint(out, (static_cast<std::uint64_t>(field) << 3) | type);
}

void put_bytes(std::string& out, std::uint32_t field, std::string_view bytes) {
    put_tag(out, field, length_delimited);
    put_varint(out, bytes.size());
    out.append(bytes);
}

// A negative int32 goes out sign-extended to ten bytes, as every protobuf encoder writes it.
void put_int32(std::string& out, std::uint32_t field, std::int32_t value) {
    put_tag(out, field, varint);
    // -1 becomes nine 0xff bytes and a final 0x01; the cast in decode() keeps the low 32 bits and
    // gives -1 again.
    put_varint(out, static_cast<std::uint64_t>(static_cast<std::int64_t>(value)));
}

// A cursor over borrowed bytes: the input must outlive the Reader and the views it returns. pos_
// never passes the size, so the subtractions of pos_ below cannot wrap.
class Reader {
public:
    explicit Reader(std::string_view bytes) : bytes_(bytes) {}

    bool done() const { return pos_ >= bytes_.size(); }

    std::uint64_t varint_value() {
        std::uint64_t value = 0;
        // The shift runs from 0 to 63, ten rounds in all; a tenth byte that still announces
        // another one ends in the throw below.
        for (int shift = 0; shift < 64; shift += 7) {
            if (done()) throw FrameError("truncated varint");
            const auto byte = static_cast<std::uint8_t>(bytes_[pos_++]);
            value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
            if ((byte & 0x80) == 0) return value;
        }
        throw FrameError("varint longer than ten bytes");
    }

    std::string_view bytes_value() {
        const auto length = varint_value();
        // Compared with what is left, because pos_ + length could wrap for a huge length.
        if (length > bytes_.size() - pos_) throw FrameError("length-delimited field runs past the end");
        const auto out = bytes_.substr(pos_, static_cast<std::size_t>(length));
        pos_ += static_cast<std::size_t>(length);
        return out;
    }

    // Even an unwanted value has to be measured, since the next key starts right behind it.
    void skip(WireType type) {
        switch (type) {
        case varint:
            varint_value();
            return;
        case fixed64:
            advance(8);
            return;
        case length_delimited:
            bytes_value();
            return;
        case fixed32:
            advance(4);
            return;
        }
        throw FrameError("unsupported wire type " + std::to_string(static_cast<unsigned>(type)));
    }

    // The next field's number and wire type.
    std::pair<std::uint32_t, WireType> tag() {
        const auto key = varint_value();
        const auto field = key >> 3;
        const auto type = static_cast<std::uint32_t>(key & 7);
        // 0x1fffffff is protobuf's largest field number. The test is made on the 64-bit value,
        // before the narrowing cast could turn an oversized number into a valid one.
        if (field == 0 || field > 0x1fffffff) throw FrameError("invalid field number");
        if (type != varint && type != fixed64 && type != length_delimited && type != fixed32) {
            throw FrameError("unsupported wire type " + std::to_string(type));
        }
        return {static_cast<std::uint32_t>(field), static_cast<WireType>(type)};
    }

private:
    void advance(std::size_t n) {
        if (n > bytes_.size() - pos_) throw FrameError("fixed-width field runs past the end");
        pos_ += n;
    }

    std::string_view bytes_;
    std::size_t pos_ = 0;
};

// Reading a known field by the wrong wire type would leave the cursor in the middle of a value.
void expect(WireType actual, WireType wanted, const char* field) {
    if (actual != wanted) throw FrameError(std::string("field ") + field + " has the wrong wire type");
}

// A missing key or value stays empty, and a repeated one keeps its last occurrence.
FrameHeader decode_header(std::string_view bytes) {
    FrameHeader header;
    Reader in(bytes);
    while (!in.done()) {
        const auto [field, type] = in.tag();
        if (field == 1) {
            expect(type, length_delimited, "header key");
            header.key = std::string(in.bytes_value());
        } else if (field == 2) {
            expect(type, length_delimited, "header value");
            header.value = std::string(in.bytes_value());
        } else {
            in.skip(type);
        }
    }
    return header;
}

}  // namespace

// The view points into this frame's headers, so it must not be used after they change.
std::optional<std::string_view> Frame::header(std::string_view key) const {
    for (const auto& h : headers) {
        if (h.key == key) return std::string_view(h.value);
    }
    return std::nullopt;
}

std::string Frame::header_or(std::string_view key, std::string_view fallback) const {
    return std::string(header(key).value_or(fallback));
}

// Later headers of the same name are left as they are; header() does not see them either.
void Frame::set_header(std::string key, std::string value) {
    for (auto& h : headers) {
        if (h.key == key) {
            h.value = std::move(value);
            return;
        }
    }
    headers.push_back({std::move(key), std::move(value)});
}

std::string Frame::encode() const {
    std::string out;
    out.reserve(32 + payload.size() + headers.size() * 24);
    put_tag(out, 1, varint);
    put_varint(out, seq_id);
    put_tag(out, 2, varint);
    put_varint(out, log_id);
    put_int32(out, 3, service);
    put_int32(out, 4, method);
    // A header's length precedes its bytes, so each one is built here first; the buffer is reused
    // between headers.
    std::string header_bytes;
    for (const auto& h : headers) {
        header_bytes.clear();
        put_bytes(header_bytes, 1, h.key);
        put_bytes(header_bytes, 2, h.value);
        put_bytes(out, 5, header_bytes);
    }
    if (!payload_encoding.empty()) put_bytes(out, 6, payload_encoding);
    if (!payload_type.empty()) put_bytes(out, 7, payload_type);
    if (!payload.empty()) put_bytes(out, 8, payload);
    if (!log_id_new.empty()) put_bytes(out, 9, log_id_new);
    return out;
}

// Fields may come in any order and a repeated scalar keeps its last value. Empty input gives a
// default Frame, not an error.
Frame Frame::decode(std::string_view bytes) {
    Frame frame;
    Reader in(bytes);
    while (!in.done()) {
        const auto [field, type] = in.tag();
        switch (field) {
        case 1:
            expect(type, varint, "SeqID");
            frame.seq_id = in.varint_value();
            break;
        case 2:
            expect(type, varint, "LogID");
            frame.log_id = in.varint_value();
            break;
        case 3:
            expect(type, varint, "service");
            frame.service = static_cast<std::int32_t>(in.varint_value());
            break;
        case 4:
            expect(type, varint, "method");
            frame.method = static_cast<std::int32_t>(in.varint_value());
            break;
        case 5:
            expect(type, length_delimited, "headers");
            frame.headers.push_back(decode_header(in.bytes_value()));
            break;
        case 6:
            expect(type, length_delimited, "payload_encoding");
            frame.payload_encoding = std::string(in.bytes_value());
            break;
        case 7:
            expect(type, length_delimited, "payload_type");
            frame.payload_type = std::string(in.bytes_value());
            break;
        case 8:
            expect(type, length_delimited, "payload");
            frame.payload = std::string(in.bytes_value());
            break;
        case 9:
            expect(type, length_delimited, "LogIDNew");
            frame.log_id_new = std::string(in.bytes_value());
            break;
        default:
            in.skip(type);
        }
    }
    return frame;
}

// ---- FrameAssembler ------------------------------------------------------------------------------------

FrameAssembler::FrameAssembler(std::chrono::milliseconds expiry, std::size_t max_parts)
    : expiry_(expiry), max_parts_(max_parts) {}

std::optional<std::string> FrameAssembler::add(const std::string& message_id, int sum, int seq, std::string payload,
                                               Clock::time_point now) {
    // An unsplit event passes through without being stored. With sum 1 and seq 1 it goes on to the
    // range check and throws.
    if (sum <= 1 && seq <= 0) return payload;
    // Bounds the resize below, so a sum read from the wire cannot demand unlimited memory.
    if (sum < 1 || static_cast<std::size_t>(sum) > max_parts_) {
        throw FrameError("event split into " + std::to_string(sum) + " parts");
    }
    if (seq < 0 || seq >= sum) {
        throw FrameError("part " + std::to_string(seq) + " of an event in " + std::to_string(sum) + " parts");
    }
    // Done before the look-up, so a late part starts a new event instead of joining an expired
    // one.
    expire(now);
    auto [it, fresh] = events_.try_emplace(message_id);
    auto& event = it->second;
    if (fresh) {
        event.started = now;
        event.parts.resize(static_cast<std::size_t>(sum));
    } else if (event.parts.size() != static_cast<std::size_t>(sum)) {
        // The platform re-sent the event split differently: start over with this split.
        event = Pending{now, std::vector<std::optional<std::string>>(static_cast<std::size_t>(sum)), 0};
    }
    auto& slot = event.parts[static_cast<std::size_t>(seq)];
    // A repeated part must not be counted: received would reach the total with a slot still empty,
    // and the joining loop would dereference it.
    if (!slot) {
        slot = std::move(payload);
        ++event.received;
    }
    if (event.received < event.parts.size()) return std::nullopt;
    // Joined by place, not by arrival: parts that came as 2, 0, 1 are still put together as 0, 1,
    // 2.
    std::string whole;
    for (auto& part : event.parts) whole += *part;
    events_.erase(it);
    return whole;
}

// Age counts from the first part, or from a restart with a new split; later parts do not extend
// it. An event exactly as old as the expiry stays.
std::size_t FrameAssembler::expire(Clock::time_point now) {
    std::size_t dropped = 0;
    for (auto it = events_.begin(); it != events_.end();) {
        if (now - it->second.started > expiry_) {
            it = events_.erase(it);
            ++dropped;
        } else {
            ++it;
        }
    }
    return dropped;
}

}  // namespace tovalin::im::platform

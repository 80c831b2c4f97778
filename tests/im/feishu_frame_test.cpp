// The long connection's frame codec, the joining of split events and the message map, without a socket.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "middleware/im/im_platform/feishu/frame.h"
#include "middleware/im/im_platform/feishu/receiver.h"
#include "middleware/utils/process_runner.h"
#include "support/temp_home.h"

namespace tovalin::im::platform {
namespace {

using namespace std::chrono_literals;

// Builds wire data from numbers and characters alike. Each value is cast because those above 0x7f
// may not fit a signed char, and push_back keeps zero bytes, at which a string built from a plain
// literal would end.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

// Gives the fields values away from their defaults, so that one lost in encode or decode breaks
// the equality check in the round trip.
Frame full_frame() {
    Frame f;
    f.seq_id = 0xFFFFFFFFFFFFFFFFull;  // ten-byte varint
    // Needs two varint bytes: 300 is written as 0xac 0x02, the low seven bits first.
    f.log_id = 300;
    f.service = -2;  // sign-extended to ten bytes
    f.method = Frame::data;
    f.headers = {{"type", "event"}, {"message_id", "m1"}, {"empty", ""}, {"名字", "值"}};
    f.payload_encoding = "json";
    f.payload_type = "application/json";
    // The length is spelled out because the constructor would otherwise stop at the NUL: seven
    // characters of JSON, the NUL and 0xff make 9.
    f.payload = std::string("{\"a\":1}\0\xff", 9);  // bytes, NUL and non-UTF-8 included
    f.log_id_new = "log-new";
    return f;
}

TEST(FeishuFrame, EncodesTheWireFormatByteForByte) {
    // Each key byte is the field number shifted left by three plus the wire type: 0x08 is field 1
    // as a varint, 0x2a is field 5 with a length. The header's length 0x0c is 12: six bytes for
    // the name "type" with its key and length, six for "ping".
    Frame ping;
    ping.seq_id = 1;
    ping.log_id = 2;
    ping.service = 3;
    ping.method = Frame::control;
    ping.headers = {{"type", "ping"}};
    // Required fields are written even when zero (method 0 here); empty optional fields are left out.
    EXPECT_EQ(ping.encode(), bytes({0x08, 0x01, 0x10, 0x02, 0x18, 0x03, 0x20, 0x00, 0x2a, 0x0c, 0x0a, 0x04, 't', 'y',
                                    'p', 'e', 0x12, 0x04, 'p', 'i', 'n', 'g'}));
    // A default frame comes to eight bytes: four keys, each followed by a zero.
    Frame zero;
    EXPECT_EQ(zero.encode(), bytes({0x08, 0x00, 0x10, 0x00, 0x18, 0x00, 0x20, 0x00}));
}

TEST(FeishuFrame, RoundTripsEveryField) {
    // The third case's payload length of 200000 lies between 2^14 and 2^21 and so takes three
    // varint bytes.
    const Frame cases[] = {full_frame(), Frame{}, [] {
                               Frame f;
                               f.headers = {{"", ""}};  // a header with both fields empty still counts
                               f.payload = std::string(200000, 'x');  // multi-byte length
                               return f;
                           }()};
    for (const auto& f : cases) {
        // A mistake made alike in encode and decode would pass here. The byte-for-byte test and
        // the protoc test are there to catch it.
        EXPECT_EQ(Frame::decode(f.encode()), f);
    }
}

// An unknown field has to be skipped by exactly its own size. If the varint 0x96 0x01 (150) lost
// only its first byte, the 0x01 would be read as the next key and the SeqID at the end would come
// out wrong or not at all.
TEST(FeishuFrame, SkipsUnknownFieldsAndReadsFieldsInAnyOrder) {
    std::string wire;
    wire += bytes({0x20, 0x01});                          // method 1 first
    wire += bytes({0x58, 0x96, 0x01});                    // field 11, varint
    wire += bytes({0x61, 1, 2, 3, 4, 5, 6, 7, 8});        // field 12, fixed64
    wire += bytes({0x6d, 1, 2, 3, 4});                    // field 13, fixed32
    wire += bytes({0x72, 0x02, 'z', 'z'});                // field 14, bytes
    wire += bytes({0x2a, 0x08, 0x0a, 0x01, 'k', 0x12, 0x01, 'v', 0x18, 0x05});  // header with an extra field
    wire += bytes({0x08, 0x07});                          // SeqID last
    const auto f = Frame::decode(wire);
    EXPECT_EQ(f.method, Frame::data);
    EXPECT_EQ(f.seq_id, 7u);
    ASSERT_EQ(f.headers.size(), 1u);
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(f.headers[0], (FrameHeader{"k", "v"}));
}

TEST(FeishuFrame, RefusesMalformedInputWithAClearError) {
    struct Case {
        const char* name;
        std::string wire;
    };
    // Some of the bytes worked out: 0x42 opens field 8 with a length, and 5 is promised where two
    // bytes follow. The huge length is 4294967295, which must not wrap when it is compared with
    // what is left. Ten bytes are the most a 64-bit varint needs. 0x0a is field 1 with a length
    // instead of a varint, 0x28 is field 5 as a varint. In the last case the outer length is right
    // and the fault lies inside the header.
    const Case cases[] = {
        {"truncated varint", bytes({0x08, 0x80})},
        {"varint of eleven bytes", bytes({0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01})},
        {"length past the end", bytes({0x42, 0x05, 'a', 'b'})},
        {"huge length", bytes({0x42, 0xff, 0xff, 0xff, 0xff, 0x0f})},
        {"wrong wire type for SeqID", bytes({0x0a, 0x00})},
        {"wrong wire type for headers", bytes({0x28, 0x01})},
        {"group wire type", bytes({0x0b})},
        {"field number 0", bytes({0x00, 0x01})},
        {"truncated fixed64", bytes({0x61, 1, 2})},
        {"bad header inside", bytes({0x2a, 0x02, 0x0a, 0x05})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The ten faults share one exception type, so a caller needs a single catch to drop a bad
        // frame.
        EXPECT_THROW(Frame::decode(c.wire), FrameError);
    }
}

TEST(FeishuFrame, HeaderLookupAndReplacement) {
    Frame f;
    f.headers = {{"type", "event"}, {"sum", "1"}};
    EXPECT_EQ(f.header_or("type"), "event");
    EXPECT_FALSE(f.header("biz_rt"));
    f.set_header("biz_rt", "12");
    f.set_header("type", "card");
    // Replacing "type" keeps its place at the front, while a new name goes to the end.
    EXPECT_EQ(f.headers, (std::vector<FrameHeader>{{"type", "card"}, {"sum", "1"}, {"biz_rt", "12"}}));
}

// protoc's schema-less decoder is an independent reader of the wire format.
TEST(FeishuFrame, ProtocReadsWhatWeWrite) {
    // Without the tool the test is skipped, not failed, so the suite also runs where protoc is
    // absent.
    auto protoc = skill::find_program("protoc");
    if (!protoc) GTEST_SKIP() << "protoc is not installed (scripts/setup.sh installs protobuf-compiler)";
    test::ScopedHome home;
    Frame f;
    f.seq_id = 42;
    f.log_id = 7;
    f.service = 345;
    f.method = Frame::data;
    // protoc shows a field that happens to parse as a message as one ("event" does): these values do not.
    f.headers = {{"type", "pong"}, {"biz_rt", "3"}};
    f.payload = R"({"code":200})";
    f.log_id_new = "abc";
    const auto input = home.path() / "frame.bin";
    {
        // Binary mode keeps the bytes as they are. The inner block closes the file, so its
        // contents are flushed before protoc reads it.
        std::ofstream out(input, std::ios::binary);
        out << f.encode();
    }
    skill::ProcessSpec spec;
    // protoc takes the message from standard input, and the shell is there for the redirection.
    spec.argv = {"/bin/sh", "-c", protoc->string() + " --decode_raw < '" + input.string() + "'"};
    spec.timeout = 30s;
    const auto result = skill::run_process_sync(spec);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    // Fields are listed by number. payload_encoding and payload_type were left empty, so the
    // output goes from 5 to 8.
    EXPECT_EQ(result.out,
              "1: 42\n2: 7\n3: 345\n4: 1\n5 {\n  1: \"type\"\n  2: \"pong\"\n}\n5 {\n  1: \"biz_rt\"\n  2: \"3\"\n}\n"
              "8: \"{\\\"code\\\":200}\"\n9: \"abc\"\n");
}

// ---- joining split events ----------------------------------------------------------------------------

TEST(FeishuFrameAssembler, JoinsPartsInAnyOrderOnce) {
    FrameAssembler joiner(10s);
    // The time is passed in by hand, so no test has to sleep to reach a deadline.
    const auto t = FrameAssembler::Clock::now();
    EXPECT_EQ(joiner.add("single", 1, 0, "whole", t), "whole");
    EXPECT_EQ(joiner.add("absent", 0, 0, "no sum header", t), "no sum header");
    // Parts count from 0, and 2 comes before 0 and 1 here. The result "abc" therefore follows the
    // part numbers, not the order of arrival.
    EXPECT_FALSE(joiner.add("m", 3, 2, "c", t));
    EXPECT_FALSE(joiner.add("m", 3, 0, "a", t));
    EXPECT_FALSE(joiner.add("m", 3, 0, "A", t));  // a repeated part keeps the first copy
    EXPECT_FALSE(joiner.add("other", 2, 1, "y", t));
    EXPECT_EQ(joiner.add("m", 3, 1, "b", t), "abc");
    // A completed event leaves the table at once, so just "other" is still waiting.
    EXPECT_EQ(joiner.pending(), 1u);
    EXPECT_EQ(joiner.add("other", 2, 0, "x", t), "xy");
    EXPECT_EQ(joiner.pending(), 0u);
}

TEST(FeishuFrameAssembler, DropsEventsWhosePartsDoNotArriveInTime) {
    FrameAssembler joiner(10s);
    const auto t = FrameAssembler::Clock::now();
    EXPECT_FALSE(joiner.add("late", 2, 0, "a", t));
    EXPECT_FALSE(joiner.add("fresh", 2, 0, "x", t + 9s));
    // With a limit of 10 s, "late" is 11 s old and goes, while "fresh" is 2 s old and stays. The
    // return value is the number of events dropped.
    EXPECT_EQ(joiner.expire(t + 11s), 1u);
    // The late event's second part starts a new, incomplete event instead of completing the old one.
    EXPECT_FALSE(joiner.add("late", 2, 1, "b", t + 11s));
    EXPECT_EQ(joiner.add("fresh", 2, 1, "y", t + 11s), "xy");
}

TEST(FeishuFrameAssembler, RefusesPartsOutOfRange) {
    // The second argument is the largest number of parts accepted, which is why a sum of 17 is
    // refused.
    FrameAssembler joiner(10s, 16);
    const struct {
        int sum;
        int seq;
    } cases[] = {{3, 3}, {3, -1}, {17, 0}, {-1, 2}, {1, 1}};
    // A part number has to lie in 0 to sum - 1. 1/1 shows that an event in one piece is held to
    // this too, although 1/0 is handed back directly.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.sum) + "/" + std::to_string(c.seq));
        EXPECT_THROW(joiner.add("m", c.sum, c.seq, "x"), FrameError);
    }
    // The check comes before anything is stored; a refused part would otherwise sit there until it
    // expired.
    EXPECT_EQ(joiner.pending(), 0u);
}

// ---- the message map ---------------------------------------------------------------------------------

ordered_json message_event(ordered_json message) {
    return {{"sender", {{"sender_id", {{"open_id", "ou_1"}, {"user_id", "u_1"}}}}}, {"message", std::move(message)}};
}

TEST(FeishuMessageMap, UnpacksTextAndKeepsOtherContent) {
    struct Case {
        const char* name;
        ordered_json message;
        const char* content;
        const char* msg_type;
    };
    // Content is unpacked only when it is a JSON object with a text. "[1,2]" parses but is no
    // object, so it stays as it came, like the image's JSON. Where message_type is missing, the
    // type becomes "text".
    const Case cases[] = {
        {"text", {{"content", R"({"text":"hello"})"}, {"message_type", "text"}}, "hello", "text"},
        {"image", {{"content", R"({"image_key":"img_1"})"}, {"message_type", "image"}}, R"({"image_key":"img_1"})", "image"},
        {"no content", ordered_json::object(), "", "text"},
        {"content no JSON", {{"content", "plain words"}}, "plain words", "text"},
        {"content a JSON list", {{"content", "[1,2]"}}, "[1,2]", "text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto m = feishu_message_map(message_event(c.message));
        EXPECT_EQ(m.text("content"), c.content);
        EXPECT_EQ(m.text("msg_type"), c.msg_type);
    }
}

TEST(FeishuMessageMap, FillsEveryKeyAndOnlyThose) {
    const auto full = feishu_message_map(message_event({{"message_id", "om_1"},
                                                        {"chat_id", "oc_1"},
                                                        {"content", R"({"text":"@_user_1 hi"})"},
                                                        {"message_type", "text"},
                                                        {"create_time", "1700000000123"},
                                                        {"root_id", "om_root"},
                                                        {"parent_id", "om_parent"},
                                                        {"chat_type", "group"},
                                                        {"mentions",
                                                         {{{"key", "@_user_1"}, {"name", "Bob"}, {"id", {{"open_id", "ou_b"}}}},
                                                          {{"key", "@_all"}, {"name", "所有人"}}}}}));
    // The whole object is compared, so an extra key fails as surely as a missing one. A mention's
    // nested id is flattened to its open_id and becomes "" for @_all, which has none. The
    // placeholder @_user_1 stays in the text.
    EXPECT_EQ(full.fields, (ordered_json{
                               {"id", "om_1"},
                               {"chat_id", "oc_1"},
                               {"sender_id", "ou_1"},
                               {"content", "@_user_1 hi"},
                               {"msg_type", "text"},
                               {"create_time", "1700000000123"},
                               {"root_id", "om_root"},
                               {"parent_id", "om_parent"},
                               {"chat_type", "group"},
                               {"mentions",
                                {{{"key", "@_user_1"}, {"name", "Bob"}, {"id", "ou_b"}},
                                 {{"key", "@_all"}, {"name", "所有人"}, {"id", ""}}}},
                           }));
    EXPECT_FALSE(full.reply);

    // Nothing but a sender without ids: every key present, empty.
    const auto bare = feishu_message_map({{"sender", ordered_json::object()}, {"message", {{"create_time", 1700000000}}}});
    EXPECT_EQ(bare.text("id"), "");
    EXPECT_EQ(bare.text("sender_id"), "");
    // The number from the event comes out as a decimal string, the same type as in the full case.
    EXPECT_EQ(bare.text("create_time"), "1700000000");
    EXPECT_EQ(bare.fields["mentions"], ordered_json::array());
    // The same ten keys as above, so readers of the map need not test whether a key is there.
    EXPECT_EQ(bare.fields.size(), 10u);
}

}  // namespace
}  // namespace tovalin::im::platform

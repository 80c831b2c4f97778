/*
 * Checks the conversion between platform JSON and typed records in both directions. Incoming text
 * is parsed and handed to the dict_to_* functions, where absent fields stay null or empty, unknown
 * ones are dropped and wrongly shaped ones raise RecordConversionError. Outgoing records go
 * through to_json and are compared as exact text, which fixes field order and explicit nulls.
 * Media differs by direction: raw JSON when received, a typed CDNMedia when sent.
 */
#include <gtest/gtest.h>

#include "utils/text.h"
#include "weixin/log_capture.h"
#include "weixin_sdk/types.h"

namespace tovalin::weixin {
namespace {

// The result is dereferenced without a check, so the text passed in must be valid JSON.
Value parse(const char* text) { return *utils::json_parse(text); }

TEST(WeixinRecords, TextItemConvertsAndOtherKindsStayNull) {
    auto item = dict_to_message_item(parse(R"({"type": 1, "msg_id": "m1", "text_item": {"text": "你好"}})"));
    ASSERT_TRUE(item.text_item);
    EXPECT_EQ(item.text_item->text, "你好");
    EXPECT_EQ(item.type, 1);
    EXPECT_EQ(item.msg_id, "m1");
    // A field missing from the input stays a null value, which keeps it distinct from a time of 0.
    EXPECT_TRUE(item.create_time_ms.is_null());
    EXPECT_FALSE(item.image_item || item.voice_item || item.file_item || item.video_item || item.ref_msg);
}

TEST(WeixinRecords, EmptySubRecordValuesGiveNullAndOthersFail) {
    // Each of these is an empty or zero value of its JSON type, and all are read as "no
    // sub-record", just like a missing key.
    for (const char* empty : {"null", "false", "0", "0.0", "\"\"", "[]", "{}"}) {
        SCOPED_TRACE(empty);
        auto item = dict_to_message_item(parse((std::string(R"({"type": 1, "text_item": )") + empty + "}").c_str()));
        EXPECT_FALSE(item.text_item);
    }
    // Non-empty values that are not objects cannot be read as a sub-record, so they fail the
    // conversion instead of being dropped.
    for (const char* bad : {"true", "\"abc\"", "[1]", "5"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(dict_to_message_item(parse((std::string(R"({"type": 1, "image_item": )") + bad + "}").c_str())),
                     RecordConversionError);
    }
}

TEST(WeixinRecords, UnknownMembersOfSubRecordsAreSkippedNotFatal) {
    // A field the platform adds later must not stop every later reply from converting.
    test::SdkLogCapture log;
    auto item = dict_to_message_item(parse(R"({"type": 1, "text_item": {"text": "hi", "lang": "en"}, "extra": 1})"));
    ASSERT_TRUE(item.text_item);
    EXPECT_EQ(item.text_item->text, "hi");
    EXPECT_TRUE(log.contains("Ignoring unknown field 'lang' in text_item"));
}

TEST(WeixinRecords, MediaStaysRawWhenReceived) {
    auto item = dict_to_message_item(parse(
        R"({"type": 2, "image_item": {"media": {"encrypt_query_param": "q", "whatever": [1, 2]}, "mid_size": 1024},
            "ref_msg": {"message_item": {"type": 1, "odd": true}, "title": "t"}})"));
    ASSERT_TRUE(item.image_item);
    // The media field is a variant; std::get throws if it holds the typed form, so this line also
    // proves that the raw JSON was kept, including members no record knows.
    const auto& media = std::get<Value>(item.image_item->media);
    EXPECT_EQ(media["whatever"], Value::parse("[1, 2]"));
    EXPECT_EQ(item.image_item->mid_size, 1024);
    ASSERT_TRUE(item.ref_msg);
    // The quoted message is likewise left as raw JSON, which is why the unknown "odd" is still
    // there.
    EXPECT_EQ(item.ref_msg->message_item["odd"], true);
}

TEST(WeixinRecords, ItemListAndMsgsDefaultsAndFailures) {
    // A missing list means an empty one, but a list that is present must be an array: null and a
    // bare object both fail. The same holds for "msgs", whose elements must be objects as well.
    EXPECT_TRUE(dict_to_weixin_message(parse(R"({"message_id": 1})")).item_list.empty());
    EXPECT_THROW(dict_to_weixin_message(parse(R"({"item_list": null})")), RecordConversionError);
    EXPECT_THROW(dict_to_weixin_message(parse(R"({"item_list": {"type": 1}})")), RecordConversionError);
    EXPECT_TRUE(dict_to_get_updates_resp(parse(R"({"ret": 0})")).msgs.empty());
    EXPECT_THROW(dict_to_get_updates_resp(parse(R"({"ret": 0, "msgs": null})")), RecordConversionError);
    EXPECT_THROW(dict_to_get_updates_resp(parse(R"({"ret": 0, "msgs": [1]})")), RecordConversionError);
    EXPECT_THROW(dict_to_get_updates_resp(parse("[]")), RecordConversionError);
}

TEST(WeixinRecords, MessageIdsStayExact64BitIntegers) {
    // 2^53 + 1 is not representable as a double.
    auto resp = dict_to_get_updates_resp(parse(
        R"({"ret": 0, "msgs": [{"message_id": 9007199254740993, "from_user_id": "u", "group_id": "",
            "unknown_top": {"x": 1}, "item_list": [{"type": 1, "text_item": {"text": "a"}}]}],
            "get_updates_buf": "c2", "longpolling_timeout_ms": 30000})"));
    ASSERT_EQ(resp.msgs.size(), 1u);
    // Had the id passed through a double it would have been rounded to 9007199254740992, and two
    // neighbouring ids could become equal.
    EXPECT_EQ(as_int64(resp.msgs[0].message_id), 9007199254740993LL);
    EXPECT_EQ(as_string(resp.get_updates_buf), "c2");
    EXPECT_EQ(as_int64(resp.longpolling_timeout_ms), 30000);
    // Unknown top-level keys are dropped: the text form names only the record's fields.
    EXPECT_EQ(to_string(resp.msgs[0]).find("unknown_top"), std::string::npos);
}

TEST(WeixinRecords, SentTextMessageWritesEveryFieldInOrder) {
    WeixinMessage msg;
    msg.to_user_id = "u1";
    msg.client_id = "cid";
    msg.message_type = enum_value(MessageType::BOT);
    msg.message_state = enum_value(MessageState::FINISH);
    MessageItem item;
    item.type = enum_value(MessageItemType::TEXT);
    item.text_item = TextItem{"hé"};
    msg.item_list.push_back(item);
    const std::string text = utils::json_dumps(to_json(SendMessageReq{msg}), {.ensure_ascii = true});
    EXPECT_EQ(text,
              R"({"msg": {"seq": null, "message_id": null, "from_user_id": null, "to_user_id": "u1", "client_id": "cid", )"
              R"("create_time_ms": null, "update_time_ms": null, "delete_time_ms": null, "session_id": null, )"
              R"("group_id": null, "message_type": 2, "message_state": 2, "item_list": [{"type": 1, )"
              R"("create_time_ms": null, "update_time_ms": null, "is_completed": null, "msg_id": null, "ref_msg": null, )"
              R"("text_item": {"text": "h\u00e9"}, "image_item": null, "voice_item": null, "file_item": null, )"
              R"("video_item": null}], "context_token": null}})");
}

TEST(WeixinRecords, SentMediaIsTypedAndFileLengthIsText) {
    FileItem file;
    file.media = CDNMedia{"eqp", "a2V5", 1};
    file.file_name = "a.txt";
    // The length is assigned as text, and the output must keep it as the string "1234", not the
    // number.
    file.len = std::to_string(1234);
    const auto j = to_json(file);
    EXPECT_EQ(utils::json_dumps(j),
              R"({"media": {"encrypt_query_param": "eqp", "aes_key": "a2V5", "encrypt_type": 1}, "file_name": "a.txt", )"
              R"("md5": null, "len": "1234"})");
    EXPECT_TRUE(j["len"].is_string());
    // Only the start of the text form is compared: the record name, then the nested media with its
    // first field.
    EXPECT_EQ(to_string(file).rfind("FileItem(media=CDNMedia(encrypt_query_param=\"eqp\"", 0), 0u);
}

}  // namespace
}  // namespace tovalin::weixin

// The gateway's message record against the Python peers' own json module: what we write must be what
// json.dumps(obj, ensure_ascii=False) writes, and what Python writes must read back unchanged.

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "middleware/im/gateway/protocol.h"
#include "middleware/utils/process_runner.h"
#include "utils/text.h"

namespace tovalin::im {
namespace {

// Sends message frames through the real python3 json module and back, comparing text and values in
// both directions, then checks the reader's defaults and refusals and the values derived from
// messages and accounts. This helper writes the input to a temporary file, gives the script its
// path as argv[1] and returns the printed lines, so python3 must be on the path. A failing script
// is recorded as a test failure but still returns what was printed, which is why callers assert
// the number of lines before indexing.
std::vector<std::string> python_lines(const std::string& script, const std::string& input) {
    const auto dir = std::filesystem::temp_directory_path() / ("im_protocol_" + new_message_id());
    std::filesystem::create_directories(dir);
    const auto in = dir / "in.txt";
    // The unnamed stream is closed at the end of this statement, so the data is on disk before
    // Python opens the file.
    std::ofstream(in, std::ios::binary) << input;
    auto result = skill::run_process_sync({.argv = {"python3", "-c", script, in.string()}});
    std::filesystem::remove_all(dir);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    std::vector<std::string> lines;
    std::istringstream stream(result.out);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

// Fixed id and names make the output repeatable. Content, time, media and metadata are parameters
// because they hold the values that are hard to format alike.
GatewayMessage sample(std::string content, double timestamp, std::vector<std::string> media, ordered_json metadata) {
    GatewayMessage m;
    m.id = "a1b2c3d4";
    m.timestamp = timestamp;
    m.source = "agent_main";
    m.source_type = "agent";
    m.channel_type = ChannelType::FEISHU;
    m.channel_account = "feishu_main";
    m.connection_id = "channel:feishu_main";
    m.chat_id = "oc_1";
    m.sender_id = "ou_7";
    m.content = std::move(content);
    m.media_urls = std::move(media);
    m.metadata = std::move(metadata);
    return m;
}

TEST(GatewayMessageJson, WritesWhatPythonWrites) {
    // The numbers sit where Python changes notation: 9999999999999998.0 is written in full but
    // 1e16 with an exponent, and 0.0001 stays plain while 1e-5 becomes 1e-05. Whole floats keep
    // their ".0", negative zero keeps its sign, and the largest unsigned 64-bit integer must not
    // turn into a float.
    std::vector<GatewayMessage> table = {
        sample("你好，世界", 1734567890.123456, {}, ordered_json::object()),
        sample("plain", 1700000000.0, {"https://x/1.png", "https://x/2.png"}, ordered_json::object()),
        sample("引号\"与\\反斜杠\n换行\t", 0.5, {"a"},
               ordered_json{{"chat_type", "group"}, {"nested", {{"z", 1}, {"a", {1.25, "二", nullptr, true}}}},
                            {"original_connection_id", "channel:x"}}),
        sample("emoji 😀 and \x01 control", 1e-7, {}, ordered_json{{"n", 12345678901234}, {"f", 3.0}}),
        sample("", 1734567890.1, {}, ordered_json{{"empty", ordered_json::object()}, {"list", ordered_json::array()}}),
        sample("floats", 0.0001, {}, ordered_json{{"f", {1e16, 1e-5, 123.456, -0.0, 1e22, 0.0001, 9999999999999998.0, 0.1, 2.5e-4}},
                                                  {"b", false}, {"n", nullptr}, {"neg", -5}, {"big", 18446744073709551615u}}),
    };
    table[4].type = MessageType::CONNECT_ACK;
    // Null content must stay distinct from the empty string this row started with.
    table[4].content = nullptr;
    std::string input;
    // One message per line works even for the row with a line break in its content, because JSON
    // writes that as an escape.
    for (const auto& m : table) input += m.to_json() + "\n";
    // Python reads and rewrites each frame, so its output shows Python's own spacing, number
    // format and key order as read.
    const auto lines = python_lines(
        "import json, sys\n"
        "for line in open(sys.argv[1], encoding='utf-8'):\n"
        "    print(json.dumps(json.loads(line), ensure_ascii=False))\n",
        input);
    ASSERT_EQ(lines.size(), table.size());
    for (std::size_t i = 0; i < table.size(); ++i) {
        SCOPED_TRACE(i);
        // Compared as text, not as parsed values, so a difference in spacing or digits counts as
        // well.
        EXPECT_EQ(table[i].to_json(), lines[i]);
        EXPECT_EQ(GatewayMessage::from_json(lines[i]), table[i]);
    }
    // The frame writer and the shared JSON writer agree, also on text that is not valid UTF-8 (an
    // undecodable byte, an encoded surrogate, a cut sequence), which both write as U+FFFD.
    auto broken = sample("ok \xff end \xed\xa0\x80 cut \xe4\xbd", 1.5, {"\xc0\xaf"}, ordered_json{{"k", "v"}});
    // Added only after the round trip: its bad bytes are replaced when written, so reading it back
    // could not give an equal message.
    table.push_back(broken);
    for (const auto& m : table) EXPECT_EQ(m.to_json(), utils::json_dumps(m.to_object()));
    EXPECT_TRUE(utils::is_valid_utf8(broken.to_json()));
    EXPECT_NE(table[0].to_json().find("\"content\": \"你好，世界\""), std::string::npos);
    // All six decimals survive; a writer with fixed precision would drop or add digits.
    EXPECT_NE(table[0].to_json().find("\"timestamp\": 1734567890.123456,"), std::string::npos);
    EXPECT_NE(table[1].to_json().find("\"timestamp\": 1700000000.0,"), std::string::npos);
}

TEST(GatewayMessageJson, ReadsFramesPythonWrote) {
    // The agent worker's own frames: every key in table order, and a CONNECT with only a few keys.
    const auto lines = python_lines(
        "import json, time\n"
        "keys = ['id','type','timestamp','source','source_type','target','target_type','channel_type',\n"
        "        'channel_account','connection_id','chat_id','sender_id','content','msg_type','session_id',\n"
        "        'correlation_id','reply_to','thread_id','media_urls','metadata']\n"
        "m = dict.fromkeys(keys, '')\n"
        "m.update(id='0badf00d', type='agent_response', timestamp=1734567890.654321, channel_type='wechat',\n"
        "         content='收到：你好', msg_type='text', media_urls=['u1', 'u2'],\n"
        "         metadata={'original_connection_id': 'channel:wechat_main', 'chat_type': 'direct', 'n': [1, 2.5]})\n"
        "print(json.dumps(m, ensure_ascii=False))\n"
        "print(json.dumps({'type': 'connect', 'source': 'agent_main', 'source_type': 'agent',\n"
        "                  'metadata': {'capabilities': ['chat', 'skill_execution']}}, ensure_ascii=False))\n",
        "");
    // The script prints exactly two frames, the full one first.
    ASSERT_EQ(lines.size(), 2u);
    const auto full = GatewayMessage::from_json(lines[0]);
    // Equal text means that the keys are written in the same order as in the script's list and
    // that empty strings are kept rather than left out.
    EXPECT_EQ(full.to_json(), lines[0]);
    EXPECT_EQ(full.type, MessageType::AGENT_RESPONSE);
    EXPECT_EQ(full.channel_type, ChannelType::WECHAT);
    EXPECT_DOUBLE_EQ(full.timestamp, 1734567890.654321);
    EXPECT_EQ(full.content, "收到：你好");
    EXPECT_EQ(full.media_urls, (std::vector<std::string>{"u1", "u2"}));
    EXPECT_EQ(full.metadata["original_connection_id"], "channel:wechat_main");

    const auto connect = GatewayMessage::from_json(lines[1]);
    EXPECT_EQ(connect.type, MessageType::CONNECT);
    EXPECT_EQ(connect.source, "agent_main");
    EXPECT_EQ(connect.metadata["capabilities"], (ordered_json{"chat", "skill_execution"}));
    // The short frame names no channel, so the default applies. A peer that connects as an agent
    // need not pretend to be a chat platform.
    EXPECT_EQ(connect.channel_type, ChannelType::WEBSOCKET);
}

TEST(GatewayMessageJson, ReadingRules) {
    // Taken before reading, so that together with the later call it brackets the time filled in
    // for a frame without one.
    const double before = unix_now();
    const auto empty = GatewayMessage::from_json(std::string_view("{}"));
    // A missing id is generated as eight lower-case hex digits.
    EXPECT_EQ(empty.id.str().size(), 8u);
    EXPECT_EQ(empty.id.str().find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(empty.type, MessageType::CHANNEL_MESSAGE);
    EXPECT_GE(empty.timestamp, before);
    EXPECT_LE(empty.timestamp, unix_now());
    EXPECT_EQ(empty.channel_type, ChannelType::WEBSOCKET);
    EXPECT_EQ(empty.msg_type, "text");
    EXPECT_EQ(empty.content, "");
    // Absent and null are different: a missing content is an empty string, while a null one stays
    // null, as shown further down.
    EXPECT_FALSE(empty.content.is_null());
    EXPECT_TRUE(empty.media_urls.empty());
    EXPECT_EQ(empty.metadata, ordered_json::object());

    // Failing frames: the reading must refuse them with an error the caller handles.
    for (const char* bad : {R"({"type": "hello"})", R"({"type": null})", R"({"channel_type": "icq"})",
                            R"({"channel_type": null})", "not json", "[1, 2]", R"({"metadata": "x"})",
                            R"({"timestamp": "now"})"}) {
        SCOPED_TRACE(bad);
        // The parser's and the enum reader's failures must arrive as this one type. Null is
        // refused for type and channel_type, although content and msg_type accept it, because an
        // enum has no value for it.
        EXPECT_THROW(GatewayMessage::from_json(std::string_view(bad)), ProtocolError);
    }

    // An extra key reads as if it were absent.
    const auto with_extra = GatewayMessage::from_json(std::string_view(R"({"id": "x", "timestamp": 1.5, "foo": 1})"));
    // Both frames give id and timestamp, since these are otherwise filled in anew at each reading
    // and would make the two unequal.
    const auto without = GatewayMessage::from_json(std::string_view(R"({"id": "x", "timestamp": 1.5})"));
    EXPECT_EQ(with_extra, without);

    // A present null stays null, and is written back as null.
    const auto null_content = GatewayMessage::from_json(std::string_view(R"({"content": null, "msg_type": null})"));
    EXPECT_TRUE(null_content.content.is_null());
    EXPECT_TRUE(null_content.msg_type.is_null());
    // Writing null back as null, not as an empty string, lets a peer that makes the difference
    // still see it.
    EXPECT_NE(null_content.to_json().find("\"content\": null,"), std::string::npos);
    EXPECT_NE(null_content.to_json().find("\"msg_type\": null,"), std::string::npos);

    // Nesting deep enough to exhaust a recursive parser is refused, not followed.
    const std::string deep = R"({"metadata": )" + std::string(100000, '[') + std::string(100000, ']') + "}";
    // The 100000 brackets are balanced and valid JSON, so the depth alone has to cause the
    // refusal, and it must be an exception, not a stack overflow.
    EXPECT_THROW(GatewayMessage::from_json(std::string_view(deep)), ProtocolError);
}

TEST(GatewayProtocol, IdsAndConfigurations) {
    EXPECT_EQ(new_session_id(ChannelType::WECOM, "abc"), "wecom:abc");
    EXPECT_EQ(new_session_id("wecom", "abc"), "wecom:abc");
    EXPECT_NE(new_message_id(), new_message_id());
    // The source type is matched without regard to case, and an unknown or empty one counts as a
    // channel instead of failing.
    EXPECT_EQ(connection_type_from_source("Tool"), ConnectionType::TOOL);
    EXPECT_EQ(connection_type_from_source("router"), ConnectionType::CHANNEL);
    EXPECT_EQ(connection_type_from_source(""), ConnectionType::CHANNEL);

    AccountConfig account;
    account.account_id = "wechat_main";
    account.channel_type = ChannelType::WECHAT;
    account.credentials = {{"token", "from-credentials"}, {"base_url", "http://127.0.0.1:1"}};
    // The same key stands in both objects with different values, so the merge has to show which
    // side wins.
    account.metadata = {{"token", "from-metadata"}, {"extra", 1}};
    account.allowed_tools = {"search"};
    const auto config = account.to_connection_config();
    EXPECT_EQ(config.connection_id, "channel:wechat_main");
    EXPECT_EQ(config.connection_type, ConnectionType::CHANNEL);
    EXPECT_EQ(config.channel_type, ChannelType::WECHAT);
    EXPECT_EQ(config.channel_account, "wechat_main");
    // The path is built from the channel type and the account id, which keeps two accounts on one
    // channel apart.
    EXPECT_EQ(config.webhook_path, "/webhook/wechat/wechat_main");
    EXPECT_TRUE(config.webhook_events.empty());
    // Credentials go in first and metadata over them: "token" takes the metadata's value,
    // "base_url" stays from the credentials and "extra" is added at the end. The comparison covers
    // key order too, as ordered_json keeps it.
    EXPECT_EQ(config.metadata, (ordered_json{{"token", "from-metadata"}, {"base_url", "http://127.0.0.1:1"}, {"extra", 1}}));
    EXPECT_EQ(config.allowed_tools, (std::vector<std::string>{"search"}));
    EXPECT_EQ(config.heartbeat_interval_ms, 30000);

    // Events are taken from this object on each conversion. Before it was set, the list came out
    // empty rather than failing.
    account.webhook_config = {{"events", {"im.message.receive_v1"}}};
    EXPECT_EQ(account.to_connection_config().webhook_events, (std::vector<std::string>{"im.message.receive_v1"}));
}

TEST(GatewayProtocol, ResponseAndAgentInput) {
    GatewayMessage m;
    m.source = "agent_main";
    m.source_type = "agent";
    m.channel_type = ChannelType::DINGTALK;
    m.chat_id = "c1";
    // The message's own chat id is "c1", so this entry clashes with the one that to_agent_input
    // adds.
    m.metadata = {{"chat_id", "overridden"}, {"k", "v"}};
    const auto input = m.to_agent_input();
    // No session id was set, so it is formed from the channel and the real chat id, giving
    // "dingtalk:c1". The clashing metadata entry does not affect it.
    EXPECT_EQ(input["session_id"], "dingtalk:c1");
    // Existing metadata wins over the added fields, so a sender can replace chat_id, while
    // message_id, which it did not give, is filled in.
    EXPECT_EQ(input["metadata"]["chat_id"], "overridden");
    EXPECT_EQ(input["metadata"]["message_id"], m.id.str());
    const auto reply = m.create_response("ok");
    EXPECT_EQ(reply.type, MessageType::AGENT_RESPONSE);
    // A response turns the direction around: the former source becomes the target and the gateway
    // the source.
    EXPECT_EQ(reply.target, "agent_main");
    EXPECT_EQ(reply.source, "gateway");
    // The original id moves to correlation_id so that the asker can match the answer, and the
    // reply gets an id of its own; sharing one would make the two messages look the same.
    EXPECT_EQ(reply.correlation_id, m.id);
    EXPECT_NE(reply.id, m.id);
}

}  // namespace
}  // namespace tovalin::im

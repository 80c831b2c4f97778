/*
 * Checks the session, conversation and skill services call by call against a database file made
 * new for each test. The fixture builds the three services over one manager, so rows written
 * through one show up in what another reads, such as a session's counters. Tests write through a
 * service, read back through it, and in places count rows with scalar() or raw(), which use a
 * separate connection and so see committed data only. Two tests stand outside the fixture: one for
 * a manager that was never initialised, one for the time and vector helpers.
 */
#include <gtest/gtest.h>

#include "middleware/storage/conversation_service.h"
#include "middleware/storage/session_service.h"
#include "middleware/storage/skill_service.h"
#include "middleware/storage/storage_utils.h"
#include "storage_fixture.h"

namespace tovalin::storage {
namespace {

class ServicesTest : public test::StorageTest {
protected:
    // The base SetUp has to run first: it makes and initialises the manager, and a service refuses
    // one that is not initialised.
    void SetUp() override {
        StorageTest::SetUp();
        sessions = std::make_unique<SessionService>(manager());
        conversations = std::make_unique<ConversationService>(manager());
        skills = std::make_unique<SkillService>(manager());
    }

    // Without a sequence the service picks the next one; a given sequence is stored as it is.
    ConversationRead add(const std::string& session_id, const std::string& role, std::int64_t tokens = 0,
                         std::optional<std::int64_t> sequence = std::nullopt) {
        ConversationCreate data{.session_id = session_id, .role = role, .title = "t", .content = "c"};
        data.tokens = tokens;
        data.sequence = sequence;
        return conversations->create(data);
    }

    // Keeps the order in which the service lists the rows, so callers check the order as well as
    // the numbers.
    std::vector<std::int64_t> sequences(const std::string& session_id, int limit = 1000, bool exclude_tool = false) {
        std::vector<std::int64_t> out;
        for (const auto& row : conversations->list_by_session(session_id, limit, exclude_tool)) out.push_back(row.sequence);
        return out;
    }

    // Held by pointer because the manager they need exists only once SetUp has run.
    std::unique_ptr<SessionService> sessions;
    std::unique_ptr<ConversationService> conversations;
    std::unique_ptr<SkillService> skills;
};

// The refusal comes from the constructor, before any call on the service. The message is compared
// whole, so a change to its wording breaks this test.
TEST(BaseService, RefusesAnUninitialisedManager) {
    try {
        SessionService service(std::make_shared<DatabaseManager>());
        FAIL() << "expected an error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "DatabaseManager is not initialized. Use 'await DatabaseManager.from_config()' to obtain an "
                     "initialized instance.");
    }
}

TEST_F(ServicesTest, SessionLifecycle) {
    auto created = sessions->create({.title = "Hello", .meta_info = Json{{"model", "m1"}}});
    EXPECT_EQ(created.id.size(), 36u);
    EXPECT_EQ(created.status, "active");
    EXPECT_EQ(created.meta_info, (Json{{"model", "m1"}}));
    EXPECT_EQ(created.conversation_count, 0);
    EXPECT_EQ(created.description, std::nullopt);

    // Only description and meta_info are given, so the title must stay as it was.
    auto updated = sessions->update(created.id, {.description = "summary", .meta_info = Json{{"x", 1}}});
    ASSERT_TRUE(updated);
    EXPECT_EQ(updated->title, "Hello");
    EXPECT_EQ(updated->description, "summary");
    EXPECT_EQ(updated->meta_info, (Json{{"x", 1}}));  // replaced whole, not merged
    EXPECT_GT(updated->updated_at, created.updated_at);

    // An unknown id is an ordinary answer, nullopt or false, and not an error.
    EXPECT_EQ(sessions->get("no-such-id"), std::nullopt);
    EXPECT_EQ(sessions->update("no-such-id", {.title = "x"}), std::nullopt);
    EXPECT_FALSE(sessions->delete_("no-such-id"));

    add(created.id, "user");
    add(created.id, "assistant");
    EXPECT_TRUE(sessions->delete_(created.id));
    EXPECT_EQ(sessions->get(created.id), std::nullopt);
    // Deleting the session took its two conversation rows with it.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM conversations"), 0);
}

TEST_F(ServicesTest, ListRecentFollowsOnlyTheSessionRowsOwnUpdates) {
    auto a = sessions->create({.title = "a"});
    auto b = sessions->create({.title = "b"});
    auto c = sessions->create({.title = "c"});
    // Gives the titles, in the order list_recent returns them.
    auto ids = [&] {
        std::vector<std::string> out;
        for (const auto& s : sessions->list_recent()) out.push_back(s.title);
        return out;
    };
    // With no update yet, the session created last comes first.
    EXPECT_EQ(ids(), (std::vector<std::string>{"c", "b", "a"}));
    // An update with no field still moves updated_at.
    sessions->update(a.id, {});
    EXPECT_EQ(ids(), (std::vector<std::string>{"a", "c", "b"}));
    // Conversations do not move a session.
    add(b.id, "user");
    auto row = add(b.id, "assistant");
    conversations->update(row.id, {.content = "edited"});
    conversations->delete_(row.id);
    // Adding, editing and deleting rows in b leaves it in last place. If any of these moved the
    // session's updated_at, b would come to the front.
    EXPECT_EQ(ids(), (std::vector<std::string>{"a", "c", "b"}));
    EXPECT_EQ(sessions->list_recent(2).size(), 2u);

    sessions->update(c.id, {.status = "archived"});
    auto archived = sessions->list_by_status("archived");
    ASSERT_EQ(archived.size(), 1u);
    EXPECT_EQ(archived[0].id, c.id);
}

TEST_F(ServicesTest, SequencesAreNextMaxPlusOne) {
    auto s = sessions->create({.title = "s"}).id;
    // An empty session starts at 1. Asking reserves nothing: the row added next still gets 1.
    EXPECT_EQ(conversations->get_next_sequence(s), 1);
    auto first = add(s, "user");
    auto second = add(s, "assistant");
    auto third = add(s, "user");
    EXPECT_EQ(first.sequence, 1);
    EXPECT_EQ(third.sequence, 3);
    // Deleting the top row gives its number back; deleting a middle row leaves a gap.
    conversations->delete_(third.id);
    // With the third row gone the highest number is 2, so the next is 3 again.
    EXPECT_EQ(add(s, "user").sequence, 3);
    conversations->delete_(second.id);
    // Rows 1 and 3 are left, so the next number is 3 + 1 = 4. The freed 2 is not used again.
    EXPECT_EQ(add(s, "user").sequence, 4);
    EXPECT_EQ(sequences(s), (std::vector<std::int64_t>{1, 3, 4}));
    // An explicit sequence is kept even when it repeats one.
    EXPECT_EQ(add(s, "user", 0, 1).sequence, 1);
    // The listing goes by sequence and not by time of insertion, so the row added last stands
    // beside the first.
    EXPECT_EQ(sequences(s), (std::vector<std::int64_t>{1, 1, 3, 4}));
}

// Follows one session through 10 + 20 + 30 = 60 tokens and down to 40 when the middle row goes.
// The session's updated_at must not move on the way.
TEST_F(ServicesTest, CountersFollowInsertsAndDeletesButNotUpdates) {
    auto session = sessions->create({.title = "s"});
    add(session.id, "user", 10);
    auto middle = add(session.id, "assistant", 20);
    add(session.id, "user", 30);
    auto before = *sessions->get(session.id);
    EXPECT_EQ(before.conversation_count, 3);
    EXPECT_EQ(before.total_tokens, 60);
    // The counters are written to the session row without touching its updated_at, which is what
    // keeps list_recent steady.
    EXPECT_EQ(before.updated_at, session.updated_at);

    auto updated = conversations->update(middle.id, {.title = "new", .meta_info = Json{{"a", 2}}});
    ASSERT_TRUE(updated);
    EXPECT_EQ(updated->title, "new");
    // Fields left out of the update keep their values.
    EXPECT_EQ(updated->content, "c");
    EXPECT_EQ(updated->meta_info, (Json{{"a", 2}}));
    EXPECT_EQ(sessions->get(session.id)->total_tokens, 60);

    EXPECT_TRUE(conversations->delete_(middle.id));
    // The second delete finds no row and must not count down again: the count stays at 2 and the
    // tokens at 60 - 20 = 40.
    EXPECT_FALSE(conversations->delete_(middle.id));
    auto after = *sessions->get(session.id);
    EXPECT_EQ(after.conversation_count, 2);
    EXPECT_EQ(after.total_tokens, 40);
    EXPECT_EQ(after.updated_at, session.updated_at);
    EXPECT_EQ(conversations->update("no-such-id", {.title = "x"}), std::nullopt);
    EXPECT_EQ(conversations->get("no-such-id"), std::nullopt);
}

TEST_F(ServicesTest, ListBySessionGivesTheOldestRowsAndCanLeaveOutToolRows) {
    auto s = sessions->create({.title = "s"}).id;
    for (int i = 0; i < 5; ++i) add(s, "user");
    // The limit keeps the start of the conversation: of five rows, a limit of 2 gives 1 and 2, not
    // 4 and 5.
    EXPECT_EQ(sequences(s, 2), (std::vector<std::int64_t>{1, 2}));

    auto t = sessions->create({.title = "t"}).id;
    add(t, "user");
    ConversationCreate call{.session_id = t, .role = "assistant", .title = "tool_call: x", .content = ""};
    call.tool_calls = Json::parse(R"([{"id": "c1", "type": "function", "function": {"name": "x", "arguments": "{}"}}])");
    conversations->create(call);
    ConversationCreate result{.session_id = t, .role = "tool", .title = "result: x", .content = "ok"};
    result.tool_call_id = "c1";
    conversations->create(result);
    EXPECT_EQ(sequences(t), (std::vector<std::int64_t>{1, 2, 3}));
    // Only the row with the role "tool" is left out. The assistant row that made the call stays,
    // although it carries tool_calls.
    EXPECT_EQ(sequences(t, 1000, true), (std::vector<std::int64_t>{1, 2}));
    auto rows = conversations->list_by_session(t);
    EXPECT_EQ(rows[1].tool_calls->at(0)["function"]["name"], "x");
    EXPECT_EQ(rows[2].tool_call_id, "c1");
    // A column that was never set reads as nullopt, not as an empty array.
    EXPECT_EQ(rows[0].tool_calls, std::nullopt);
}

// Writes a row past the service, with SQL NULL, the JSON text null and two ways of writing a time,
// and checks what the service makes of each. The INSERT names no columns, so its values depend on
// the table's column order.
TEST_F(ServicesTest, OlderNullFormsReadAsEmpty) {
    auto s = sessions->create({.title = "s"}).id;
    // Rows as earlier installs may have written them: JSON null text in the optional columns.
    raw().exec("INSERT INTO conversations VALUES ('old', '" + s +
               "', 1, 'assistant', 't', NULL, 'null', 'null', NULL, 'null', 0, '2026-03-07 14:05:09', "
               "'2026-03-07T14:05:09.000123')");
    auto row = conversations->get("old");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->content, std::nullopt);
    EXPECT_EQ(row->content_detail, std::nullopt);
    EXPECT_EQ(row->tool_calls, std::nullopt);
    // Unlike the optional columns, meta_info is always an object for the reader, so null text
    // turns into an empty one.
    EXPECT_EQ(row->meta_info, Json::object());
    // A time without a fraction gets six zeros, and the form with a T is read as well. Both come
    // out in the one stored format.
    EXPECT_EQ(utils::format_stored(row->created_at), "2026-03-07 14:05:09.000000");
    EXPECT_EQ(utils::format_stored(row->updated_at), "2026-03-07 14:05:09.000123");
}

TEST_F(ServicesTest, StoredValuesAreBoundNeverSpliced) {
    // Spliced into a statement, this text would close the string literal and drop the table.
    // Bound, it is a plain title.
    const std::string hostile = "x'); DROP TABLE sessions; --";
    auto s = sessions->create({.title = hostile, .description = "O'Brien \"quoted\""});
    EXPECT_EQ(sessions->get(s.id)->title, hostile);
    EXPECT_EQ(sessions->get(hostile), std::nullopt);
    // Spliced into the WHERE clause, this would match every row. Bound, it is an id that no row
    // has.
    EXPECT_FALSE(sessions->delete_("' OR '1'='1"));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sessions"), 1);
    // Stored times are UTC+8 with six fraction digits.
    auto conn = raw();
    auto stmt = conn.prepare("SELECT created_at FROM sessions");
    stmt.step();
    // Date 10, blank 1, time 8, point 1 and fraction 6 make 26 characters.
    EXPECT_EQ(stmt.column_text(0).size(), 26u);
}

TEST_F(ServicesTest, BadRecordsAreRefusedAndStoreNothing) {
    auto s = sessions->create({.title = "s"}).id;
    EXPECT_THROW(sessions->create({.title = "x", .meta_info = Json::array()}), ValidationError);
    EXPECT_THROW(sessions->update(s, {.meta_info = Json("text")}), ValidationError);
    ConversationCreate bad{.session_id = s, .role = "assistant", .title = "t", .content = "c"};
    // The array itself is of the right kind, but its entries must be objects.
    bad.tool_calls = Json::parse(R"(["not an object"])");
    EXPECT_THROW(conversations->create(bad), ValidationError);
    // Cleared so that the next refusal can come only from content_detail.
    bad.tool_calls.reset();
    bad.content_detail = Json::array();
    EXPECT_THROW(conversations->create(bad), ValidationError);
    // A failed insert (unknown session) leaves neither a row nor counters behind.
    EXPECT_THROW(add("no-such-session", "user", 5), DbError);
    // The one session made at the start is still alone: the refused create stored nothing.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sessions"), 1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM conversations"), 0);
    // The row refused for the unknown session carried 5 tokens, and none of them was counted here.
    EXPECT_EQ(sessions->get(s)->total_tokens, 0);
}

TEST_F(ServicesTest, Skills) {
    auto weather = skills->create({.name = "weather_report", .description = "d", .source_type = "local",
                                   .tags = {"a", "b"}, .category = "tools"});
    // Version and status were not given, so these are the defaults.
    EXPECT_EQ(weather.version, "0.2.0");
    EXPECT_EQ(weather.status, "active");
    EXPECT_EQ(weather.tags, (std::vector<std::string>{"a", "b"}));
    auto pdf = skills->create({.name = "pdf_tools", .source_type = "local", .category = "tools"});
    skills->create({.name = "old_thing", .source_type = "local", .category = "tools"});

    // Names are unique: the second weather_report is refused by the database, and the count stays
    // at 3.
    EXPECT_THROW(skills->create({.name = "weather_report", .source_type = "local"}), DbError);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM skills"), 3);

    EXPECT_EQ(skills->get_by_name("weather_report")->id, weather.id);
    EXPECT_EQ(skills->get_by_name("weather-report"), std::nullopt);  // exact names only
    auto disabled = skills->update(pdf.id, {.status = "disabled", .tags = std::vector<std::string>{}});
    ASSERT_TRUE(disabled);
    EXPECT_EQ(disabled->status, "disabled");
    EXPECT_TRUE(disabled->tags.empty());
    skills->update(skills->get_by_name("old_thing")->id, {.status = "deprecated"});

    // All names are listed, whatever the status, so the disabled and the deprecated skill are
    // still among them.
    EXPECT_EQ(skills->list_all_names(), (std::set<std::string>{"old_thing", "pdf_tools", "weather_report"}));
    ASSERT_EQ(skills->list_active().size(), 1u);
    // Three skills have this category, but the disabled and the deprecated one are left out, as in
    // list_active.
    EXPECT_EQ(skills->list_by_category("tools").size(), 1u);

    auto with = skills->get_with_embedding("weather_report");
    ASSERT_TRUE(with);
    // The skill is found but has no embedding. For an unknown name, as checked below, the whole
    // result is nullopt.
    EXPECT_EQ(with->embedding, std::nullopt);
    EXPECT_EQ(with->embedding_model, std::nullopt);
    skills->create({.name = "emb", .source_type = "local", .embedding = serialize_f32(std::vector<float>{1.0f, 2.0f})});
    // The bytes written by serialize_f32 come back unchanged and decode to the same floats.
    EXPECT_EQ(deserialize_f32(*skills->get_with_embedding("emb")->embedding), (std::vector<float>{1.0f, 2.0f}));
    EXPECT_EQ(skills->get_with_embedding("none"), std::nullopt);

    EXPECT_TRUE(skills->delete_(weather.id));
    EXPECT_FALSE(skills->delete_(weather.id));
    EXPECT_EQ(skills->update(weather.id, {.description = "x"}), std::nullopt);
}

// Many rows in one write: a taken name gets the new description and keeps its id and the rest of its
// row; a new name is inserted. A bad row stores nothing of the whole set.
TEST_F(ServicesTest, SaveLocalWritesEveryRowAtOnceOrNone) {
    // Has a category, which the entry saved below leaves out, so the test can see whether the rest
    // of the row is kept.
    const auto kept = skills->create({.name = "pdf_tools", .description = "old", .source_type = "local",
                                      .category = "tools"});
    // The result counts updated and inserted rows together: one of each makes 2.
    EXPECT_EQ(skills->save_local({{.name = "pdf_tools", .description = "new", .source_type = "local"},
                                  {.name = "web_search", .description = "find", .source_type = "local",
                                   .local_path = "/skills/web-search"}}),
              2);
    const auto pdf = skills->get_by_name("pdf_tools");
    ASSERT_TRUE(pdf);
    EXPECT_EQ(pdf->id, kept.id);
    EXPECT_EQ(pdf->description, "new");
    EXPECT_EQ(pdf->category, "tools");
    const auto web = skills->get_by_name("web_search");
    ASSERT_TRUE(web);
    EXPECT_EQ(web->description, "find");
    EXPECT_EQ(web->local_path, "/skills/web-search");
    EXPECT_EQ(web->status, "active");

    // The second row's meta_info is no object: the first row is not stored either.
    EXPECT_THROW(skills->save_local({{.name = "first_new", .source_type = "local"},
                                     {.name = "second_new", .source_type = "local", .meta_info = Json::array()}}),
                 std::exception);
    EXPECT_EQ(skills->get_by_name("first_new"), std::nullopt);
    // Only pdf_tools and web_search from the first call are there.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM skills"), 2);
}

TEST(StorageUtils, ClockAndVectorBytes) {
    using namespace std::chrono;
    // 20:30 UTC plus 8 hours is 04:30 on the next day, so the date has to move as well.
    const auto utc = sys_days{year{2026} / 3 / 7} + hours{20} + minutes{30};
    EXPECT_EQ(utils::format_stored(get_east_8_time(utc)), "2026-03-08 04:30:00.000000");

    // Four bytes per float, lowest byte first: 1.0f is 0x3F800000 and becomes 00 00 80 3F; -2.0f
    // is 0xC0000000 and becomes 00 00 00 C0.
    const std::vector<unsigned char> expected = {0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0};
    EXPECT_EQ(serialize_f32(std::vector<float>{1.0f, 0.0f, -2.0f}), expected);
    auto ten = expected;
    // 10 bytes hold two whole floats. The 2 bytes left over are ignored, not reported as an error.
    ten.resize(10);
    EXPECT_EQ(deserialize_f32(ten), (std::vector<float>{1.0f, 0.0f}));
    EXPECT_TRUE(deserialize_f32({}).empty());
}

}  // namespace
}  // namespace tovalin::storage

// The account service against the fake account service on 127.0.0.1, over a real configuration.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "gui/modules/auth_service.h"
#include "support/account_env.h"
#include "support/fake_account_service.h"
#include "support/log_capture.h"
#include "support/run_async.h"
#include "support/temp_home.h"
#include "utils/event_bus.h"

namespace tovalin::gui {
namespace {

using nlohmann::ordered_json;
using test::FakeAccountService;

// Tests the account service without a window: what it sends, what it keeps in memory and in
// auth_token.json, and what it returns for each kind of reply. A test queues replies on the fake
// server, runs each call to its end with run_async, then compares the result, the recorded
// requests and the token file. With nothing queued the fake answers with success, and a sign-in
// then yields tok-1. GoogleTest builds the fixture anew for each test, so no token file or request
// count is shared.
class AuthServiceTest : public test::TempHome {
protected:
    FakeAccountService fake;
    // Must stay declared below fake: members are initialised in declaration order, and this one
    // reads the server's address.
    test::AccountEnv env{fake.base_url()};

    // Each call builds a new service that reads the token file as it is constructed, so a second
    // call stands for a restart of the application.
    std::unique_ptr<AuthService> service() { return std::make_unique<AuthService>(&env.config()); }
    std::filesystem::path token_file() { return env.config().get_data_dir() / "auth_token.json"; }
};

TEST_F(AuthServiceTest, SignInWritesAnOwnerOnlyFileThatANewServiceLoads) {
    fake.enqueue(FakeAccountService::kLogin,
                 FakeAccountService::envelope(200, "ok", FakeAccountService::login_data("tok-9", {{"nickname", "安娜"}, {"uid", 7}})));
    auto auth = service();
    EXPECT_FALSE(auth->is_logged_in());
    const auto result = test::run_async(auth->login("ann@example.org", "123456"));
    EXPECT_EQ(result, (AuthResult{true, "ok"}));
    EXPECT_EQ(fake.requests(FakeAccountService::kLogin).at(0).json(),
              (nlohmann::json{{"account", "ann@example.org"}, {"code", "123456"}}));
    EXPECT_TRUE(auth->is_logged_in());
    EXPECT_EQ(auth->display_name(), "安娜");

    struct stat st {};
    ASSERT_EQ(::stat(token_file().c_str(), &st), 0);
    // The mask drops the file type bits; 0600 leaves reading and writing to the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600);
    // Compares the whole text, which fixes the two-space indent, the key order, the nickname as
    // plain UTF-8 and the absence of a final newline.
    EXPECT_EQ(test::read_file(token_file()),
              "{\n  \"token\": \"tok-9\",\n  \"token_type\": \"Bearer\",\n  \"user_info\": {\n    \"nickname\": \"安娜\",\n"
              "    \"uid\": 7\n  }\n}");

    // This service never signs in, so its token and name can only come from the file.
    auto again = service();
    EXPECT_EQ(again->token(), "tok-9");
    EXPECT_EQ(again->display_name(), "安娜");
}

TEST_F(AuthServiceTest, ARepliedSignInWithoutTokenStaysSignedOut) {
    fake.enqueue(FakeAccountService::kLogin, FakeAccountService::envelope(200, "", {{"user_info", {{"uid", 1}}}}));
    auto auth = service();
    // The call itself succeeds because the server answered 200; being signed in depends on the
    // token, which is stored as null here.
    EXPECT_TRUE(test::run_async(auth->login("a", "1")).first);
    EXPECT_FALSE(auth->is_logged_in());
    EXPECT_TRUE(utils::json_parse_or_throw(test::read_file(token_file()))["token"].is_null());

    // Data that is neither empty nor an object is an error for the dialog to report.
    fake.enqueue(FakeAccountService::kLogin, FakeAccountService::envelope(200, "", {1, 2}));
    EXPECT_THROW(test::run_async(auth->login("a", "1")), std::runtime_error);
    // A failed sign-in leaves the state alone.
    fake.enqueue(FakeAccountService::kLogin, FakeAccountService::envelope(4001, "验证码错误"));
    EXPECT_EQ(test::run_async(auth->login("a", "1")), (AuthResult{false, "验证码错误"}));
}

// Email is taken ahead of phone and phone ahead of uid. A uid of 123 becomes the text "123", while
// a uid of 0 counts as empty, as do an empty or null nickname and user info that is null
// altogether.
TEST(AuthDisplayName, TakesTheFirstNonEmptyFieldAsText) {
    struct Case { const char* info; const char* name; };
    const Case cases[] = {
        {R"({"nickname": "", "email": "a@b.c", "phone": "1"})", "a@b.c"},
        {R"({"phone": "138", "uid": 5})", "138"},
        {R"({"uid": 123})", "123"},
        {R"({"nickname": null, "uid": 0})", ""},
        {"{}", ""},
        {"null", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.info);
        EXPECT_EQ(AuthService::display_name_of(ordered_json::parse(c.info)), c.name);
    }
}

TEST_F(AuthServiceTest, SignOutSendsTheTokenOnlyWhenOneIsHeld) {
    auto auth = service();
    // With no token held, signing out succeeds at once and the server hears nothing.
    EXPECT_EQ(test::run_async(auth->logout()), (AuthResult{true, ""}));
    EXPECT_TRUE(fake.requests(FakeAccountService::kLogout).empty());

    ASSERT_TRUE(test::run_async(auth->login("a", "1")).first);
    fake.enqueue(FakeAccountService::kLogout, FakeAccountService::envelope(500, "服务繁忙"));
    EXPECT_EQ(test::run_async(auth->logout()), (AuthResult{false, "服务繁忙"}));
    EXPECT_TRUE(auth->is_logged_in());  // a refused sign-out keeps the sign-in and its file
    EXPECT_TRUE(std::filesystem::exists(token_file()));

    // The queued refusal is used up, so this second try gets the fake's default success.
    EXPECT_EQ(test::run_async(auth->logout()), (AuthResult{true, ""}));
    const auto sent = fake.requests(FakeAccountService::kLogout);
    // Two requests: the refused one and the accepted one. The first sign-out, made without a
    // token, added none. The check is an ASSERT because the next line indexes the list.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].header("authorization").value_or(""), "Bearer tok-1");
    EXPECT_FALSE(auth->is_logged_in());
    EXPECT_FALSE(std::filesystem::exists(token_file()));
}

TEST_F(AuthServiceTest, A401OnSignOutEndsSignedOutThroughClearToken) {
    auto auth = service();
    ASSERT_TRUE(test::run_async(auth->login("a", "1")).first);
    test::LogCapture log;
    AuthService* raw = auth.get();
    // Plays the part of the application's reaction: the 401 raises AUTH_REQUIRED, and the handler
    // clears the token of the very service whose sign-out is under way.
    auto sub = utils::subscribe(utils::EventType::AUTH_REQUIRED, [raw](const utils::Event&) { raw->clear_token(); });
    fake.enqueue(FakeAccountService::kLogout, FakeAccountService::envelope(401, "expired", nullptr, 401));
    EXPECT_EQ(test::run_async(auth->logout()), (AuthResult{false, "登录已过期，请重新登录"}));
    // The handler holds a raw pointer to auth, so it must leave the bus before auth is destroyed
    // at the end of the test.
    utils::unsubscribe(utils::EventType::AUTH_REQUIRED, sub);
    EXPECT_FALSE(auth->is_logged_in());
    EXPECT_EQ(auth->token_type(), "Bearer");
    EXPECT_FALSE(std::filesystem::exists(token_file()));  // and not written again afterwards
    EXPECT_TRUE(log.contains("[AuthService] Token cleared due to 401"));
    // The token must not appear in any captured log line, whatever its level.
    for (const auto& line : log.lines()) EXPECT_EQ(line.text.find("tok-1"), std::string::npos) << line.text;
}

TEST_F(AuthServiceTest, EachRequestGoesToTheAddressConfiguredAtThatMoment) {
    auto auth = service();
    EXPECT_TRUE(test::run_async(auth->send_verification_code("a@b.c")).first);
    FakeAccountService second;
    // The added slash must be trimmed: base_url() is expected to equal the second server's address
    // without it.
    env.set_base_url(second.base_url() + "/");
    EXPECT_EQ(auth->base_url(), second.base_url());
    EXPECT_TRUE(test::run_async(auth->send_verification_code("a@b.c")).first);
    EXPECT_EQ(fake.requests(FakeAccountService::kSendCode).size(), 1u);
    EXPECT_EQ(second.requests(FakeAccountService::kSendCode).at(0).json(), (nlohmann::json{{"account", "a@b.c"}}));

    // No account service configured: sign-in says so (in either language it names the setting) and
    // asks nobody, rather than showing the HTTP client's error about a missing protocol.
    env.set_base_url("");
    for (const auto& r : {test::run_async(auth->send_verification_code("a@b.c")), test::run_async(auth->login("a", "1"))}) {
        EXPECT_FALSE(r.first);
        EXPECT_NE(r.second.find("auth.base_url"), std::string::npos) << r.second;
        EXPECT_EQ(r.second.find("protocol"), std::string::npos) << r.second;
    }
    // Still the one request from before the address was emptied, so neither refused call reached
    // the last server.
    EXPECT_EQ(second.requests(FakeAccountService::kSendCode).size(), 1u);
}

TEST_F(AuthServiceTest, ABrokenTokenFileStartsSignedOut) {
    struct Case { const char* text; bool signed_in; const char* type; };
    const Case cases[] = {
        {"{not json", false, "Bearer"},
        {"[1]", false, "Bearer"},
        {"{\"token\": \"t\", \"user_info\": {\"uid\": 3}}", true, "Bearer"},
        {"{\"token\": \"t\", \"token_type\": \"Token\"}", true, "Token"},
        {"{\"token\": \"\"}", true, "Bearer"},  // an empty token still counts
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        test::write_file(token_file(), c.text);
        // Capturing starts before the service is built, because the warning about a bad file is
        // logged during construction.
        test::LogCapture log;
        auto auth = service();
        EXPECT_EQ(auth->is_logged_in(), c.signed_in);
        EXPECT_EQ(auth->token_type(), c.type);
        // Checks both directions: a file that cannot be used must log the warning, and one that
        // loads must not. "[1]" is valid JSON but no object, so it falls in the first group.
        EXPECT_EQ(log.contains("[AuthService] Failed to load token file", spdlog::level::warn), !c.signed_in);
    }
    // An empty token sends no sign-out request.
    test::write_file(token_file(), "{\"token\": \"\"}");
    EXPECT_EQ(test::run_async(service()->logout()), (AuthResult{true, ""}));
    EXPECT_TRUE(fake.requests(FakeAccountService::kLogout).empty());
}

// The manager is given a path but never loaded, and the constructor itself must throw, before any
// request is made.
TEST(AuthServiceConstruction, NeedsALoadedConfiguration) {
    test::ScopedHome home;
    config::ConfigManager unloaded(home.path() / "config.json");
    EXPECT_THROW(AuthService{&unloaded}, config::ConfigNotLoadedError);
}

}  // namespace
}  // namespace tovalin::gui

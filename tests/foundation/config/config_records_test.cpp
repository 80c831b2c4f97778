/*
 * Pins down how a merged JSON configuration becomes a GlobalConfig, and how the record is written
 * back. The tests start from one small valid document, change places in it through JSON pointers
 * and pass the result to GlobalConfig::from_json. They then look at the record's fields, at the
 * key and message of a ConfigValidationError, or at the output of to_json_dict. Documents are
 * passed by value, so no test alters another's input. The effective context window is the
 * exception to value copying: profiles copied from one load share it.
 */
#include "middleware/config/config_records.h"

#include <thread>

#include <gtest/gtest.h>

namespace tovalin::config {
namespace {

// The smallest merged configuration that validates: what the system layer must provide, plus paths.
ordered_json base_config() {
    // The empty sections are needed: taking out paths, agent or skills.retrieval makes the load
    // fail, as the bad-value cases below show. Sections such as im, gateway, ota and env may be
    // absent, so they are left out here and their defaults can be tested.
    return ordered_json::parse(R"({
      "app": {"name": "Tovalin-R"},
      "llm": {},
      "skills": {"catalog_path": "skills", "retrieval": {}, "execution": {}},
      "paths": {},
      "logging": {},
      "agent": {}
    })");
}

// The document is taken by value, so the caller's copy stays as it was and calls can be nested.
// Writing through a JSON pointer creates missing parents: "/gateway/mode" works although
// base_config() has no gateway section.
ordered_json with(ordered_json j, std::string_view pointer, ordered_json value) {
    j[ordered_json::json_pointer(std::string(pointer))] = std::move(value);
    return j;
}

ordered_json without(ordered_json j, std::string_view pointer) {
    const ordered_json::json_pointer p{std::string(pointer)};
    // The pointer is split into the parent object and its last key, so "/skills/retrieval" erases
    // "retrieval" from "/skills". Erasing an absent key does nothing, so a misspelt last key would
    // leave the document valid and the case would fail as accepted.
    j[p.parent_pointer()].erase(p.back());
    return j;
}

// The fields checked here are absent from base_config(), so their values come from the record
// types themselves. For retrieval, execution, logging, agent and ota the packaged system file
// states the same values, and another test compares the two; a changed default has to be changed
// in both places.
TEST(ConfigRecords, AbsentKeysTakeTheDocumentedDefaults) {
    const GlobalConfig c = GlobalConfig::from_json(base_config());
    EXPECT_EQ(c.config_schema, std::nullopt);
    EXPECT_EQ(c.version, "1.0.0");
    EXPECT_EQ(c.app.theme, "system");
    EXPECT_EQ(c.app.language, " ");
    EXPECT_EQ(c.llm.active_profile, "");
    EXPECT_TRUE(c.llm.profiles.empty());
    // Having no profiles is a valid state: current() answers with nullopt instead of throwing.
    EXPECT_EQ(c.llm.current(), std::nullopt);

    const auto& r = c.skills.retrieval;
    EXPECT_EQ(r.top_k, 5);
    EXPECT_DOUBLE_EQ(r.min_score, 0.012);
    EXPECT_EQ(r.embedding_model, "auto");
    EXPECT_EQ(r.embedding_dimension, 1536);
    EXPECT_EQ(r.embedding_api_key, std::nullopt);
    EXPECT_TRUE(r.reranker_enabled);
    EXPECT_DOUBLE_EQ(r.reranker_min_score, 0.001);

    const auto& e = c.skills.execution;
    EXPECT_EQ(e.timeout_sec, 30);
    EXPECT_EQ(e.sandbox_provider, "uv");
    EXPECT_EQ(e.uv_python_version, "3.12");
    EXPECT_EQ(e.bash_timeout_sec, 300);
    EXPECT_EQ(e.pip_install_timeout_sec, 180);
    EXPECT_EQ(e.cli_install_timeout_sec, 300);
    EXPECT_EQ(e.max_attempts, 3);
    EXPECT_EQ(e.same_signature_limit, 2);
    EXPECT_EQ(c.skills.cloud_catalog_url, std::nullopt);

    EXPECT_EQ(c.logging.level, "INFO");
    EXPECT_EQ(c.agent.max_iterations, 100);
    EXPECT_EQ(c.env, std::nullopt);
    EXPECT_EQ(c.ota.check_interval_hours, 24);
    // The four flags are joined, so a failure says only that at least one of them is false.
    EXPECT_TRUE(c.ota.auto_check && c.ota.auto_download && c.ota.notify_on_complete && c.ota.install_confirmation);
    EXPECT_EQ(c.im.platform, "feishu");
    EXPECT_FALSE(c.im.feishu.enabled || c.im.dingtalk.enabled || c.im.wecom.enabled || c.im.wechat.enabled);
    EXPECT_EQ(c.im.feishu.base_url, kFeishuDefaultBaseUrl);
    EXPECT_EQ(c.im.dingtalk.base_url, kDingTalkDefaultBaseUrl);
    EXPECT_EQ(c.im.wechat.base_url, kWechatDefaultBaseUrl);
    EXPECT_TRUE(c.gateway.enabled);
    EXPECT_EQ(c.gateway.mode, "bridge");
    EXPECT_EQ(c.gateway.websocket_host, "127.0.0.1");
    EXPECT_EQ(c.gateway.websocket_port, 8765);
    EXPECT_EQ(c.gateway.webhook_host, "127.0.0.1");
    EXPECT_EQ(c.gateway.webhook_port, 18080);
    EXPECT_EQ(c.auth.base_url, "");
    EXPECT_FALSE(c.paths.path_validation_enabled);

    // The base document has no profiles, so a profile is read directly to see its defaults. Only
    // model is given because a profile without it is rejected. The second argument has the form of
    // the key path that errors carry, such as llm.profiles.p.model.
    LLMProfile p = LLMProfile::from_json(ordered_json{{"model", "m"}}, "llm.profiles.p");
    EXPECT_EQ(p.api_key, std::nullopt);
    EXPECT_EQ(p.provider_prefix, "");
    // The default is an empty object, not null, so the field can be treated as a map without a
    // check first.
    EXPECT_EQ(p.extra_headers, ordered_json::object());
    EXPECT_EQ(p.context_window, 100000);
    EXPECT_EQ(p.max_tokens, 4096);
    EXPECT_DOUBLE_EQ(p.temperature, 0.7);
    EXPECT_EQ(p.timeout, 120);
}

// The budget is window minus max_tokens as long as that is above zero; otherwise it is the larger
// of half the window and 4096. For 10001 and 20000 the difference is -9999, and half the window,
// 5000, wins over 4096. For 6000 and 7000 half is only 3000, so 4096 is used.
TEST(ConfigRecords, InputBudgetFallsBackWhenTheReplyEatsTheWindow) {
    struct Case {
        std::int64_t window, max_tokens, budget;
    };
    const Case cases[] = {
        {8000, 8000, 4096},        // 0 left: max(4000, 4096)
        {100000, 100000, 50000},   // 0 left: max(50000, 4096)
        {100000, 4096, 95904},     // the defaults: their difference
        {9000, 8000, 1000},        // small but positive stays as it is
        {10001, 20000, 5000},      // negative: half rounded down
        {6000, 7000, 4096},
    };
    for (const auto& c : cases) {
        // Two cases share the window 100000, so the expected budget in the failure text, 50000 or
        // 95904, tells them apart.
        SCOPED_TRACE(c.window);
        LLMProfile p;
        p.context_window = c.window;
        p.max_tokens = c.max_tokens;
        EXPECT_EQ(p.input_budget(), c.budget);
    }
}

// Later slashes belong to the model name, so names that contain a slash themselves stay whole.
// With no slash the provider is empty and the model name is the full text. An empty provider does
// not prove there was no slash: "/x" has one too, and its name is "x".
TEST(ConfigRecords, ProviderAndModelNameSplitAtTheFirstSlash) {
    struct Case {
        const char* model;
        const char* provider;
        const char* model_name;
    };
    const Case cases[] = {
        {"openrouter/claude-3.5-sonnet", "openrouter", "claude-3.5-sonnet"},
        {"openrouter/anthropic/claude-3.5", "openrouter", "anthropic/claude-3.5"},
        {"gpt-4", "", "gpt-4"},
        {"", "", ""},
        {"/x", "", "x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        LLMProfile p;
        p.model = c.model;
        EXPECT_EQ(p.provider(), c.provider);
        EXPECT_EQ(p.model_name(), c.model_name);
    }
}

// An unknown active profile is an error only when at least one profile exists. A successful load
// therefore does not promise a current profile, and callers have to test current() before using
// it.
TEST(ConfigRecords, ActiveProfileMustNameAProfileWhenThereAreAny) {
    const auto two = ordered_json::parse(R"({"a": {"model": "x/a"}, "b": {"model": "b"}})");

    // A plain try block is used because both the key and the message text are inspected. An
    // exception of another type is not caught here and fails the test.
    try {
        GlobalConfig::from_json(with(with(base_config(), "/llm/profiles", two), "/llm/active_profile", "c"));
        FAIL() << "accepted an unknown active profile";
    } catch (const ConfigValidationError& e) {
        EXPECT_EQ(e.key(), "llm.active_profile");
        EXPECT_NE(std::string(e.what()).find("Active profile 'c' not found in llm.profiles"), std::string::npos)
            << e.what();
    }

    const auto named = GlobalConfig::from_json(with(with(base_config(), "/llm/profiles", two), "/llm/active_profile", "b"));
    // This has to be an ASSERT, since the next lines dereference the optional.
    ASSERT_TRUE(named.llm.current().has_value());
    // "b" is the second profile, so a lookup that simply took the first one would give "x/a" here.
    EXPECT_EQ(named.llm.current()->model, "b");
    EXPECT_EQ(named.llm.current_profile()->model, "b");
    EXPECT_EQ(named.llm.profile_names(), (std::vector<std::string>{"a", "b"}));

    // With no profiles to search, the name "ghost" is accepted and current() is nullopt.
    const auto none = GlobalConfig::from_json(with(base_config(), "/llm/active_profile", "ghost"));
    EXPECT_EQ(none.llm.current(), std::nullopt);

    // Profiles exist but none is chosen. The load succeeds and does not fall back to the first
    // profile.
    const auto empty = GlobalConfig::from_json(with(base_config(), "/llm/profiles", two));
    EXPECT_EQ(empty.llm.current(), std::nullopt);
}

// Values are not converted between kinds: "8765" is no port, 1 is no boolean and 12345 is no
// token. The reported key is the dotted path down to the offending field, including user-chosen
// names such as the profile p or the label en. For a bad list element the path stops at the list,
// without an index.
TEST(ConfigRecords, BadValuesFailNamingTheirKey) {
    struct Case {
        const char* label;
        ordered_json config;
        const char* key;
    };
    // Fills in model only when the case does not give one, so the field under test is the only
    // thing wrong. A model that is present but null is kept, which lets that case reach the
    // loader. The missing-model case has to build its profile by hand, because this helper would
    // supply one.
    const auto profile = [](ordered_json fields) {
        fields["model"] = fields.value("model", ordered_json("m"));
        return with(base_config(), "/llm/profiles", ordered_json{{"p", std::move(fields)}});
    };
    const Case cases[] = {
        {"sandbox provider", with(base_config(), "/skills/execution/sandbox_provider", "docker"),
         "skills.execution.sandbox_provider"},
        {"log level lower case", with(base_config(), "/logging/level", "debug"), "logging.level"},
        {"gateway mode", with(base_config(), "/gateway/mode", "relay"), "gateway.mode"},
        {"port as text", with(base_config(), "/gateway/websocket_port", "8765"), "gateway.websocket_port"},
        {"port as real", with(base_config(), "/gateway/webhook_port", 18080.5), "gateway.webhook_port"},
        {"boolean as text", with(base_config(), "/im/feishu/enabled", "true"), "im.feishu.enabled"},
        {"boolean as number", with(base_config(), "/ota/auto_check", 1), "ota.auto_check"},
        {"window as text", profile({{"context_window", "8000"}}), "llm.profiles.p.context_window"},
        {"temperature as text", profile({{"temperature", "0.5"}}), "llm.profiles.p.temperature"},
        {"model missing", with(base_config(), "/llm/profiles", {{"p", {{"api_key", "k"}}}}), "llm.profiles.p.model"},
        {"model null", profile({{"model", nullptr}}), "llm.profiles.p.model"},
        {"headers not a map", profile({{"extra_headers", ordered_json::array()}}), "llm.profiles.p.extra_headers"},
        {"profiles a list", with(base_config(), "/llm/profiles", ordered_json::array()), "llm.profiles"},
        {"app name missing", without(base_config(), "/app/name"), "app.name"},
        {"retrieval missing", without(base_config(), "/skills/retrieval"), "skills.retrieval"},
        {"agent missing", without(base_config(), "/agent"), "agent"},
        {"paths missing", without(base_config(), "/paths"), "paths"},
        {"section not a map", with(base_config(), "/logging", "INFO"), "logging"},
        {"env a list", with(base_config(), "/env", ordered_json::array({"A=1"})), "env"},
        {"theme labels", with(base_config(), "/app/theme_options", {{"dark", {{"en", 1}}}}), "app.theme_options.dark.en"},
        {"version a number", with(base_config(), "/version", 1), "version"},
        {"secret as number", with(base_config(), "/im/wechat/token", 12345), "im.wechat.token"},
        {"senders as text", with(base_config(), "/im/wechat/allowed_senders", "u1"), "im.wechat.allowed_senders"},
        {"sender as number", with(base_config(), "/im/feishu/allowed_senders", ordered_json::array({"u1", 2})),
         "im.feishu.allowed_senders"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        try {
            GlobalConfig::from_json(c.config);
            // ADD_FAILURE records the problem and carries on, so one accepted value does not hide
            // the remaining cases.
            ADD_FAILURE() << "accepted";
        } catch (const ConfigValidationError& e) {
            EXPECT_EQ(e.key(), c.key);
            // Calling rfind with position 0 matches only at the very start, so the message must
            // begin with the key, for example "logging.level: ".
            EXPECT_EQ(std::string(e.what()).rfind(std::string(c.key) + ": ", 0), 0u) << e.what();
        }
    }
}

// A number is used as the key because a string would be accepted and raise no error. The message
// may name the field, but must not quote what was found in it.
TEST(ConfigRecords, ValueOfASecretNeverReachesTheMessage) {
    try {
        GlobalConfig::from_json(with(base_config(), "/llm/profiles", {{"p", {{"model", "m"}, {"api_key", 987654}}}}));
        FAIL();
    } catch (const ConfigValidationError& e) {
        EXPECT_EQ(std::string(e.what()).find("987654"), std::string::npos) << e.what();
    }
}

// Unknown keys do not fail the load. They disappear because the dict is written from the record's
// fields, not from the input. Names inside a map, such as the profile p, are data and survive,
// while unknown fields within that profile do not.
TEST(ConfigRecords, UnknownKeysAreDroppedAtEveryLevel) {
    auto j = base_config();
    j["surprise"] = 1;
    j["skills"]["github_token"] = "t";
    j["skills"]["execution"]["docker_image"] = "x";
    j["llm"]["profiles"] = {{"p", {{"model", "m"}, {"colour", "red"}}}};
    j["im"] = {{"slack", {{"enabled", true}}}};
    const auto dict = GlobalConfig::from_json(j).to_json_dict();
    EXPECT_FALSE(dict.contains("surprise"));
    EXPECT_FALSE(dict["skills"].contains("github_token"));
    EXPECT_FALSE(dict["skills"]["execution"].contains("docker_image"));
    EXPECT_FALSE(dict["llm"]["profiles"]["p"].contains("colour"));
    EXPECT_FALSE(dict["im"].contains("slack"));
}

TEST(ConfigRecords, NumbersAcceptIntegersWhereARealIsExpected) {
    const auto c = GlobalConfig::from_json(with(base_config(), "/skills/retrieval/min_score", 1));
    EXPECT_DOUBLE_EQ(c.skills.retrieval.min_score, 1.0);
}

// A whole number written with a zero fraction is that integer; any other fraction is not.
TEST(ConfigRecords, WholeNumbersWithAZeroFractionReadAsIntegers) {
    // The fields are given as JSON text, and the parser stores 128000.0 as a floating-point
    // number, so the loader really has to turn a real into an integer.
    const auto profile = [](std::string_view field_json) {
        return with(with(base_config(), "/llm/profiles",
                         ordered_json::parse("{\"p\": {\"model\": \"m\", " + std::string(field_json) + "}}")),
                    "/llm/active_profile", "p");
    };
    const auto c = GlobalConfig::from_json(profile(R"("context_window": 128000.0, "max_tokens": 8192.0)"));
    EXPECT_EQ(c.llm.current()->context_window, 128000);
    EXPECT_EQ(c.llm.current()->max_tokens, 8192);
    EXPECT_EQ(c.llm.current()->input_budget(), 128000 - 8192);
    // The text is compared because the JSON library treats 128000 and 128000.0 as equal numbers.
    // Only dump() shows that the field is stored as an integer and is written without a fraction.
    EXPECT_EQ(c.llm.to_json()["profiles"]["p"]["context_window"].dump(), "128000");
    EXPECT_EQ(GlobalConfig::from_json(with(base_config(), "/gateway", ordered_json::parse(R"({"websocket_port": 8765.0})")))
                  .gateway.websocket_port,
              8765);
    // A negative count is accepted, so the loader checks the kind of this number and not its
    // range.
    EXPECT_EQ(GlobalConfig::from_json(with(base_config(), "/agent/max_iterations", -3.0)).agent.max_iterations, -3);

    // Only 1.5 fails for its fraction. The others are whole numbers outside the signed 64-bit
    // range, which ends near 9.22e18, and converting such a double to an integer is undefined in
    // C++. The range must therefore be checked before the cast.
    for (const char* bad : {R"("context_window": 1.5)", R"("context_window": 1e300)", R"("context_window": -1e19)",
                            R"("context_window": 9.3e18)"}) {
        SCOPED_TRACE(bad);
        try {
            GlobalConfig::from_json(profile(bad));
            ADD_FAILURE() << "accepted";
        } catch (const ConfigValidationError& e) {
            EXPECT_EQ(e.key(), "llm.profiles.p.context_window");
        }
    }
}

// Output order follows the record, not the input: "$schema" is added last among the top-level keys
// of the base document, yet comes out first. Sections missing from the input, such as ota and
// auth, are written with their defaults.
TEST(ConfigRecords, JsonDictHoldsEveryFieldInRecordOrder) {
    auto j = base_config();
    j["$schema"] = "./user_config_schema.json";
    j["paths"] = {{"data_dir", "/d"}, {"path_validation_enabled", true}};
    j["env"] = {{"TAVILY_API_KEY", "k"}, {"N", 1}};
    j["llm"] = {{"active_profile", "p"}, {"profiles", {{"p", {{"model", "a/b"}, {"extra_body", {{"x", 1}}}}}}}};
    const auto dict = GlobalConfig::from_json(j).to_json_dict();

    std::vector<std::string> keys;
    for (const auto& [k, v] : dict.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"$schema", "version", "app", "llm", "skills", "paths", "logging", "agent",
                                              "env", "ota", "im", "gateway", "auth"}));
    EXPECT_EQ(dict["$schema"], "./user_config_schema.json");
    EXPECT_EQ(dict["paths"]["data_dir"], "/d");
    // An unset optional field is written as null instead of being left out, so the dict shows each
    // setting there is. Reading must take that null as unset again, or the round trip at the end
    // would fail.
    EXPECT_TRUE(dict["paths"]["workspace_dir"].is_null());
    EXPECT_TRUE(dict["app"]["theme_options"].is_null());
    EXPECT_TRUE(dict["ota"]["url"].is_null());
    EXPECT_EQ(dict["env"]["N"], 1);
    EXPECT_EQ(dict["llm"]["profiles"]["p"]["extra_body"]["x"], 1);
    EXPECT_TRUE(dict["llm"]["profiles"]["p"]["api_key"].is_null());

    // Reading the dict back gives the same record.
    EXPECT_EQ(GlobalConfig::from_json(dict).to_json_dict(), dict);
}

// The override lives in state shared by the copies of a profile, which is why it can be set
// through a const GlobalConfig and through the temporary that current() returns.
TEST(ConfigRecords, EffectiveWindowIsSharedByCopiesOfOneLoadOnly) {
    auto j = with(base_config(), "/llm", {{"active_profile", "p"}, {"profiles", {{"p", {{"model", "m"}}}}}});
    const GlobalConfig loaded = GlobalConfig::from_json(j);
    // This copy is taken before the override is set, so seeing the new value in it later proves
    // the sharing.
    const LLMProfile held = *loaded.llm.current();
    EXPECT_FALSE(held.has_effective_context_window_override());

    std::thread writer([&] { loaded.llm.current()->set_effective_context_window(8192); });
    // Joining before the reads orders them after the write. The test shows that the value is
    // visible across threads, not how simultaneous access behaves.
    writer.join();

    EXPECT_EQ(held.effective_context_window(), 8192);
    EXPECT_EQ(loaded.llm.current()->effective_context_window(), 8192);
    EXPECT_EQ(loaded.llm.current()->context_window, 100000);  // the configured value stays
    EXPECT_EQ(loaded.llm.current()->input_budget(), 8192 - 4096);
    // The dict carries the effective window under context_window, so a record read from it would
    // have 8192 as its configured value.
    EXPECT_EQ(loaded.to_json_dict()["llm"]["profiles"]["p"]["context_window"], 8192);

    // Parsing the same JSON again makes fresh state, so an override does not outlive a reload.
    const GlobalConfig rebuilt = GlobalConfig::from_json(j);
    EXPECT_EQ(rebuilt.llm.current()->effective_context_window(), 100000);
    EXPECT_EQ(rebuilt.llm.current()->input_budget(), 100000 - 4096);
}

}  // namespace
}  // namespace tovalin::config

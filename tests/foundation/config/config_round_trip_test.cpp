// Every configuration record is read and written by one field list: a field read but not written
// would be lost on the next save, one written but not read would come back as its default.
#include <gtest/gtest.h>

#include <set>

#include "middleware/config/config_manager.h"
#include "middleware/config/config_records.h"
#include "support/temp_home.h"

namespace tovalin::config {
namespace {

// Object-valued fields that are maps of the user's own, not records.
const std::set<std::string> kFreeMaps = {"app.theme_options", "app.language_options", "env",
                                         "llm.profiles.p.extra_headers", "llm.profiles.p.extra_body"};

// A different value of the same kind for every field below `path`.
void change_every_value(ordered_json& node, const std::string& path) {
    if (path == "llm.active_profile") return;  // must keep naming the one profile
    if (path == "skills.execution.sandbox_provider") { node = node == "uv" ? "local" : "uv"; return; }
    if (path == "logging.level") { node = node == "ERROR" ? "DEBUG" : "ERROR"; return; }
    if (path == "gateway.mode") { node = node == "bridge" ? "gateway" : "bridge"; return; }
    if (kFreeMaps.contains(path)) {
        if (!node.is_object()) node = ordered_json::object();
        node[path.ends_with("options") ? "extra" : "X-Added"] =
            path.ends_with("options") ? ordered_json{{"en", "Extra"}} : ordered_json("1");
        return;
    }
    switch (node.type()) {
        case ordered_json::value_t::object:
            for (auto& [key, value] : node.items()) change_every_value(value, path.empty() ? key : path + "." + key);
            return;
        case ordered_json::value_t::string: node = node.get<std::string>() + "-changed"; return;
        case ordered_json::value_t::null: node = "set-" + path; return;
        case ordered_json::value_t::boolean: node = !node.get<bool>(); return;
        case ordered_json::value_t::number_integer:
        case ordered_json::value_t::number_unsigned: node = node.get<std::int64_t>() + 7; return;
        case ordered_json::value_t::number_float: node = node.get<double>() + 0.25; return;
        case ordered_json::value_t::array: node.push_back("added-" + path); return;
        default: FAIL() << "unexpected value at " << path;
    }
}

TEST(ConfigRecordsRoundTrip, EveryFieldOfEveryRecordSurvivesAWriteAndARead) {
    const auto system = ordered_json::parse(test::read_file(test::source_dir() / "resources/config/system_config.json"));
    ordered_json runtime = deep_merge(system, ConfigManager::default_user_config());
    runtime["llm"] = {{"active_profile", "p"}, {"profiles", {{"p", {{"model", "m"}}}}}};
    runtime["paths"] = ordered_json::object();  // the manager fills it with the computed folders
    // Every field the records know, with its default where the layers have none, in the writers' order.
    ordered_json changed = GlobalConfig::from_json(runtime).to_json_dict();
    change_every_value(changed, "");
    ASSERT_NE(changed, GlobalConfig::from_json(runtime).to_json_dict());

    const GlobalConfig read = GlobalConfig::from_json(changed);
    EXPECT_EQ(read.to_json_dict(), changed);
    // Spot checks that the values landed in the records' fields, not only in the text.
    EXPECT_EQ(read.llm.profiles.at(0).second.extra_headers["X-Added"], "1");
    EXPECT_EQ(read.skills.execution.sandbox_provider, changed["skills"]["execution"]["sandbox_provider"]);
    EXPECT_EQ(read.im.wecom.bot_secret, "set-im.wecom.bot_secret");
    EXPECT_EQ(read.im.wechat.allowed_senders, std::vector<std::string>{"added-im.wechat.allowed_senders"});
    EXPECT_EQ(read.ota.check_interval_hours, changed["ota"]["check_interval_hours"].get<std::int64_t>());
    EXPECT_EQ(read.paths.context_dir, std::filesystem::path(changed["paths"]["context_dir"].get<std::string>()));
}

}  // namespace
}  // namespace tovalin::config

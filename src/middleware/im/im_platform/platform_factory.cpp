/*
 * Turns a platform name into a new client. register_platforms fills a table of name and maker
 * pairs, get_platform_from settles which name is wanted and looks it up, and the maker found
 * builds the client. A name with no match ends in an IMError that lists the names the table holds.
 * get_platform and list_supported_platforms each fill a local table, so calls share no state.
 */
#include "middleware/im/im_platform/platform_factory.h"

#include <algorithm>

#include "middleware/im/im_platform/feishu/feishu_platform.h"
#include "utils/paths.h"
#include "utils/text.h"

namespace tovalin::im::platform {

void register_platforms(PlatformTable& table) {
    // Both names lead to the same maker. Names go in lower case because the wanted name is
    // lower-cased first and find compares exactly: "Lark" is looked up as "lark".
    table.add({"feishu", "lark"}, [] { return std::make_unique<FeishuPlatform>(); });
}

void PlatformTable::add(std::vector<std::string> names, PlatformMaker make) {
    for (auto& name : names) entries_.emplace_back(std::move(name), make);
}

const PlatformMaker* PlatformTable::find(const std::string& name) const {
    for (const auto& [entry_name, make] : entries_) {
        // The pointer leads into entries_, so a later add may invalidate it. With a name added
        // twice, the first entry wins.
        if (entry_name == name) return &make;
    }
    return nullptr;
}

std::vector<std::string> PlatformTable::names() const {
    std::vector<std::string> out;
    for (const auto& entry : entries_) out.push_back(entry.first);
    std::sort(out.begin(), out.end());
    // unique drops only neighbouring repeats, hence the sort before it.
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::unique_ptr<IMPlatform> get_platform_from(const PlatformTable& table, std::optional<std::string> platform) {
    std::string name = platform.value_or("");
    if (name.empty()) name = utils::process_env("IM_PLATFORM").value_or("");
    if (name.empty()) name = "feishu";
    name = utils::ascii_lower(utils::py_strip(name));
    if (const auto* make = table.find(name)) return (*make)();

    const auto names = table.names();
    std::string supported;
    for (const auto& n : names) supported += (supported.empty() ? "" : ", ") + n;
    if (supported.empty()) supported = "（无可用平台，请检查依赖）";
    throw IMError("不支持的 IM 平台：'" + name + "'。当前支持：" + supported + "。请检查 IM_PLATFORM 环境变量是否正确。");
}

std::unique_ptr<IMPlatform> get_platform(std::optional<std::string> platform) {
    PlatformTable table;
    register_platforms(table);
    return get_platform_from(table, std::move(platform));
}

std::vector<std::string> list_supported_platforms() {
    PlatformTable table;
    register_platforms(table);
    return table.names();
}

}  // namespace tovalin::im::platform

#pragma once
// The platform clients by name: get_platform("feishu") gives a new Feishu client, and so on. The table
// of names is built afresh on each call from the clients this build holds.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "middleware/im/im_platform/types.h"

namespace tovalin::im::platform {

using PlatformMaker = std::function<std::unique_ptr<IMPlatform>()>;

// Names (lower case) to client makers.
class PlatformTable {
public:
    void add(std::vector<std::string> names, PlatformMaker make);
    // nullptr when the name is not in the table.
    const PlatformMaker* find(const std::string& name) const;
    // The names, sorted.
    std::vector<std::string> names() const;

private:
    std::vector<std::pair<std::string, PlatformMaker>> entries_;
};

// Fills `table` with every platform client this build holds (one line per client).
void register_platforms(PlatformTable& table);

// A new client of `platform` (else $IM_PLATFORM, else "feishu"; lower-cased and trimmed). A name the
// table lacks raises IMError naming the supported ones; the client's own construction errors pass on.
std::unique_ptr<IMPlatform> get_platform(std::optional<std::string> platform = std::nullopt);
// The same against a given table (tests).
std::unique_ptr<IMPlatform> get_platform_from(const PlatformTable& table, std::optional<std::string> platform);

// The sorted names of the platforms this build holds.
std::vector<std::string> list_supported_platforms();

}  // namespace tovalin::im::platform

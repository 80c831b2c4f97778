#pragma once
// What the Feishu, DingTalk and WeCom bridges share: the sender allow-list read from the
// configuration, the sender-to-session file in the workspace folder, and the one bridge of each
// platform that the module functions start, answer and stop.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "im/bridge_base.h"

namespace tovalin::im {

// True when the text is empty or only white space (Unicode white space included, as Python's strip).
bool blank_text(std::string_view text);

// The text at `key` of a message's named values, else `fallback`.
std::string named_text(const Json& values, const char* key, const char* fallback = "");

// True when `im.<platform>.allowed_senders` is missing or empty, or lists the sender.
bool sender_in_allow_list(std::string_view platform, const std::string& sender_id);

// `file_name` in `workspace_dir`, else in the configuration's workspace folder.
std::filesystem::path bridge_sessions_file(const std::optional<std::filesystem::path>& workspace_dir,
                                           const char* file_name);

// Reads the sender-to-session file (a JSON object of sender → session id, read through the bounded
// parser) into the bridge's cache and answers how many entries it held. A missing file is nothing;
// an unreadable or broken one is logged and left in place, and answers nothing.
std::optional<std::size_t> load_bridge_sessions(IMBridgeBase& bridge, const std::filesystem::path& path,
                                                spdlog::logger& log);
// Writes the bridge's cache without its "{platform}:" prefixes, atomically (a temporary file in the
// same folder, then a rename; UTF-8, indent 2). Failures are logged.
void save_bridge_sessions(const IMBridgeBase& bridge, const std::filesystem::path& path, spdlog::logger& log);

// The process-wide bridge of one platform: none until a start, forgotten by stop. `options` serve
// only when a new bridge is made.
template <class Bridge, class Options>
class ProcessBridge {
public:
    std::shared_ptr<Bridge> get() {
        std::lock_guard lock(mutex_);
        return bridge_;
    }

    boost::asio::awaitable<std::shared_ptr<Bridge>> start(Options options) {
        std::shared_ptr<Bridge> bridge;
        {
            std::lock_guard lock(mutex_);
            if (bridge_) co_return bridge_;
            bridge_ = bridge = std::make_shared<Bridge>(std::move(options));
        }
        co_await bridge->start();
        co_return bridge;
    }

    std::shared_ptr<Bridge> start_background(Options options) {
        std::lock_guard lock(mutex_);
        if (bridge_) return bridge_;
        bridge_ = std::make_shared<Bridge>(std::move(options));
        bridge_->start_in_background();
        return bridge_;
    }

    // Forgets the bridge and hands it over, for a caller that stops it its own way.
    std::shared_ptr<Bridge> take() {
        std::lock_guard lock(mutex_);
        return std::move(bridge_);
    }

    void stop_now() {
        if (auto bridge = take()) bridge->stop_now();
    }

private:
    std::mutex mutex_;
    std::shared_ptr<Bridge> bridge_;
};

}  // namespace tovalin::im

#pragma once
// The client library's own loggers, one per module ("weixin_sdk.<module>"). They are not connected to
// the application's log file: warnings and above reach standard error, lower levels are dropped until
// the process-wide debug switch lowers the library's level.

#include <memory>
#include <string_view>

#include <spdlog/spdlog.h>

namespace tovalin::weixin {

std::shared_ptr<spdlog::logger> sdk_logger(std::string_view module);

// The level of every library logger, present and future (WARNING at start).
void set_sdk_log_level(spdlog::level::level_enum level);
spdlog::level::level_enum sdk_log_level();

// Extra sinks on every library logger (tests read the lines through one). Add and remove them while
// no other thread logs through the library.
void add_sdk_log_sink(std::shared_ptr<spdlog::sinks::sink> sink);
void remove_sdk_log_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);

}  // namespace tovalin::weixin

#pragma once
// Logging from coroutine bodies. g++ 12 cannot keep a compile-time checked format string in a coroutine
// frame ("array used as initializer"), so the phases pass their formats as runtime text.

#include <memory>
#include <string_view>

#include <spdlog/spdlog.h>

namespace tovalin::agent {

template <typename... Args>
void log_at(const std::shared_ptr<spdlog::logger>& logger, spdlog::level::level_enum level, std::string_view format,
            const Args&... args) {
    logger->log(level, fmt::runtime(format), args...);
}

}  // namespace tovalin::agent

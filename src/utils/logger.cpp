#include "utils/logger.h"

#include <mutex>
#include <string>
#include <unordered_map>

#include <spdlog/sinks/stdout_sinks.h>

namespace tovalin {

std::shared_ptr<spdlog::logger> get_logger(std::string_view name) {
    static std::mutex mutex;
    static std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;
    static auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    std::lock_guard lock(mutex);
    auto& logger = loggers[std::string(name)];
    if (!logger) {
        logger = std::make_shared<spdlog::logger>(std::string(name), sink);
        logger->set_level(spdlog::level::info);
    }
    return logger;
}

}  // namespace tovalin

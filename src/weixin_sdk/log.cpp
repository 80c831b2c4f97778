/*
 * Builds one spdlog logger per module name and keeps it in a process-wide registry behind a mutex.
 * The registry also stores the current level and the extra sinks, so a logger made later starts
 * out like the ones that already exist. The setters therefore change both the stored value and
 * every cached logger under the same lock.
 */
#include "weixin_sdk/log.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "utils/logger.h"

namespace tovalin::weixin {

namespace {

struct Registry {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
    std::vector<std::shared_ptr<spdlog::sinks::sink>> extra;
    spdlog::level::level_enum level = spdlog::level::warn;
};

Registry& registry() {
    static Registry* r = new Registry();  // loggers may be used from static destructors
    return *r;
}

}  // namespace

std::shared_ptr<spdlog::logger> sdk_logger(std::string_view module) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    const std::string name = "weixin_sdk." + std::string(module);
    // Handing out the same pointer for a known name lets later level and sink changes reach
    // callers that kept their logger.
    if (auto it = r.loggers.find(name); it != r.loggers.end()) return it->second;
    // A logger of our own over the foundation's plain standard-error sink, so that extra sinks added
    // here never reach the other plain loggers.
    auto plain = tovalin::get_plain_logger(name);
    auto logger = std::make_shared<spdlog::logger>(name, plain->sinks().begin(), plain->sinks().end());
    for (const auto& sink : r.extra) logger->sinks().push_back(sink);
    logger->set_level(r.level);
    r.loggers.emplace(name, logger);
    return logger;
}

void set_sdk_log_level(spdlog::level::level_enum level) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.level = level;
    for (auto& [name, logger] : r.loggers) logger->set_level(level);
}

spdlog::level::level_enum sdk_log_level() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    return r.level;
}

void add_sdk_log_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.extra.push_back(sink);
    // The lock covers the registry alone: spdlog walks a logger's sinks without it while writing a
    // line.
    for (auto& [name, logger] : r.loggers) logger->sinks().push_back(sink);
}

void remove_sdk_log_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // Drops every copy, so a sink added twice is gone after one call.
    std::erase(r.extra, sink);
    for (auto& [name, logger] : r.loggers) std::erase(logger->sinks(), sink);
}

}  // namespace tovalin::weixin

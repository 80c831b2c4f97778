#pragma once
// The named loggers every module uses. Log through the SPDLOG_LOGGER_* macros so that the function and
// line of the call site reach the line:
//   SPDLOG_LOGGER_INFO(tovalin::get_logger("middleware.llm.llm_client"), "[LLM] ready: {}", model);

#include <memory>
#include <string_view>

#include <spdlog/spdlog.h>

namespace tovalin {

// The logger of one module (its dotted name shows in every line). Safe from any thread; usable before
// logging is set up (lines then go to standard error).
std::shared_ptr<spdlog::logger> get_logger(std::string_view name);

}  // namespace tovalin

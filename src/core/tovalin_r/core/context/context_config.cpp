/*
 * Checks the context settings and formats doubles for the error messages. Ratios are tested before
 * the two counts, and the first bad value throws, so one call reports one problem.
 */
#include "core/tovalin_r/core/context/context_config.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace tovalin::agent {

std::string float_repr(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    // The shortest text that reads back as the same double, as Python prints it.
    char buffer[64];
    // Seventeen significant digits are enough for any finite double to read back exactly, so the
    // loop ends with a faithful text.
    for (int precision = 1; precision <= 17; ++precision) {
        std::snprintf(buffer, sizeof buffer, "%.*g", precision, value);
        if (std::strtod(buffer, nullptr) == value) break;
    }
    std::string text = buffer;
    // Whole numbers get a fraction: 1.0 prints as "1" and becomes "1.0", while "1e+16" stays.
    if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
    return text;
}

void ContextConfig::validate() const {
    const std::pair<const char*, double> ratios[] = {
        {"compaction_trigger_ratio", compaction_trigger_ratio},
        {"compress_threshold_ratio", compress_threshold_ratio},
        {"summary_ratio", summary_ratio},
        {"history_budget_ratio", history_budget_ratio},
    };
    for (const auto& [name, value] : ratios) {
        // Written as a negated range so that NaN, which fails both comparisons, is rejected too.
        if (!(value > 0.0 && value < 1.0)) {
            throw std::invalid_argument(std::string(name) + " must be in (0, 1), got " + float_repr(value));
        }
    }
    if (history_load_limit < 1) {
        throw std::invalid_argument("history_load_limit must be >= 1, got " + std::to_string(history_load_limit));
    }
    if (recent_rounds_keep < 0) {
        throw std::invalid_argument("recent_rounds_keep must be >= 0, got " + std::to_string(recent_rounds_keep));
    }
}

}  // namespace tovalin::agent

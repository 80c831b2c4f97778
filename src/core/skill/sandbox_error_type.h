#pragma once
// The sandbox's error classes as the skill system's error types (the same texts; the sandbox has no
// tool_not_found and no path_validation_failed).

#include "core/skill/skill_records.h"
#include "middleware/sandbox/sandbox_records.h"

namespace tovalin::skill {

inline ErrorType to_error_type(SandboxErrorType v) { return error_type_from_text(to_text(v)); }

}  // namespace tovalin::skill

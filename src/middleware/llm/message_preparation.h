#pragma once
// Messages as the providers get them, whatever shape callers and stored history give them in.

#include "middleware/llm/llm_records.h"

namespace tovalin::llm {

// Contents as text (a part list joined by blanks), system messages after the first as user notes,
// tool-call arguments as JSON text, empty assistant turns repaired, and without tool schemas no tool
// messages or tool calls at all.
Json _prepare_messages(const Json& messages, bool has_tools);
// The same, taking the messages over instead of copying each one.
Json _prepare_messages(Json&& messages, bool has_tools);

}  // namespace tovalin::llm

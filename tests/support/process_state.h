#pragma once
// The process-wide objects (g_config, the database engine holder, the event bus, the process-wide LLM
// client, the chat-history managers) outlive a test case. A run of many cases in one process (a
// shuffled or filtered run of a test executable) puts them back to their first-use state after each
// case, so no case sees another's home folder, database or subscriptions.

namespace tovalin::test {

void reset_process_singletons();

}  // namespace tovalin::test

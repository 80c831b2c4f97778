#include "support/process_state.h"

#include "middleware/config/config_manager.h"
#include "middleware/llm/llm_client.h"
#include "middleware/storage/database.h"
#include "shared/chat/chat_manager.h"
#include "utils/event_bus.h"

namespace tovalin::test {

void reset_process_singletons() {
    // Users of the engine first, then the engine, then the configuration they were made from.
    llm::reset_global_llm_client();
    chat::ChatManager::initialize();
    storage::get_db_manager()->reset();
    utils::event_bus().clear();
    config::g_config.reset();
}

}  // namespace tovalin::test

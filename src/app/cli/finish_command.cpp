#include "app/cli/commands.h"
#include "bootstrap.h"
#include "utils/logger.h"
#include "utils/net/http_client.h"

namespace tovalin::app::cli {

void finish_command() {
    join_background_skill_sync();
    net::shutdown();
    flush_logs();
}

}  // namespace tovalin::app::cli

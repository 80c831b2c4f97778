/*
 * Brackets a command's work between start-up and teardown, so a failed start-up, a caught error
 * and a normal return all end in the same cleanup.
 */
#include <cstdio>
#include <exception>

#include "app/cli/commands.h"
#include "bootstrap.h"
#include "im/gateway/cli.h"
#include "utils/logger.h"
#include "utils/net/http_client.h"

namespace tovalin::app::cli {

void finish_command() {
    join_background_skill_sync();
    net::shutdown();
    // Comes last so that lines logged during the two steps above are flushed too.
    flush_logs();
}

int run_after_startup(const std::function<int()>& work) {
    try {
        bootstrap_sync(/*background_skill_sync=*/true, /*start_gateway=*/false);
    } catch (const std::exception&) {
        finish_command();
        return 1;  // the sequence has printed why
    }
    int status = 0;
    try {
        // A returned 3 is passed on unchanged.
        status = work();
    } catch (const std::exception& e) {
        im::print_command_error(e);
        status = 1;
    }
    finish_command();
    return status;
}

}  // namespace tovalin::app::cli

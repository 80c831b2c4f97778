/*
 * Maps the signal to its wire type through to_event_type, then has build_event lay the payload
 * behind the common keys.
 */
#include "core/tovalin_r/core/protocol/adapter.h"

namespace tovalin::agent {

Event AGUIProtocolAdapter::translate(PhaseSignalType signal, std::string_view run_id, std::string_view thread_id,
                                     const Json& payload) const {
    return build_event(to_event_type(signal), run_id, thread_id, payload);
}

}  // namespace tovalin::agent

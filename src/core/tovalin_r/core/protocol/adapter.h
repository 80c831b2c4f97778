#pragma once
// Turns a producer's phase signal into the event record of the wire protocol.

#include <string_view>

#include "core/tovalin_r/core/protocol/events.h"

namespace tovalin::agent {

class ProtocolAdapter {
public:
    virtual ~ProtocolAdapter() = default;
    virtual Event translate(PhaseSignalType signal, std::string_view run_id, std::string_view thread_id,
                            const Json& payload) const = 0;
};

// Each signal becomes the event type of the same name.
class AGUIProtocolAdapter : public ProtocolAdapter {
public:
    Event translate(PhaseSignalType signal, std::string_view run_id, std::string_view thread_id,
                    const Json& payload) const override;
};

}  // namespace tovalin::agent

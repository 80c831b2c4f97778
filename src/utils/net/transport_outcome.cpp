/*
 * Judges a failure by its phase alone, and gives a prerequisite's failure a phase that
 * request_fate reads as unsent.
 */
#include "utils/net/transport_outcome.h"

namespace tovalin::net {

RequestFate request_fate(const HttpError& error) {
    switch (error.phase()) {
        case TransportPhase::none:
        case TransportPhase::resolve:
        case TransportPhase::connect:
        case TransportPhase::tls:
        case TransportPhase::send:
            return RequestFate::not_sent;
        case TransportPhase::receive:
            return RequestFate::may_have_arrived;
    }
    // Reached only by a value outside the enumerators, which gets the cautious answer.
    return RequestFate::may_have_arrived;
}

HttpError as_not_sent(const HttpError& first, const std::string& what_failed) {
    return HttpError(first.kind(), what_failed + " failed: " + first.what(), TransportPhase::none);
}

}  // namespace tovalin::net

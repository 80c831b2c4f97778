#pragma once
// What became of a request whose transfer failed, read from the transport's facts: the failure's
// phase (utils/net/http_client.h), never its text. Every caller that must know whether a failed
// request can have reached its peer (a message send, its retries, its notices) asks here.

#include "utils/net/http_client.h"

namespace tovalin::net {

enum class RequestFate {
    not_sent,          // it stopped before its request went out whole: the peer cannot have it
    may_have_arrived,  // it stopped after its request was written: the peer may have it, or not
};

// A failure before the request went out (finding the host, connecting, TLS, partway through writing
// it, or before its transfer started, a request it needed first having failed) is `not_sent`; one
// after it was written (no reply, a reply cut short or too large, a refused redirect) may have arrived.
RequestFate request_fate(const HttpError& error);

inline bool never_sent(const HttpError& error) { return request_fate(error) == RequestFate::not_sent; }

// The same failure raised for a request that needed another first (an access token, a sign-in) whose
// own request failed: the one behind it was never written, whatever became of the first.
HttpError as_not_sent(const HttpError& first, const std::string& what_failed);

}  // namespace tovalin::net

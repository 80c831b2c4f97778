#pragma once
// The ordered outlet of a run's events inside the phases. Events are queued by plain calls and handed
// to the consumer's sink by `flush`, in the order they were queued. Keeping the building of events out
// of the co_await expressions also keeps their temporaries out of coroutine frames, which g++ 12
// mishandles.

#include <deque>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/tovalin_r/core/protocol/events.h"

namespace tovalin::agent {

class EventOut {
public:
    explicit EventOut(RunEventSink sink) : sink_(std::move(sink)) {}

    void push(Event event) { pending_.push_back(std::move(event)); }

    boost::asio::awaitable<void> flush() {
        while (!pending_.empty()) {
            Event event = std::move(pending_.front());
            pending_.pop_front();
            co_await sink_(std::move(event));
        }
    }

    // Queues and hands on at once.
    boost::asio::awaitable<void> emit(Event event) {
        push(std::move(event));
        co_await flush();
    }

    const RunEventSink& sink() const { return sink_; }

private:
    RunEventSink sink_;
    std::deque<Event> pending_;
};

}  // namespace tovalin::agent

#pragma once
// What both listening loops of the gateway (the worker endpoint and the webhook server) do when an
// accept fails, and how they keep connections that have not yet shown who they are from filling the
// descriptor table.
//
// An accept that fails for want of descriptors or memory (EMFILE, ENFILE, ENOBUFS, ENOMEM) leaves the
// connection in the backlog, so retrying at once spins: the loop pauses instead, 10 ms doubling to 1 s,
// back to 10 ms after the next success. Each kind of failure is logged at most once a minute, with the
// number of failures left unlogged since.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace tovalin::im {

class AcceptBackoff {
public:
    using Clock = std::chrono::steady_clock;

    // `what` names the endpoint in the log line ("a worker connection", "a webhook connection").
    explicit AcceptBackoff(std::string what, std::chrono::milliseconds first = std::chrono::milliseconds(10),
                           std::chrono::milliseconds longest = std::chrono::seconds(1));

    // After a failed accept: logs it (within the limit) and, when descriptors or memory ran out, waits
    // before the next try.
    boost::asio::awaitable<void> failed(boost::system::error_code ec);
    void succeeded() { delay_ = first_; }

    static bool out_of_resources(boost::system::error_code ec);
    std::uint64_t failures() const { return failures_; }

    // The time source of the once-a-minute limit (tests).
    std::function<Clock::time_point()> now = [] { return Clock::now(); };

private:
    struct Logged {
        Clock::time_point at;
        std::uint64_t unlogged = 0;
    };
    std::string what_;
    std::chrono::milliseconds first_;
    std::chrono::milliseconds longest_;
    std::chrono::milliseconds delay_;
    std::map<int, Logged> logged_;
    std::uint64_t failures_ = 0;
};

// The connections of one endpoint that have not yet shown who they are (or, for the webhook, every
// open one), oldest first. Past the cap the oldest that is not busy is dropped (its socket shut down,
// so its pending read fails and its handler closes it): a flood of connections that send nothing then
// pushes out only its own kind, never a request being served. When every one is busy, the new
// connection is the one dropped.
//
// With `unread_is_busy`, a connection whose bytes wait unread in the kernel counts as busy too: its
// peer has spoken, even if its handler has not yet read what it said.
//
// With a `stall_grace`, a connection whose request has begun (set_reading, or bytes unread) and is not
// read whole after that long may be pushed out too, once no silent one is left: an honest client sends
// its request in milliseconds, so a slot is not held by one that sends a byte now and then.
//
// With a share per peer (set_peer_share), no peer address holds more than that many entries: its own
// newcomer pushes out its own silent or slowest one, never another peer's. Room is then found by
// progress: first goes a connection past its answer (set_answered: it lingers with nothing new sent, or
// it is draining a refused body), the one answered longest ago first; then a silent one that has had
// the grace to speak; then, among requests under way for the share's grace, the one that has sent the
// fewest bytes per second since its first byte; silent ones younger than the grace go last.
class PendingConnections {
public:
    using Clock = std::chrono::steady_clock;

    explicit PendingConnections(std::size_t cap, bool unread_is_busy = false,
                                std::chrono::milliseconds stall_grace = std::chrono::milliseconds(0))
        : cap_(cap), unread_is_busy_(unread_is_busy), stall_grace_(stall_grace) {}

    using Entry = std::uint64_t;
    // Records a freshly accepted socket's descriptor; drops the oldest idle one when the cap is
    // reached (then the one stalled longest), or the new one itself (answering an entry that is not
    // recorded).
    Entry add(int native_handle, const std::string& peer = {});
    // Whether add(…, peer) now would record the newcomer (a slot is free, or one may be pushed out).
    bool would_admit(const std::string& peer) const;
    // Caps each peer address at `share` entries, and makes a request under way past `grace` go by its
    // progress (see above).
    void set_peer_share(std::size_t share, std::chrono::milliseconds grace) {
        peer_share_ = share;
        progress_grace_ = grace;
    }
    // `bytes` more of the entry's request have come.
    void progress(Entry entry, std::size_t bytes);
    // A busy connection (its request read whole, or waiting for its answer) is not dropped to make room
    // for another; set_busy(false) makes it silent again (its answer is out).
    void set_busy(Entry entry, bool busy);
    // Its answer is out: with a share per peer it is the first pushed out for a newcomer, until its next
    // request begins (set_reading). `draining`: what it still sends is read and dropped (a refused
    // body), so bytes waiting unread do not make it a request under way.
    void set_answered(Entry entry, bool draining = false);
    // Its request has begun and is still arriving: with a stall grace it may be dropped once it has
    // taken longer than the grace.
    void set_reading(Entry entry);
    // Forgets the entry (an entry dropped meanwhile is no error); call it before the socket is closed,
    // as its descriptor may be reused then.
    void remove(Entry entry);
    // Forgets every entry (the endpoint closed its sockets itself).
    void clear() { handles_.clear(); }
    std::size_t size() const { return handles_.size(); }
    // Those that are not silent: a request begun or being answered.
    std::size_t busy() const;
    std::uint64_t dropped() const { return dropped_; }
    void set_stall_grace(std::chrono::milliseconds grace) { stall_grace_ = grace; }

    // The time source of the stall grace (tests).
    std::function<Clock::time_point()> now = [] { return Clock::now(); };

private:
    std::size_t cap_;
    bool unread_is_busy_;
    std::chrono::milliseconds stall_grace_;
    struct Handle {
        Entry entry;
        int native_handle;
        bool busy = false;
        bool reading = false;
        bool answered = false;  // past its answer, no new request begun
        bool draining = false;  // past a refusal, its bytes dropped
        Clock::time_point since{};  // accepted, answered last or its request begun
        std::string peer{};
        std::uint64_t bytes = 0;         // of the request under way
        Clock::time_point first_byte{};  // of the request under way
    };
    bool idle(const Handle& h) const;
    // What has come on the connection and waits unread (0 unless `unread_is_busy`).
    std::size_t unread_bytes(const Handle& h) const;
    bool past_answer(const Handle& h) const;
    bool stalled(const Handle& h, Clock::time_point at) const;
    // The entry to push out among those `which` picks; end() when none may go.
    std::list<Handle>::iterator victim(Clock::time_point at, const std::function<bool(const Handle&)>& which);
    std::list<Handle>::const_iterator victim(Clock::time_point at, const std::function<bool(const Handle&)>& which) const;
    void push_out(std::list<Handle>::iterator it, Clock::time_point at);
    std::size_t peer_share_ = 0;
    std::chrono::milliseconds progress_grace_{0};
    std::list<Handle> handles_;
    Entry next_ = 0;
    std::uint64_t dropped_ = 0;
};

// Raises the soft limit of open descriptors to the hard limit (once per process); logs the new limit.
void raise_descriptor_limit();

// The text of a listening failure on host:port: a plain sentence, without the library's source
// location. `setting` names the configuration key of the port ("gateway.websocket_port").
std::string listen_error_text(const std::string& host, std::uint16_t port, const std::string& setting,
                              boost::system::error_code ec);

}  // namespace tovalin::im

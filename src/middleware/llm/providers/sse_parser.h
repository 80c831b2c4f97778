#pragma once
// Server-sent events read from a byte stream that arrives in arbitrary pieces: a line, an event, even
// a CRLF pair may be split across two reads.

#include <string>
#include <string_view>
#include <vector>

namespace tovalin::llm::providers {

struct SseEvent {
    std::string event;  // the "event:" field, empty when the event had none
    std::string data;   // the "data:" lines joined by "\n"
    std::string id;
};

class SseParser {
public:
    // Consumes the next piece of the stream; complete events become available through take().
    void feed(std::string_view bytes);
    // The stream ended: an event that was not closed by a blank line still counts (some servers end
    // without one).
    void finish();
    std::vector<SseEvent> take();

private:
    void line(std::string_view text);
    void dispatch();

    std::string partial_;      // an unfinished line
    bool after_cr_ = false;    // the last piece ended in CR: an LF opening the next piece belongs to it
    SseEvent current_;
    bool has_data_ = false;
    std::vector<SseEvent> ready_;
};

}  // namespace tovalin::llm::providers

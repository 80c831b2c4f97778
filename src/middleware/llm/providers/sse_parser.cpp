/*
 * Cuts a byte stream into lines, groups the lines into events and queues finished events for
 * collection. Text passes from feed to line as each line is completed, and a blank line makes
 * dispatch move the event into the queue that take empties. The unfinished line, the CR flag and
 * the open event persist between feeds, so pieces must arrive in order, and finish belongs after
 * the last of them.
 */
#include "middleware/llm/providers/sse_parser.h"

namespace tovalin::llm::providers {

void SseParser::feed(std::string_view bytes) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (c == '\n' && after_cr_ && i == start && partial_.empty()) {
            // The LF of a CRLF whose CR ended the previous piece.
            after_cr_ = false;
            start = i + 1;
            continue;
        }
        after_cr_ = false;
        if (c == '\r' || c == '\n') {
            partial_.append(bytes.substr(start, i - start));
            line(partial_);
            partial_.clear();
            if (c == '\r') {
                if (i + 1 < bytes.size()) {
                    // Steps over the LF so that CRLF ends one line; read as a second ending, it
                    // would be a blank line and close the event early.
                    if (bytes[i + 1] == '\n') ++i;
                } else {
                    after_cr_ = true;
                }
            }
            start = i + 1;
        }
    }
    partial_.append(bytes.substr(start));
}

void SseParser::finish() {
    if (!partial_.empty()) {
        line(partial_);
        partial_.clear();
    }
    dispatch();
}

std::vector<SseEvent> SseParser::take() {
    std::vector<SseEvent> out;
    out.swap(ready_);
    return out;
}

void SseParser::line(std::string_view text) {
    if (text.empty()) {
        dispatch();
        return;
    }
    if (text.front() == ':') return;  // a comment: keep-alives are sent this way
    std::string_view field = text;
    std::string_view value;
    if (auto colon = text.find(':'); colon != std::string_view::npos) {
        field = text.substr(0, colon);
        value = text.substr(colon + 1);
        if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    }
    if (field == "data") {
        if (has_data_) current_.data += '\n';
        current_.data.append(value);
        has_data_ = true;
    } else if (field == "event") {
        current_.event = std::string(value);
    } else if (field == "id") {
        current_.id = std::string(value);
    }
}

void SseParser::dispatch() {
    // Without a data line the event is dropped, its name and id included.
    if (has_data_) ready_.push_back(std::move(current_));
    current_ = SseEvent{};
    has_data_ = false;
}

}  // namespace tovalin::llm::providers

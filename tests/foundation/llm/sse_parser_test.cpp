/*
 * Feeds server-sent event text to SseParser in pieces and checks the events that come out. Network
 * reads can split the stream at any byte, so the result must depend on the text alone and not on
 * the cuts.
 */
#include "middleware/llm/providers/sse_parser.h"

#include <gtest/gtest.h>

using tovalin::llm::providers::SseEvent;
using tovalin::llm::providers::SseParser;

namespace {

// Events are drained after each piece, then once more after finish(), which releases an event
// still open at the end. The cut must be above zero or the loop wouldn't advance.
std::vector<SseEvent> parse_in_pieces(std::string_view text, std::size_t cut) {
    SseParser parser;
    std::vector<SseEvent> out;
    for (std::size_t i = 0; i < text.size(); i += cut) {
        parser.feed(text.substr(i, cut));
        for (auto& e : parser.take()) out.push_back(std::move(e));
    }
    parser.finish();
    for (auto& e : parser.take()) out.push_back(std::move(e));
    return out;
}

}  // namespace

TEST(SseParser, GivesTheSameEventsWhereverTheStreamIsCut) {
    const std::string cases[] = {
        ": keep-alive\n\ndata: {\"a\":1}\n\nevent: delta\ndata: line one\ndata: line two\n\ndata: [DONE]\n\n",
        ": keep-alive\r\n\r\ndata: {\"a\":1}\r\n\r\nevent: delta\r\ndata: line one\r\ndata: line two\r\n\r\ndata: [DONE]\r\n\r\n",
        ": keep-alive\r\rdata: {\"a\":1}\r\revent: delta\rdata: line one\rdata: line two\r\rdata: [DONE]\r\r",
    };
    for (const auto& text : cases) {
        // A cut of 1 separates every CR from its LF, so the parser must remember a CR across
        // pieces; otherwise the LF would count as another, blank line and end the event early.
        for (std::size_t cut = 1; cut <= text.size(); ++cut) {
            SCOPED_TRACE(cut);
            auto events = parse_in_pieces(text, cut);
            ASSERT_EQ(events.size(), 3u);
            EXPECT_EQ(events[0].data, "{\"a\":1}");
            EXPECT_EQ(events[0].event, "");
            EXPECT_EQ(events[1].event, "delta");
            EXPECT_EQ(events[1].data, "line one\nline two");
            EXPECT_EQ(events[2].data, "[DONE]");
        }
    }
}

TEST(SseParser, FieldFormsAndAnUnfinishedLastEvent) {
    // No blank after the colon, an unknown field, an event with no data (not dispatched), and a last
    // event the server never closed with a blank line.
    auto events = parse_in_pieces("data:x\nretry: 10\n\nevent: ping\n\nid: 7\ndata: y", 1000);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].data, "x");
    EXPECT_EQ(events[1].data, "y");
    EXPECT_EQ(events[1].id, "7");
}

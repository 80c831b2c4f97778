/*
 * Builds multipart bodies and hands them to a separate parser, so the framing is judged by what
 * can be read back. The content type carries the boundary from builder to parser. URL encoding is
 * checked apart from that, with fixed pairs of input and output.
 */
#include "utils/net/multipart.h"
#include "utils/net/url.h"

#include <gtest/gtest.h>

#include "support/multipart_form.h"

using namespace tovalin;

TEST(MultipartBuilder, BuildsABodyAStrictReaderAccepts) {
    net::MultipartBuilder form;
    form.add_field("file_type", "stream");
    form.add_field("file_name", "报告.pdf");
    // The explicit length of 12 keeps the leading NUL, which would otherwise end the string at
    // once. The CRLF and two dashes imitate the start of a boundary line.
    const std::string data("\x00\r\n--binary\xff", 12);
    form.add_file("file", "报告.pdf", "application/octet-stream", data);
    const auto type = form.content_type();
    EXPECT_EQ(type, "multipart/form-data; boundary=" + form.boundary());
    EXPECT_EQ(form.boundary().size(), 32u);
    const auto parts = test::parse_multipart_form(type, std::move(form).finish());
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0].name, "file_type");
    EXPECT_EQ(parts[0].data, "stream");
    EXPECT_FALSE(parts[0].filename.has_value());
    EXPECT_EQ(parts[1].data, "报告.pdf");
    EXPECT_EQ(parts[2].name, "file");
    EXPECT_EQ(parts[2].filename, "报告.pdf");
    EXPECT_EQ(parts[2].content_type, "application/octet-stream");
    EXPECT_EQ(parts[2].data, data);
}

TEST(MultipartBuilder, NamesCannotBreakTheFraming) {
    net::MultipartBuilder form("b0undary");
    // In names, quote, CR and LF must come back as %22, %0D and %0A. The content type is cut at
    // its line break instead.
    form.add_file("f\"x", "a\"b\r\nX-Evil: 1.txt", "text/plain\r\nX-Evil: 1", "body");
    const auto parts = test::parse_multipart_form(form.content_type(), std::move(form).finish());
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].name, "f%22x");
    EXPECT_EQ(parts[0].filename, "a%22b%0D%0AX-Evil: 1.txt");
    EXPECT_EQ(parts[0].content_type, "text/plain");
    EXPECT_EQ(parts[0].data, "body");
}

TEST(UrlEncoding, QueryAndPathSegments) {
    EXPECT_EQ(net::percent_encode("a b/c?d=e&f~-._"), "a%20b%2Fc%3Fd%3De%26f~-._");
    EXPECT_EQ(net::percent_encode("飞"), "%E9%A3%9E");
    // Dots normally stay as they are, but a segment that is exactly "." or ".." would act as a
    // path step. "../auth" keeps its dots because the encoded slash makes it one ordinary segment.
    EXPECT_EQ(net::path_segment(".."), "%2E%2E");
    EXPECT_EQ(net::path_segment("."), "%2E");
    EXPECT_EQ(net::path_segment("om_1..2"), "om_1..2");
    EXPECT_EQ(net::path_segment("../auth"), "..%2Fauth");
    EXPECT_EQ(net::query_string({{"a", "1"}, {"b", "x y"}}), "a=1&b=x%20y");
    EXPECT_EQ(net::with_query("http://h/p", {}), "http://h/p");
    EXPECT_EQ(net::with_query("http://h/p", {{"k", "v"}}), "http://h/p?k=v");
    EXPECT_EQ(net::with_query("http://h/p?x=1", {{"k", "v"}}), "http://h/p?x=1&k=v");
}

/*
 * Appends parts to one growing string, so the body keeps the order of the calls. Every part opens
 * with its own delimiter and ends with CRLF, which lets finish() add the closing delimiter
 * directly. The boundary is set at construction and stays put when finish() moves the body out.
 */
#include "utils/net/multipart.h"

#include <random>

namespace tovalin::net {

namespace {

// Each digit carries 4 bits, 128 in all; no part is searched for the boundary, so uniqueness rests
// on this.
std::string random_boundary() {
    std::random_device rd;
    std::uniform_int_distribution<int> digit(0, 15);
    std::string out;
    for (int i = 0; i < 32; ++i) out.push_back("0123456789abcdef"[digit(rd)]);
    return out;
}

}  // namespace

MultipartBuilder::MultipartBuilder() : boundary_(random_boundary()) {}

MultipartBuilder::MultipartBuilder(std::string boundary) : boundary_(std::move(boundary)) {}

std::string MultipartBuilder::quote_param(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        // `a"b` becomes `a%22b`, while a percent sign passes through unchanged.
        if (c == '"')
            out += "%22";
        else if (c == '\r')
            out += "%0D";
        else if (c == '\n')
            out += "%0A";
        else
            out.push_back(c);
    }
    return out;
}

// Leaves the Content-Disposition line open so that add_file can append the filename; the caller
// must end the headers with a blank line.
void MultipartBuilder::open_part(std::string_view name) {
    body_ += "--";
    body_ += boundary_;
    body_ += "\r\nContent-Disposition: form-data; name=\"";
    body_ += quote_param(name);
    body_ += '"';
}

MultipartBuilder& MultipartBuilder::add_field(std::string_view name, std::string_view value) {
    open_part(name);
    body_ += "\r\n\r\n";
    body_ += value;
    body_ += "\r\n";
    return *this;
}

MultipartBuilder& MultipartBuilder::add_file(std::string_view name, std::string_view filename,
                                             std::string_view content_type, std::string_view data) {
    body_.reserve(body_.size() + data.size() + 256);
    open_part(name);
    body_ += "; filename=\"";
    body_ += quote_param(filename);
    body_ += "\"\r\nContent-Type: ";
    // A content type is one header line: anything after a line break is dropped.
    body_ += content_type.substr(0, content_type.find_first_of("\r\n"));
    body_ += "\r\n\r\n";
    body_ += data;
    body_ += "\r\n";
    return *this;
}

std::string MultipartBuilder::content_type() const { return "multipart/form-data; boundary=" + boundary_; }

std::string MultipartBuilder::finish() && {
    body_ += "--";
    body_ += boundary_;
    body_ += "--\r\n";
    return std::move(body_);
}

}  // namespace tovalin::net

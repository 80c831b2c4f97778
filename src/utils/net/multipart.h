#pragma once
// multipart/form-data bodies (RFC 7578) for uploads: plain fields and file parts, framed by a random
// boundary. The whole body is built in memory, so it suits files of a few tens of megabytes at most.
//
//   net::MultipartBuilder form;
//   form.add_field("image_type", "message");
//   form.add_file("image", "photo.png", "application/octet-stream", bytes);
//   request.headers.push_back({"Content-Type", form.content_type()});
//   request.body = std::move(form).finish();

#include <string>
#include <string_view>

namespace tovalin::net {

class MultipartBuilder {
public:
    // A boundary of 32 random hexadecimal digits.
    MultipartBuilder();
    // A given boundary (tests); it must not occur in any part.
    explicit MultipartBuilder(std::string boundary);

    MultipartBuilder& add_field(std::string_view name, std::string_view value);
    MultipartBuilder& add_file(std::string_view name, std::string_view filename, std::string_view content_type,
                               std::string_view data);

    const std::string& boundary() const { return boundary_; }
    // "multipart/form-data; boundary=<boundary>".
    std::string content_type() const;
    // The body with its closing delimiter. The builder is spent afterwards.
    std::string finish() &&;

    // A form-data parameter value as it goes between double quotes: `"`, CR and LF become %22, %0D and
    // %0A (the HTML rule that RFC 7578 defers to), so a file or field name cannot break the framing.
    static std::string quote_param(std::string_view value);

private:
    void open_part(std::string_view name);

    std::string boundary_;
    std::string body_;
};

}  // namespace tovalin::net

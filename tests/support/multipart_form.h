#pragma once
// A strict reader of multipart/form-data bodies (RFC 7578 framing) for tests of clients that upload
// forms: it rejects what a real server would, and names the fault.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalin::test {

struct FormPart {
    std::string name;
    std::optional<std::string> filename;
    std::optional<std::string> content_type;
    std::string data;
};

// Throws std::runtime_error when the Content-Type has no boundary or the body is not framed by it.
std::vector<FormPart> parse_multipart_form(std::string_view content_type, std::string_view body);

}  // namespace tovalin::test

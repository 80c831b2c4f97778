/*
 * Splits a multipart/form-data body into its parts and throws a runtime error at the first framing
 * fault. The boundary is read from the Content-Type, then the body is walked from one delimiter to
 * the next, and each part is cut into header lines and data at its first blank line. The same
 * parameter look-up serves the boundary and the name and filename of a part.
 */
#include "support/multipart_form.h"

#include <stdexcept>

namespace tovalin::test {

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The value of `param` in a header value like `form-data; name="x"; filename="y"`.
std::optional<std::string> header_param(std::string_view value, std::string_view param) {
    const std::string wanted = std::string(param) + "=";
    std::size_t pos = 0;
    // The search starts at the first semicolon, so the leading value is never taken for a
    // parameter. Matching right after the semicolon and its spaces keeps "name=" from being found
    // inside "filename=".
    while ((pos = value.find(';', pos)) != std::string_view::npos) {
        ++pos;
        while (pos < value.size() && value[pos] == ' ') ++pos;
        if (lower(value.substr(pos, wanted.size())) != wanted) continue;
        std::string_view rest = value.substr(pos + wanted.size());
        if (!rest.empty() && rest.front() == '"') {
            const auto close = rest.find('"', 1);
            if (close == std::string_view::npos) throw std::runtime_error("unterminated quoted parameter");
            return std::string(rest.substr(1, close - 1));
        }
        return std::string(rest.substr(0, rest.find(';')));
    }
    return std::nullopt;
}

}  // namespace

std::vector<FormPart> parse_multipart_form(std::string_view content_type, std::string_view body) {
    if (lower(content_type.substr(0, 19)) != "multipart/form-data")
        throw std::runtime_error("not multipart/form-data: " + std::string(content_type));
    const auto boundary = header_param(content_type, "boundary");
    if (!boundary || boundary->empty()) throw std::runtime_error("no boundary");
    const std::string delimiter = "--" + *boundary;
    // substr clamps its length, so a body shorter than the delimiter compares unequal here.
    if (body.substr(0, delimiter.size() + 2) != delimiter + "\r\n") throw std::runtime_error("body does not open with the boundary");

    std::vector<FormPart> parts;
    std::size_t pos = delimiter.size() + 2;
    // The line break before a delimiter belongs to the framing, so it is left out of the data.
    // With boundary "b", the body "--b\r\n" puts pos at 5, and the part ends where "\r\n--b" is
    // found.
    const std::string next = "\r\n" + delimiter;
    for (;;) {
        const auto end = body.find(next, pos);
        if (end == std::string_view::npos) throw std::runtime_error("part without a closing boundary");
        std::string_view part = body.substr(pos, end - pos);
        const auto blank = part.find("\r\n\r\n");
        if (blank == std::string_view::npos) throw std::runtime_error("part without a header end");
        FormPart p;
        std::string_view headers = part.substr(0, blank);
        while (!headers.empty()) {
            const auto eol = headers.find("\r\n");
            std::string_view line = headers.substr(0, eol);
            const auto colon = line.find(':');
            if (colon == std::string_view::npos) throw std::runtime_error("bad part header: " + std::string(line));
            const std::string name = lower(line.substr(0, colon));
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            if (name == "content-disposition") {
                if (lower(value.substr(0, 9)) != "form-data") throw std::runtime_error("disposition is not form-data");
                const auto field = header_param(value, "name");
                if (!field) throw std::runtime_error("part without a name");
                p.name = *field;
                p.filename = header_param(value, "filename");
            } else if (name == "content-type") {
                p.content_type = std::string(value);
            }
            // The last header line has no line break left, because the cut at the blank line
            // removed it. Going on would add 2 to npos and wrap around.
            if (eol == std::string_view::npos) break;
            headers.remove_prefix(eol + 2);
        }
        // Also catches a name that is present but empty.
        if (p.name.empty()) throw std::runtime_error("part without Content-Disposition");
        p.data = std::string(part.substr(blank + 4));
        parts.push_back(std::move(p));
        pos = end + next.size();
        // Two dashes after the delimiter close the form, and at most one line break may follow
        // them. After any other delimiter a line break must come, and the next part starts behind
        // it.
        if (body.substr(pos, 2) == "--") {
            if (body.substr(pos + 2) != "\r\n" && !body.substr(pos + 2).empty())
                throw std::runtime_error("data after the closing boundary");
            return parts;
        }
        if (body.substr(pos, 2) != "\r\n") throw std::runtime_error("boundary not followed by a line break");
        pos += 2;
    }
}

}  // namespace tovalin::test

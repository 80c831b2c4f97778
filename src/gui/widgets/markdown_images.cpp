/*
 * Rewrites Markdown so that an inline image stays an image only when it points to a file below a
 * given local directory; otherwise it becomes a link labelled with its alt text. One forward scan
 * copies the text to the output, passing fenced code, escapes and code spans through as written.
 * The link text it makes goes straight to the output and is not scanned again. The scan takes the
 * directory as an argument and does not read the process-wide setting kept here, so a caller has
 * to hand that over itself.
 */
#include "gui/widgets/markdown_images.h"

#include <system_error>

#include "utils/text.h"

namespace tovalin::gui {

namespace fs = std::filesystem;

namespace {

constexpr auto npos = std::string_view::npos;

// A static inside the function is built on first use, so the setting does not depend on the order
// in which other files' globals are initialised.
std::optional<fs::path>& root_setting() {
    static std::optional<fs::path> root;
    return root;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The end of the paragraph that holds `from`: a blank line ends every Markdown construct looked at here.
std::size_t paragraph_end(std::string_view text, std::size_t from) {
    const std::size_t blank = text.find("\n\n", from);
    return blank == npos ? text.size() : blank;
}

// Up to three leading spaces are allowed, since a fourth makes the line indented code in Markdown.
bool is_fence_line(std::string_view line) {
    std::size_t i = 0;
    while (i < line.size() && i < 3 && line[i] == ' ') ++i;
    const std::string_view rest = line.substr(i);
    return rest.starts_with("```") || rest.starts_with("~~~");
}

// The index of the bracket closing the one at `open`, counting nesting and skipping escaped characters,
// before `limit`; npos when there is none.
std::size_t closing(std::string_view text, std::size_t open, std::size_t limit, char opener, char closer) {
    // `open` has to be the index of an opener, which brings the depth to 1. For "[a [b] c]" from 0
    // the depth goes 1, 2, 1, 0 and the result is 8.
    int depth = 0;
    for (std::size_t i = open; i < limit; ++i) {
        if (text[i] == '\\') {
            ++i;
            continue;
        }
        if (text[i] == opener) {
            ++depth;
        } else if (text[i] == closer && --depth == 0) {
            return i;
        }
    }
    return npos;
}

// The destination of an inline link or image: `<...>` or the first run without blanks.
std::string destination_of(std::string_view inside) {
    std::size_t i = 0;
    while (i < inside.size() && is_space(inside[i])) ++i;
    if (i < inside.size() && inside[i] == '<') {
        const std::size_t end = inside.find('>', i + 1);
        return std::string(inside.substr(i + 1, end == npos ? npos : end - i - 1));
    }
    // The first blank ends the destination, so a title is left out: `a.png "A cat"` gives `a.png`.
    std::size_t end = i;
    while (end < inside.size() && !is_space(inside[end])) ++end;
    return std::string(inside.substr(i, end - i));
}

bool is_local_image(const std::string& destination, const std::optional<fs::path>& root) {
    // With no root set, no image counts as local.
    if (!root || destination.empty()) return false;
    std::string path = destination;
    if (path.starts_with("file://")) {
        path = path.substr(7);
    } else if (path.find(':') != std::string::npos || path.starts_with("//")) {
        return false;  // a scheme (http, https, data, ...) or a network path
    }
    const fs::path p(path);
    if (!p.is_absolute()) return false;  // would be resolved against the view's own address
    std::error_code ec;
    // Symbolic links and ".." are resolved on both sides before comparing, so a path is judged by
    // where it leads, not by how it is spelled. The file itself need not exist.
    const fs::path file = fs::weakly_canonical(p, ec);
    if (ec) return false;
    const fs::path base = fs::weakly_canonical(*root, ec);
    if (ec) return false;
    // Compares whole path components: with base "/a/b", "/a/b/c.png" gives "c.png" and is
    // accepted, while "/a/bc/d.png" gives "../bc/d.png" and is refused. The base itself gives "."
    // and is refused too.
    const fs::path relative = file.lexically_relative(base);
    return !relative.empty() && relative != "." && *relative.begin() != "..";
}

// Escapes what could end the label early or start another construct in it, and turns line ends
// into spaces so that the label stays on one line.
std::string escaped_label(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '[' || c == ']' || c == '\\' || c == '`' || c == '!' || c == '<') out += '\\';
        out += c == '\n' ? ' ' : c;
    }
    return out;
}

std::string encoded_destination(std::string_view url) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : url) {
        // Unsigned, because a UTF-8 byte in a signed char would be negative, pass the `<= ' '`
        // test and index kHex out of range.
        const auto b = static_cast<unsigned char>(c);
        if (b <= ' ' || c == '<' || c == '>' || c == '(' || c == ')' || c == '"' || c == '\'' || c == '\\') {
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
        } else {
            // "%" is copied as it is, so a destination that is already encoded is not encoded
            // twice.
            out += c;
        }
    }
    return out;
}

// An image shown as its alt text, linked to where it points.
std::string as_link(std::string_view alt, std::string_view url) {
    std::string label(utils::trim(alt));
    // Without alt text the address is the label, and "image" when there is no address either.
    if (label.empty()) label = url.empty() ? std::string("image") : std::string(url);
    if (url.empty()) return escaped_label(label);
    // `![cat](<x y.png>)` ends up as `[cat](x%20y.png)`.
    return "[" + escaped_label(label) + "](" + encoded_destination(url) + ")";
}

// The value of attribute `name` in an HTML tag (case-insensitive name), quoted or bare.
std::optional<std::string> attribute(std::string_view tag, std::string_view name) {
    // The lowered copy serves only to find the name, which must be given in lower case; the value
    // is cut from `tag` at the same offsets and so keeps its case.
    const std::string lower = utils::ascii_lower(tag);
    for (std::size_t at = lower.find(name); at != npos; at = lower.find(name, at + 1)) {
        // A blank must come before the name, so "src" is not found inside "data-src".
        if (at == 0 || !is_space(lower[at - 1])) continue;
        std::size_t i = at + name.size();
        while (i < tag.size() && is_space(tag[i])) ++i;
        // Passes over longer names such as "srcset", where no "=" follows "src".
        if (i >= tag.size() || tag[i] != '=') continue;
        ++i;
        while (i < tag.size() && is_space(tag[i])) ++i;
        if (i >= tag.size()) return std::string();
        if (tag[i] == '"' || tag[i] == '\'') {
            const std::size_t end = tag.find(tag[i], i + 1);
            return std::string(tag.substr(i + 1, end == npos ? npos : end - i - 1));
        }
        std::size_t end = i;
        while (end < tag.size() && !is_space(tag[end]) && tag[end] != '>') ++end;
        return std::string(tag.substr(i, end - i));
    }
    return std::nullopt;
}

// Expects a lowered tag. The words match anywhere in it, even inside an attribute's value; such a
// tag is then shown as text.
bool names_a_resource(const std::string& lower_tag) {
    return lower_tag.find("src") != npos || lower_tag.find("background") != npos || lower_tag.find("url(") != npos;
}

}  // namespace

std::string markdown_without_remote_images(std::string_view text, const std::optional<fs::path>& local_root) {
    std::string out;
    out.reserve(text.size());
    bool in_fence = false;
    std::size_t i = 0;
    while (i < text.size()) {
        if (i == 0 || text[i - 1] == '\n') {
            const std::size_t eol = text.find('\n', i);
            const std::string_view line = text.substr(i, eol == npos ? npos : eol - i + 1);
            if (is_fence_line(line)) in_fence = !in_fence;
            // The line that closes a fence has just cleared `in_fence`, so the second test is what
            // gets it copied whole.
            if (in_fence || is_fence_line(line)) {
                out += line;
                i += line.size();
                continue;
            }
        }
        const char c = text[i];
        if (c == '\\' && i + 1 < text.size()) {
            out += text.substr(i, 2);
            i += 2;
            continue;
        }
        if (c == '`') {
            std::size_t run = i;
            while (run < text.size() && text[run] == '`') ++run;
            const std::string_view ticks = text.substr(i, run - i);
            const std::size_t limit = paragraph_end(text, run);
            std::size_t end = text.find(ticks, run);
            while (end != npos && end < limit && end + ticks.size() < text.size() && text[end + ticks.size()] == '`')
                end = text.find(ticks, end + ticks.size() + 1);
            if (end != npos && end < limit) {
                out += text.substr(i, end + ticks.size() - i);  // a code span, as written
                i = end + ticks.size();
            } else {
                out += ticks;
                // Only the backticks are passed over, so an image after an unclosed run is still
                // handled.
                i = run;
            }
            continue;
        }
        if (c == '!' && i + 1 < text.size() && text[i + 1] == '[') {
            const std::size_t limit = paragraph_end(text, i);
            const std::size_t close = closing(text, i + 1, limit, '[', ']');
            if (close == npos) {
                out += c;
                ++i;
                continue;
            }
            const std::string_view alt = text.substr(i + 2, close - i - 2);
            if (close + 1 < limit && text[close + 1] == '(') {
                const std::size_t end = closing(text, close + 1, limit, '(', ')');
                if (end != npos) {
                    const std::string destination = destination_of(text.substr(close + 2, end - close - 2));
                    if (is_local_image(destination, local_root)) {
                        out += text.substr(i, end + 1 - i);
                    } else {
                        out += as_link(alt, destination);
                    }
                    i = end + 1;
                    continue;
                }
            }
            ++i;  // a reference or shortcut image: without its "!" it is a link, or plain text
            continue;
        }
        if (c == '<') {
            const std::size_t end = text.find('>', i);
            if (end != npos && end < paragraph_end(text, i)) {
                const std::string_view tag = text.substr(i, end + 1 - i);
                const std::string lower = utils::ascii_lower(tag);
                // The character after "<img" must end the tag's name, so "<imgx>" is not taken for
                // an image.
                if (lower.starts_with("<img") && lower.size() > 4 &&
                    (is_space(lower[4]) || lower[4] == '/' || lower[4] == '>')) {
                    // The local root is not consulted here: an HTML image becomes a link even when
                    // its file lies below it.
                    out += as_link(attribute(tag, "alt").value_or(""), attribute(tag, "src").value_or(""));
                    i = end + 1;
                    continue;
                }
                if (names_a_resource(lower)) {
                    out += "&lt;";  // shown as text, never read as a tag
                    // Only the "<" is replaced; the rest of the tag is scanned like other text.
                    ++i;
                    continue;
                }
            }
        }
        out += c;
        ++i;
    }
    return out;
}

void set_local_image_root(std::optional<fs::path> root) { root_setting() = std::move(root); }

// Refers to the stored setting itself, so a later set_local_image_root() shows through a reference
// kept from here.
const std::optional<fs::path>& local_image_root() { return root_setting(); }

}  // namespace tovalin::gui

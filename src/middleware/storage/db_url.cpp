#include "middleware/storage/db_url.h"

#include <stdexcept>
#include <string_view>
#include <system_error>

namespace tovalin::storage {

namespace fs = std::filesystem;

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Expects a character that is_hex accepted; another one would give a meaningless number.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

fs::path file_uri_path(std::string_view db_url) {
    if (!db_url.starts_with("file:")) return fs::path(std::string(db_url));
    std::string_view rest = db_url.substr(5);
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        const auto slash = rest.find('/');
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);  // drop the authority
    }
    // The cut comes before decoding, so an encoded "%3F" stays in the file name while a bare "?"
    // ends it: "/a%3Fb.db?mode=ro" gives "/a?b.db".
    const auto end = rest.find_first_of("?#");
    if (end != std::string_view::npos) rest = rest.substr(0, end);
    std::string out;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        // A "%" that is not followed by two hex digits is copied as it stands.
        if (rest[i] == '%' && i + 2 < rest.size() && is_hex(rest[i + 1]) && is_hex(rest[i + 2])) {
            out += static_cast<char>(hex_value(rest[i + 1]) * 16 + hex_value(rest[i + 2]));
            i += 2;
        } else {
            out += rest[i];
        }
    }
    // "/C:/x" is a Windows drive path.
    if (out.size() >= 3 && out[0] == '/' && out[2] == ':') out.erase(0, 1);
    return fs::path(out);
}

}  // namespace

std::string db_url_from_path(const fs::path& db_file) {
    std::error_code ec;
    fs::path abs = fs::absolute(db_file, ec);
    if (ec) abs = db_file;
    std::string path = abs.generic_string();
    if (!path.starts_with('/')) path.insert(path.begin(), '/');  // "C:/x" -> "/C:/x"
    static const char* const kHex = "0123456789ABCDEF";
    std::string out = "file://";
    // Unsigned bytes keep both table indexes between 0 and 15, where a negative char would index
    // before the table. A space (0x20) becomes "%20".
    for (unsigned char c : path) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '_' || c == '~' || c == '/' || c == ':';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

fs::path db_path_from_url(const std::string& db_url) {
    if (db_url.rfind("file:", 0) == 0) return file_uri_path(db_url);
    // "sqlite+aiosqlite:///relative.db", "sqlite:////abs/path.db": everything after the third slash.
    const auto scheme_end = db_url.find("://");
    if (scheme_end == std::string::npos) return fs::path(db_url);
    const std::string scheme = db_url.substr(0, scheme_end);
    if (scheme != "sqlite" && scheme.rfind("sqlite+", 0) != 0) {
        throw std::invalid_argument("Not an SQLite database address: " + db_url);
    }
    std::string rest = db_url.substr(scheme_end + 3);
    if (rest.empty() || rest.front() != '/') {
        throw std::invalid_argument("SQLite database address without a file path: " + db_url);
    }
    // Removing exactly one slash keeps relative and absolute paths apart: "/relative.db" becomes
    // "relative.db", "//abs/path.db" becomes "/abs/path.db".
    rest.erase(0, 1);
    if (const auto query = rest.find('?'); query != std::string::npos) rest.erase(query);
    if (rest.empty()) throw std::invalid_argument("SQLite database address without a file path: " + db_url);
    return fs::path(rest);
}

}  // namespace tovalin::storage

/*
 * Builds the content of a user message, either as a plain JSON string or, when there are images to
 * show, as an array of image parts followed by the text. Files are chosen by the type their
 * extension maps to, then read on a separate thread while the calling coroutine is suspended. The
 * type table and the reader thread are shared by the whole process and are set up on first use.
 */
#include "core/tovalin_r/core/context/media_content.h"

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "utils/file_io.h"
#include "utils/text.h"

namespace tovalin::agent {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// Extensions the table answers even where the system has no mime.types.
const std::map<std::string, std::string, std::less<>>& builtin_types() {
    static const std::map<std::string, std::string, std::less<>> types = {
        {".avif", "image/avif"},          {".bmp", "image/bmp"},
        {".gif", "image/gif"},            {".heic", "image/heic"},
        {".heif", "image/heif"},          {".ico", "image/vnd.microsoft.icon"},
        {".ief", "image/ief"},            {".jpe", "image/jpeg"},
        {".jpeg", "image/jpeg"},          {".jpg", "image/jpeg"},
        {".pbm", "image/x-portable-bitmap"}, {".pgm", "image/x-portable-graymap"},
        {".png", "image/png"},            {".pnm", "image/x-portable-anymap"},
        {".ppm", "image/x-portable-pixmap"}, {".ras", "image/x-cmu-raster"},
        {".rgb", "image/x-rgb"},          {".svg", "image/svg+xml"},
        {".tif", "image/tiff"},           {".tiff", "image/tiff"},
        {".webp", "image/webp"},          {".xbm", "image/x-xbitmap"},
        {".xpm", "image/x-xpixmap"},      {".xwd", "image/x-xwindowdump"},
        {".txt", "text/plain"},           {".md", "text/markdown"},
        {".pdf", "application/pdf"},      {".json", "application/json"},
        {".html", "text/html"},           {".csv", "text/csv"},
    };
    return types;
}

// The built-in table with the system's mime.types read over it (read once per process).
const std::map<std::string, std::string, std::less<>>& type_table() {
    // Initialisation of a local static is thread-safe, so concurrent first callers wait for one
    // build and then share a table that no longer changes.
    static const auto table = [] {
        auto types = builtin_types();
        // A missing file simply yields no lines. Where several files name the same extension, the
        // last one read wins.
        for (const char* file : {"/etc/mime.types", "/etc/httpd/mime.types", "/usr/local/etc/mime.types"}) {
            std::ifstream in(file);
            std::string line;
            while (std::getline(in, line)) {
                // Cutting at '#' turns a comment line into an empty one, which the type check
                // below then skips.
                if (const auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
                std::istringstream words(line);
                std::string type;
                if (!(words >> type)) continue;
                // The words after the type are extensions without a dot: "image/jpeg jpeg jpg"
                // sets ".jpeg" and ".jpg", replacing built-in entries.
                std::string ext;
                while (words >> ext) types["." + ext] = type;
            }
        }
        return types;
    }();
    return table;
}

// With a single thread, reads from all callers queue up one after another, and a slow disk holds
// up this thread instead of the caller's executor.
asio::thread_pool& file_readers() {
    static asio::thread_pool pool(1);
    return pool;
}

// Runs on the reader thread; the path is the coroutine's own copy.
asio::awaitable<std::string> read_image(fs::path path) {
    std::string error;
    auto data = utils::read_regular_file(path, &error);
    // The exception travels through co_spawn to the coroutine awaiting the read, so it surfaces in
    // format_user_content.
    if (!data) throw std::runtime_error("cannot read image " + error);
    co_return std::move(*data);
}

}  // namespace

// Judges by the name alone and never opens the file. The extension is tried as written and then in
// lower case, so "photo.PNG" is found under ".png" while a table entry with capitals still takes
// precedence.
std::optional<std::string> guess_mime_type(const fs::path& path) {
    const std::string ext = path.extension().string();
    if (ext.empty()) return std::nullopt;
    const auto& table = type_table();
    if (const auto it = table.find(ext); it != table.end()) return it->second;
    if (const auto it = table.find(utils::ascii_lower(ext)); it != table.end()) return it->second;
    return std::nullopt;
}


// One unreadable image makes the whole call throw, whereas paths that do not qualify are passed
// over silently.
asio::awaitable<Json> format_user_content(std::string text, std::optional<std::vector<fs::path>> media) {
    if (!media || media->empty()) co_return Json(text);
    Json parts = Json::array();
    for (const auto& path : *media) {
        const auto mime = guess_mime_type(path);
        std::error_code ec;
        // Skips unknown extensions, types other than images (a PDF, say), and anything that is not
        // an existing regular file.
        if (!mime || mime->rfind("image/", 0) != 0 || !fs::is_regular_file(path, ec)) continue;
        // The read runs on the pool with no cancellation slot of its own: a pool coroutine cancelled before
        // it starts would be resumed outside its try block. A stop takes effect right after the read.
        auto reading = asio::co_spawn(file_readers(), read_image(path),
                                      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
        // Each read is awaited before the next starts, so the parts keep the order of `media`.
        std::string bytes = co_await std::move(reading);
        parts.push_back(Json{{"type", "image_url"},
                             {"image_url", Json{{"url", "data:" + *mime + ";base64," + base64_encode(bytes)}}}});
    }
    // If every path was skipped, the result has the same plain form as a message without media.
    if (parts.empty()) co_return Json(text);
    parts.push_back(Json{{"type", "text"}, {"text", text}});
    co_return parts;
}

}  // namespace tovalin::agent

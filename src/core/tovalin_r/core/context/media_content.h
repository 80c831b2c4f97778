#pragma once
// The content of a turn's user message: the text alone, or, with image files, one image part per
// image (a base64 data URL) followed by one text part, in the chat-completions format.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "utils/digest.h"

namespace tovalin::agent {

using Json = nlohmann::ordered_json;

// The MIME type a file name's extension stands for ("photo.PNG" -> "image/png"), from the system's
// mime.types table over a built-in one; nullopt for an unknown extension.
std::optional<std::string> guess_mime_type(const std::filesystem::path& path);

// Standard base64 with padding.
using utils::base64_encode;

// No media, or no usable image among it: the text (a JSON string). Otherwise the image parts in the
// order of the paths, then {"type": "text", "text": text}. Paths that are missing, not regular files or
// not images are skipped. Image bytes are read on a worker thread; a read error reaches the caller.
boost::asio::awaitable<Json> format_user_content(std::string text,
                                                 std::optional<std::vector<std::filesystem::path>> media = std::nullopt);

}  // namespace tovalin::agent

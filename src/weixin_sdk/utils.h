#pragma once
// Text helpers for bot replies: Markdown to plain text (chats show no Markdown), cutting long replies
// into sendable pieces, truncation, short ids, telling addresses from local paths, and completing bare
// user ids. Lengths count Unicode code points unless told otherwise.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "utils/text.h"

namespace tovalin::weixin {

// The suffix that completes a bare personal-chat user id.
inline constexpr std::string_view WEIXIN_USER_ID_SUFFIX = "@im.wechat";

std::string markdown_to_plain_text(std::string_view text);

// Pieces of at most `limit` units (code points, or UTF-8 bytes for a platform that counts them). In
// paragraph mode the text is split at blank lines, short paragraphs are joined, and a long paragraph is
// cut after a sentence end (". ", "? ", "! ") in the upper half of the limit, else as near the limit as
// the text allows. Every cut falls between grapheme clusters (utils::grapheme_head), so a piece may
// fall short of the limit; a text that fits is answered unchanged, the pieces of a longer one are valid
// UTF-8. Throws std::invalid_argument for a limit below 1.
std::vector<std::string> chunk_text(std::string_view text, std::size_t limit = 4000, bool respect_paragraphs = true,
                                    utils::TextUnit unit = utils::TextUnit::code_points);

// `s` unchanged when it fits, else cut between grapheme clusters so that with `suffix` it has at most
// `max_length` code points. When `max_length` is shorter than the suffix, the head of `s` alone.
std::string truncate_string(std::string_view s, std::size_t max_length, std::string_view suffix = "...");

// "<prefix>_" and 8 hexadecimal digits of a fresh random UUID.
std::string generate_short_id(std::string_view prefix = "wx");

// Exactly "http://" or "https://" at the start (case-sensitive).
bool is_remote_url(std::string_view path);
bool is_local_file_path(std::string_view path);

// A bare id (no "@") gets WEIXIN_USER_ID_SUFFIX; an id containing "@" is answered unchanged.
std::string normalize_weixin_user_id(std::string_view raw_id);

}  // namespace tovalin::weixin

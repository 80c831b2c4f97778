#pragma once
// Sending, answering and reading messages on an IM platform without holding a client: each call makes a
// new client through get_platform (so it reads the configuration and fetches a token afresh) and gives
// its results as plain JSON maps. Nothing here catches the client's errors; only send_to_chat_by_name
// answers its two search outcomes (no chat, several chats) with an error map.
//
// `platform` names the client for get_platform (none: $IM_PLATFORM, else "feishu").

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "middleware/im/im_platform/types.h"

namespace tovalin::im {

using MessagingJson = nlohmann::ordered_json;

// The map of a message: id, chat_id, sender_id, content, msg_type, create_time, root_id, parent_id.
MessagingJson message_map(const platform::IMMessage& message);

boost::asio::awaitable<MessagingJson> send_text_message(std::string receive_id, std::string text,
                                                        std::string receive_id_type = "open_id",
                                                        std::optional<std::string> platform = std::nullopt);

// `card`: an interactive card as an object (written as JSON text, non-ASCII kept) or as JSON text (sent
// unchanged).
boost::asio::awaitable<MessagingJson> send_card_message(std::string receive_id, MessagingJson card,
                                                        std::string receive_id_type = "open_id",
                                                        std::optional<std::string> platform = std::nullopt);

// Sends `text` to the chat whose name is `chat_name` (an exact name wins among partial matches; a single
// partial match is taken). The message map plus `chat_name`, or {"error": ...} when no chat matches, or
// {"error": ..., "candidates": [{name, id}, ...]} when several match and none exactly; nothing is sent then.
boost::asio::awaitable<MessagingJson> send_to_chat_by_name(std::string chat_name, std::string text,
                                                           std::optional<std::string> platform = std::nullopt);

boost::asio::awaitable<MessagingJson> reply_to_message(std::string message_id, std::string text,
                                                       std::string msg_type = "text",
                                                       std::optional<std::string> platform = std::nullopt);

boost::asio::awaitable<MessagingJson> get_message(std::string message_id,
                                                  std::optional<std::string> platform = std::nullopt);

// At most 50 messages (a larger count asks for 50), in the platform's order. Times: Unix seconds as
// text, empty for none.
boost::asio::awaitable<MessagingJson> get_recent_messages(std::string chat_id, int count = 20,
                                                          std::string start_time = {}, std::string end_time = {},
                                                          std::optional<std::string> platform = std::nullopt);

boost::asio::awaitable<MessagingJson> get_thread_messages(std::string thread_id, int count = 20,
                                                          std::optional<std::string> platform = std::nullopt);

// The chats whose names contain `query`, as [{name, id}, ...] in the platform's order, from the client's
// own chat search. A platform without one raises IMError; the client's errors pass on.
boost::asio::awaitable<MessagingJson> search_chats(std::string query, std::optional<std::string> platform = std::nullopt);

}  // namespace tovalin::im

// The messaging helpers: one new client per call, results as JSON maps.

#include "im/messaging.h"

#include <algorithm>
#include <fmt/format.h>

#include "middleware/im/im_platform/dingtalk/dingtalk_platform.h"
#include "middleware/im/im_platform/feishu/feishu_platform.h"
#include "middleware/im/im_platform/platform_factory.h"
#include "utils/text.h"

namespace tovalin::im {

namespace asio = boost::asio;
using platform::get_platform;

namespace {

// Upper limit for one listing request; both listing helpers clamp to it before they call the
// client.
constexpr int kMaxListed = 50;

MessagingJson message_list(const std::vector<platform::IMMessage>& messages) {
    // Begun as an array so that no messages gives [] and not null.
    MessagingJson out = MessagingJson::array();
    for (const auto& m : messages) out.push_back(message_map(m));
    return out;
}

}  // namespace

// Every helper that returns messages goes through this map, so a key changed here changes for all
// of them. The JSON type is ordered, so the keys are written in the order listed.
MessagingJson message_map(const platform::IMMessage& message) {
    return MessagingJson{{"id", message.id},
                         {"chat_id", message.chat_id},
                         {"sender_id", message.sender_id},
                         {"content", message.content},
                         {"msg_type", message.msg_type},
                         {"create_time", message.create_time},
                         {"root_id", message.root_id},
                         {"parent_id", message.parent_id}};
}

// The arguments are taken by value because the coroutine can suspend while sending, when the
// caller's own strings may be gone. The client stays in the coroutine's frame until the send has
// finished.
asio::awaitable<MessagingJson> send_text_message(std::string receive_id, std::string text, std::string receive_id_type,
                                                 std::optional<std::string> platform) {
    auto client = get_platform(std::move(platform));
    co_return message_map(co_await client->send_message(std::move(receive_id), std::move(text), "text",
                                                        std::move(receive_id_type)));
}

asio::awaitable<MessagingJson> send_card_message(std::string receive_id, MessagingJson card, std::string receive_id_type,
                                                 std::optional<std::string> platform) {
    // A string card is taken out as its raw text; dumping it would wrap it in quotes and escape
    // it, so the platform would get a JSON string in place of a card object.
    std::string text = card.is_string() ? card.get<std::string>() : utils::json_dumps(card);
    auto client = get_platform(std::move(platform));
    co_return message_map(co_await client->send_message(std::move(receive_id), std::move(text), "interactive",
                                                        std::move(receive_id_type)));
}

// Chat search is reached through the concrete client types, so a further platform needs a branch
// of its own here. Any other client ends in an IMError that names the platform.
asio::awaitable<MessagingJson> search_chats(std::string query, std::optional<std::string> platform) {
    auto client = get_platform(std::move(platform));
    std::vector<platform::IMChat> chats;
    if (auto* feishu = dynamic_cast<platform::FeishuPlatform*>(client.get())) {
        chats = co_await feishu->search_chats(std::move(query));
    } else if (auto* dingtalk = dynamic_cast<platform::DingTalkPlatform*>(client.get())) {
        chats = co_await dingtalk->search_chats(std::move(query));
    } else {
        throw platform::IMError(fmt::format("Chat search is not supported on {}", client->platform_name()), 0,
                                client->platform_name());
    }
    // An array even when nothing is found; send_to_chat_by_name relies on empty() and size()
    // counting chats.
    MessagingJson out = MessagingJson::array();
    for (const auto& chat : chats) out.push_back({{"name", chat.name}, {"id", chat.id}});
    co_return out;
}

asio::awaitable<MessagingJson> send_to_chat_by_name(std::string chat_name, std::string text,
                                                    std::optional<std::string> platform) {
    // The name and platform are passed as copies since both are needed again below. Search and
    // send each make their own client.
    const MessagingJson chats = co_await search_chats(chat_name, platform);
    if (chats.empty()) {
        co_return MessagingJson{
            {"error", fmt::format("未找到名称包含「{}」的群组，请确认机器人已加入该群", chat_name)}};
    }
    // The comparison is case-sensitive, and when two chats bear the same exact name the first in
    // the platform's order is taken.
    const auto exact = std::find_if(chats.begin(), chats.end(), [&](const MessagingJson& chat) {
        return chat.value("name", std::string{}) == chat_name;
    });
    // For "Ops": matches "Ops" and "Ops-EU" pick "Ops"; "Ops-EU" alone is taken as it is; "Ops-EU"
    // and "Ops-US" send nothing and return both as candidates with the count 2.
    MessagingJson target;
    if (exact != chats.end()) {
        target = *exact;
    } else if (chats.size() > 1) {
        co_return MessagingJson{{"error", fmt::format("找到 {} 个匹配群组，请提供更精确的群名", chats.size())},
                                {"candidates", chats}};
    } else {
        target = chats.front();
    }
    // The id found is a chat's, so the type must be given; the default "open_id" would have it
    // read as a user's.
    auto result = co_await send_text_message(target.value("id", std::string{}), std::move(text), "chat_id",
                                             std::move(platform));
    // This is the name of the chat really used, which after a partial match differs from the name
    // asked for, so the caller can see where the text went.
    result["chat_name"] = target.value("name", std::string{});
    co_return result;
}

// The text goes to the client unchanged whatever msg_type says; unlike send_card_message, nothing
// is turned into JSON here.
asio::awaitable<MessagingJson> reply_to_message(std::string message_id, std::string text, std::string msg_type,
                                                std::optional<std::string> platform) {
    auto client = get_platform(std::move(platform));
    co_return message_map(co_await client->reply_message(std::move(message_id), std::move(text), std::move(msg_type)));
}

asio::awaitable<MessagingJson> get_message(std::string message_id, std::optional<std::string> platform) {
    auto client = get_platform(std::move(platform));
    co_return message_map(co_await client->get_message(std::move(message_id)));
}

asio::awaitable<MessagingJson> get_recent_messages(std::string chat_id, int count, std::string start_time,
                                                   std::string end_time, std::optional<std::string> platform) {
    auto client = get_platform(std::move(platform));
    // Only the upper end is clamped: 200 becomes 50, while 20 stays 20.
    co_return message_list(co_await client->list_messages(std::move(chat_id), "chat_id", std::min(count, kMaxListed),
                                                          std::move(start_time), std::move(end_time)));
}

// Uses the same client call as get_recent_messages, but with a thread as the container and with
// both time limits empty.
asio::awaitable<MessagingJson> get_thread_messages(std::string thread_id, int count, std::optional<std::string> platform) {
    auto client = get_platform(std::move(platform));
    co_return message_list(
        co_await client->list_messages(std::move(thread_id), "thread_id", std::min(count, kMaxListed), {}, {}));
}

}  // namespace tovalin::im

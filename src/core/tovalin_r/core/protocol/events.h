#pragma once
// Run events: flat records with the four common keys (`type`, `runId`, `threadId`, `timestamp`)
// followed by the keys of their type, in a fixed order. Consumers receive the map itself; whoever
// writes one out keeps that order, which an ordered_json does.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/tovalin_r/core/protocol/types.h"

namespace tovalin::agent {

using Json = nlohmann::ordered_json;
using Event = nlohmann::ordered_json;

// How a run's events reach its caller: the producer awaits the sink with each event, in order, before
// it goes on. An error the sink raises ends the run where it stands.
using RunEventSink = std::function<boost::asio::awaitable<void>(Event event)>;

// A fresh random UUID (version 4), lower-case, 36 characters: run ids and message ids.
std::string new_run_id();

// Now in UTC as "2026-03-17T06:05:09.123400+00:00" (the fraction only when not exactly zero).
std::string utc_now_iso();

// The record: the common keys, then the keys of `payload` (an object) in its order.
Event build_event(AGUIEventType type, std::string_view run_id, std::string_view thread_id,
                  const Json& payload = Json::object());

// The event's type, or nullopt when it has none that this protocol knows.
std::optional<AGUIEventType> event_type(const Event& event);

// One plan step as PLAN_GENERATED carries it: the six snake_case keys, in this order.
Json plan_step_map(std::int64_t step_id, std::string_view action, std::string_view expected_output,
                   const std::optional<std::string>& skill_name, std::string_view skill_request,
                   const std::vector<std::int64_t>& input_from);

// The `toolName` of a tool call: for `execute_skill` its `skill_name` argument whenever the key is
// there (even empty; a value that is not text in its JSON form), else "execute_skill"; for any other
// call the name the model used.
std::string tool_display_name(std::string_view tool_name, const Json& arguments);

}  // namespace tovalin::agent

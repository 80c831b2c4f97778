#pragma once
// How a provider's failures become ProviderError (middleware/llm/llm_errors.h) with the kind the LLM
// client's error mapping reads: an error status, a failed transfer, an error object inside a reply or a
// stream. The message starts "<provider> error[ <status>][ (context window exceeded)]: " and carries
// the provider's own words.

#include <string>

#include <nlohmann/json.hpp>

#include "middleware/llm/providers/provider_table.h"
#include "utils/net/http_client.h"

namespace tovalin::llm::providers {

[[noreturn]] void throw_status_error(const ProviderRoute& route, int status, const net::HttpHeaders& headers,
                                     std::string body);
[[noreturn]] void throw_transport_error(const ProviderRoute& route, const net::HttpError& e);
// An error object inside a 200 reply or a stream (OpenRouter and others report late failures so).
[[noreturn]] void throw_body_error(const ProviderRoute& route, const nlohmann::ordered_json& error, std::string body);

// A JSON value as one compact line, as request bodies are sent and reply values quoted; invalid UTF-8 in
// a string is replaced, not thrown.
std::string json_text(const nlohmann::ordered_json& value);

}  // namespace tovalin::llm::providers

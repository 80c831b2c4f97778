#pragma once
// Template code every file would otherwise compile again: the formatting core behind every log line
// (built once in the fmt library) and the JSON value types with their parser and serialiser (built once
// in extern_templates.cpp). The build includes this header in every C++ file (see
// cmake/TovalinTargets.cmake), so a file that logs or touches JSON only calls the shared copies.
// The JSON parser is shared for the common inputs (std::string, std::string_view, string literals);
// other inputs (streams, byte vectors) still compile their own.

#include <string>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

namespace fmt {
inline namespace v9 {
namespace detail {
extern template void vformat_to<char>(buffer<char>&, basic_string_view<char>,
                                      basic_format_args<FMT_BUFFER_CONTEXT(type_identity_t<char>)>, locale_ref);
}  // namespace detail
}  // namespace v9
}  // namespace fmt

// EXTERN is `extern` for the declarations here and empty for the one definition in extern_templates.cpp.
#define TOVALIN_JSON_TEMPLATES(EXTERN, JSON)                                                                    \
    EXTERN template class JSON;                                                                                 \
    EXTERN template class nlohmann::detail::serializer<JSON>;                                                   \
    EXTERN template class nlohmann::detail::json_sax_dom_parser<JSON>;                                          \
    EXTERN template class nlohmann::detail::json_sax_dom_callback_parser<JSON>;                                 \
    EXTERN template class nlohmann::detail::lexer<JSON, nlohmann::detail::iterator_input_adapter<const char*>>; \
    EXTERN template class nlohmann::detail::parser<JSON, nlohmann::detail::iterator_input_adapter<const char*>>; \
    EXTERN template class nlohmann::detail::lexer<                                                              \
        JSON, nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>;                           \
    EXTERN template class nlohmann::detail::parser<JSON,                                                        \
                                                   nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>;

TOVALIN_JSON_TEMPLATES(extern, nlohmann::basic_json<>)
TOVALIN_JSON_TEMPLATES(extern, nlohmann::basic_json<nlohmann::ordered_map>)

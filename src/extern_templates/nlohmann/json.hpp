#pragma once
// Every `#include <nlohmann/json.hpp>` of the project comes here first (cmake/TovalinTargets.cmake puts
// this folder ahead of the system headers): it includes the library's header, then declares the JSON
// value types with their parser and serialiser as compiled elsewhere (src/utils/extern_templates*.cpp),
// so a file that touches JSON calls that one copy instead of compiling its own. The parser is shared for
// the common inputs (std::string, std::string_view, string literals); other inputs compile their own.
#include_next <nlohmann/json.hpp>

#include <string>

// EXTERN is `extern` for the declarations here and empty for the one definition.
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

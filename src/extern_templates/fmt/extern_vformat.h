#pragma once
// The formatting core behind every log line is compiled once, in the fmt library: declared here so
// that a file that logs calls that copy instead of compiling its own (see core.h and format.h here).
namespace fmt {
inline namespace v9 {
namespace detail {
extern template void vformat_to<char>(buffer<char>&, basic_string_view<char>,
                                      basic_format_args<FMT_BUFFER_CONTEXT(type_identity_t<char>)>, locale_ref);
}  // namespace detail
}  // namespace v9
}  // namespace fmt

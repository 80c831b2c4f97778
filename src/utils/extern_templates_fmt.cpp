// fmt's shared library is compiled by GCC, and clang names the formatting core that
// src/extern_templates/fmt declares extern differently (a dependent type in its signature is mangled
// another way): a clang build compiles its one copy here instead.
#if defined(__clang__)
#include <fmt/format.h>

namespace fmt {
inline namespace v9 {
namespace detail {
template void vformat_to<char>(buffer<char>&, basic_string_view<char>,
                               basic_format_args<FMT_BUFFER_CONTEXT(type_identity_t<char>)>, locale_ref);
}  // namespace detail
}  // namespace v9
}  // namespace fmt
#endif

#pragma once
// Comes before the system's <fmt/core.h> (cmake/TovalinTargets.cmake): the library's header, then the
// declaration that its formatting core is compiled in the library.
#include_next <fmt/core.h>
#include "extern_vformat.h"

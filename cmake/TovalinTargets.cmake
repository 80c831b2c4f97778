# Common compile settings for every target of the project.
add_library(tovalin_options INTERFACE)
target_compile_options(tovalin_options INTERFACE -Wall -Wextra -Wno-unused-parameter)
target_compile_definitions(tovalin_options INTERFACE
  SPDLOG_ACTIVE_LEVEL=SPDLOG_LEVEL_TRACE
  BOOST_ASIO_SEPARATE_COMPILATION
  BOOST_BEAST_SEPARATE_COMPILATION
  BOOST_ASIO_NO_DEPRECATED
  QT_NO_KEYWORDS)
# The JSON types and the log formatting core are compiled once (src/utils/extern_templates*.cpp, the fmt
# library) instead of in every file that touches JSON or logs, which was half of the code the compiler
# generated: src/extern_templates holds small headers named like the libraries' that come first on the
# include path, include the real header (#include_next) and declare those templates extern.
target_include_directories(tovalin_options BEFORE INTERFACE "${PROJECT_SOURCE_DIR}/src/extern_templates")
# lld links the many sanitizer-instrumented test executables several times faster than the default linker.
option(TOVALIN_USE_LLD "Link with lld when the compiler accepts -fuse-ld=lld" ON)
if(TOVALIN_USE_LLD)
  include(CheckLinkerFlag)
  check_linker_flag(CXX "-fuse-ld=lld" TOVALIN_HAVE_LLD)
  if(TOVALIN_HAVE_LLD)
    target_link_options(tovalin_options INTERFACE -fuse-ld=lld)
  endif()
endif()
if(TOVALIN_WERROR)
  target_compile_options(tovalin_options INTERFACE -Werror)
endif()
if(TOVALIN_SANITIZE)
  # Clang's "function" check (calls through a mistyped function pointer; GCC has no such check) emits
  # data that clang 14 cannot place beside coroutine bodies, so it is left out: both compilers check the same.
  target_compile_options(tovalin_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
                         -fno-sanitize-recover=undefined $<$<CXX_COMPILER_ID:Clang>:-fno-sanitize=function>)
  target_link_options(tovalin_options INTERFACE -fsanitize=address,undefined)
endif()

# Precompiled headers: the standard library, JSON, logging and Asio headers that most files include are
# parsed once for each target instead of once for each file (about half of a file's compile time).
option(TOVALIN_PCH "Precompile the headers most files include" ON)
set(TOVALIN_PCH_HEADERS
  <algorithm> <atomic> <chrono> <cstdint> <filesystem> <functional> <map> <memory> <mutex> <optional>
  <set> <stdexcept> <string> <string_view> <thread> <utility> <vector>
  <nlohmann/json.hpp> <spdlog/spdlog.h>
  <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp> <boost/asio/io_context.hpp> <boost/asio/steady_timer.hpp>
  <boost/asio/use_awaitable.hpp>)
# tovalin_precompile(TARGET [header...]): the common headers and the given ones, for one target.
# tovalin_precompile(TARGET SHARE group [header...]): the targets of one group are compiled alike (same
# definitions and options), so the first one's precompiled headers serve the others.
function(tovalin_precompile target)
  cmake_parse_arguments(ARG "" "SHARE" "" ${ARGN})
  if(NOT TOVALIN_PCH)
    return()
  endif()
  if(ARG_SHARE)
    get_property(owner GLOBAL PROPERTY TOVALIN_PCH_OWNER_${ARG_SHARE})
    if(owner)
      target_precompile_headers(${target} REUSE_FROM ${owner})
      return()
    endif()
    set_property(GLOBAL PROPERTY TOVALIN_PCH_OWNER_${ARG_SHARE} ${target})
  endif()
  target_precompile_headers(${target} PRIVATE ${TOVALIN_PCH_HEADERS} ${ARG_UNPARSED_ARGUMENTS})
endfunction()

# tovalin_unity(TARGET): with TOVALIN_UNITY (the CI build), the target's files are compiled eight to a
# unit. Files that include the same headers and instantiate the same templates then cost about half the
# CPU time; a developer's build keeps one file per unit, so an edit recompiles one file.
function(tovalin_unity target)
  if(TOVALIN_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  endif()
endfunction()

# tovalin_add_library(NAME DIRS dir... DEPS lib...): one library per subsystem, its sources globbed from
# its folders so that adding a file needs no edit here.
function(tovalin_add_library name)
  cmake_parse_arguments(ARG "" "" "DIRS;FILES;DEPS" ${ARGN})
  set(sources ${ARG_FILES})
  foreach(dir IN LISTS ARG_DIRS)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS
      "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.h")
    list(APPEND sources ${found})
  endforeach()
  set(compiled ${sources})
  list(FILTER compiled INCLUDE REGEX "\\.cpp$")
  if(NOT compiled)
    # A subsystem whose folders hold no source yet is an interface library, so the layering holds.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${CMAKE_CURRENT_SOURCE_DIR}")
    target_link_libraries(${name} INTERFACE tovalin_options ${ARG_DEPS})
    return()
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}")
  target_link_libraries(${name} PUBLIC tovalin_options ${ARG_DEPS})
  list(LENGTH compiled count)
  if(count GREATER 2)
    tovalin_precompile(${name} SHARE libraries)
  endif()
  tovalin_unity(${name})
endfunction()

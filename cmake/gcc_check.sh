#!/usr/bin/env bash
# Compiler launcher of the CI build: g++ checks each file (-fsyntax-only) with the flags the build gives
# its own compiler (clang), then the build's compile runs. The developers' build compiles with g++ and
# -Werror, and g++ warns about things clang does not (an if around a gtest check without braces is a
# "dangling else" to g++): here such a warning fails the CI build too. A check costs about as much CPU as
# clang's compile of the same unit (g++ parses and instantiates as much; only code generation is
# skipped), and ccache keeps the checks that passed. Warnings that g++ raises only while generating
# optimised code (maybe-uninitialized) are out of its reach; the developers' build is not optimised.
#
# Usage, as CMAKE_CXX_COMPILER_LAUNCHER: gcc_check.sh GXX CXX [other launchers...] CXX ARGS...
# where CXX is the build's compiler: everything after its first appearance is the compile command.
set -u
gxx="$1"
cxx="$2"
shift 2

args=("$@")
start=-1
for ((i = 0; i < ${#args[@]}; i++)); do
  if [ "${args[i]}" = "$cxx" ]; then start=$((i + 1)); break; fi
done
if [ "$start" -lt 0 ]; then
  echo "gcc_check.sh: the compiler $cxx is not in the command: $*" >&2
  exit 2
fi

# g++'s copy of a precompiled-header prologue: CMake writes clang's pragma into it, which g++ would warn
# about as unknown.
gcc_prologue() {
  local header="$1" copy="${1%.hxx}.gcc.hxx"
  if [ ! -f "$copy" ] || [ "$header" -nt "$copy" ]; then
    sed 's/^#pragma clang system_header$/#pragma GCC system_header/' "$header" >"$copy.$$" && mv -f "$copy.$$" "$copy"
  fi
  printf '%s' "$copy"
}

out=""
check=()
unity=0
for ((i = start; i < ${#args[@]}; i++)); do
  a="${args[i]}"
  case "$a" in
    -o) out="${args[i + 1]}"; i=$((i + 1)) ;;
    -MF | -MT | -MQ) i=$((i + 1)) ;;           # the build's dependency file is clang's to write
    -MD | -MMD | -c | -fcolor-diagnostics | -fno-sanitize=function | -Winvalid-pch) ;;
    -Xclang)
      # The precompiled header is clang's; g++ reads the headers it was made of instead.
      if [ "${args[i + 1]:-}" = "-include" ] && [ "${args[i + 2]:-}" = "-Xclang" ]; then
        check+=(-include "$(gcc_prologue "${args[i + 3]}")")
        i=$((i + 3))
      else
        i=$((i + 1))
      fi
      ;;
    */Unity/unity_*) unity=1; check+=("$a") ;;
    *) check+=("$a") ;;
  esac
done
# A file included into a unit counts as a header, so g++ flags every fixture in an anonymous namespace
# that a test class derives from (the g++ build of units turns that warning off too).
if [ "$unity" = 1 ]; then check+=(-Wno-subobject-linkage); fi

# The check goes through ccache when the build's compile does (the launchers before the compiler end
# with it): ccache keeps a check that passed like a compile, so a warm cache skips it.
cache=()
for ((i = 0; i < start - 1; i++)); do
  case "${args[i]}" in
    */ccache_launch.sh) cache=("${args[@]:i:3}"); break ;;  # the launcher, its checkout and its ccache
    *ccache) cache=("${args[@]:0:i+1}"); break ;;
  esac
done

case "$out" in
  *.pch) ;;  # making the precompiled header checks nothing of ours
  *)
    if ! "${cache[@]}" "$gxx" "${check[@]}" -fsyntax-only -c -o "$out.gcc-check"; then
      echo "gcc_check.sh: g++ refuses what clang accepted (the developers' build compiles with g++ -Werror)" >&2
      exit 1
    fi
    ;;
esac
exec "$@"

#!/usr/bin/env bash
# Compiler launcher: the compile through ccache, so that a clone in another folder of the same machine
# finds what an earlier clone compiled.
#
# Usage, as (part of) CMAKE_CXX_COMPILER_LAUNCHER: ccache_launch.sh CHECKOUT CCACHE COMPILER ARGS...
#
# ccache takes the paths under CHECKOUT relative to the build folder (CCACHE_BASEDIR) in the options it
# knows, but not in those the compiler is handed through -Xclang, which is how CMake gives clang a
# precompiled header and its prologue: every argument naming a path under CHECKOUT is made relative
# here, before ccache sees it.
#
# A precompiled header itself holds the absolute paths of the headers it was made of, so its bytes differ
# from one clone to the next, and ccache would hash them into every file compiled with it. It is made
# here without ccache (a clone's own, never one from another folder: the compiler would look for that
# one's headers in a folder that may be gone), and beside it goes "<header>.pch.sum" (or .gch.sum), a
# digest of what it was made from that does not depend on the folder: the arguments as handed over and
# the contents of every header it read (its dependency file). ccache hashes that file in place of the
# precompiled header (pch_external_checksum, CCACHE_PCH_EXTSUM).
set -u
base="${1%/}"
ccache="$2"
shift 2

export CCACHE_BASEDIR="$base" CCACHE_NOHASHDIR=1
# The precompiled headers: defines and time macros are theirs to keep (ccache cannot see into them), and
# their digest stands for them.
export CCACHE_SLOPPINESS="pch_defines,time_macros" CCACHE_PCH_EXTSUM=1

# The build folder relative to the checkout, and the way back up from it.
here="$(pwd -P)"
case "$here/" in
  "$base"/*)
    inside="${here#"$base"}"
    inside="${inside#/}"
    up=""
    rest="$inside"
    while [ -n "$rest" ]; do
      up="../$up"
      case "$rest" in */*) rest="${rest#*/}" ;; *) rest="" ;; esac
    done
    ;;
  *) inside="" up="" ;;
esac

relative() {
  local path="$1" tail
  if [ -z "$inside" ] && [ "$here" != "$base" ]; then
    printf '%s' "$path"  # a build folder outside the checkout: the paths stay as they are
    return
  fi
  tail="${path#"$base"/}"
  if [ -n "$inside" ] && [ "${tail#"$inside"/}" != "$tail" ]; then
    printf '%s' "${tail#"$inside"/}"
  else
    printf '%s' "$up$tail"
  fi
}

args=()
out=""
depfile=""
prev=""
for a in "$@"; do
  case "$a" in
    "$base"/*) a="$(relative "$a")" ;;
    -I"$base"/*) a="-I$(relative "${a#-I}")" ;;
    -isystem"$base"/*) a="-isystem$(relative "${a#-isystem}")" ;;
    -iquote"$base"/*) a="-iquote$(relative "${a#-iquote}")" ;;
  esac
  case "$prev" in
    -o) out="$a" ;;
    -MF) depfile="$a" ;;
  esac
  args+=("$a")
  prev="$a"
done

case "$out" in
  *.pch | *.gch)
    rm -f "$out.sum"
    "${args[@]}" || exit $?
    {
      printf '%s\n' "${args[@]}"
      if [ -n "$depfile" ] && [ -f "$depfile" ]; then
        # The dependency file: "target: dep dep \" lines, spaces inside a path escaped as "\ ".
        sed -e ':a' -e 'N' -e '$!ba' -e 's/\\\n/ /g' "$depfile" | sed -e '1s/^[^:]*: *//' -e 's/\\ /\x01/g' |
          tr -s ' \n' '\n\n' | tr '\001' ' ' | sed -e '/^$/d' |
          while IFS= read -r dep; do
            case "$dep" in "$base"/*) dep="$(relative "$dep")" ;; esac
            printf '%s\n' "$dep"
          done | sort -u | tr '\n' '\0' | xargs -0 -r sha256sum --
      else
        echo "no dependency file"
        date +%s%N  # nothing to judge the header by: never the same
      fi
    } | sha256sum | cut -d' ' -f1 >"$out.sum.$$" && mv -f "$out.sum.$$" "$out.sum"
    ;;
  *)
    exec "$ccache" "${args[@]}"
    ;;
esac

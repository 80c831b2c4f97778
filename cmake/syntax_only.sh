#!/bin/sh
# Compiler launcher that checks a file instead of compiling it: the compile command runs with
# -fsyntax-only (its dependency file is still written), and an empty object file stands where the build
# expects one. Used for code that must keep building but is never linked in this build.
out=""
prev=""
for arg in "$@"; do
  if [ "$prev" = "-o" ]; then out="$arg"; fi
  prev="$arg"
done
case "$out" in
  # A precompiled header is an output the checks read: it is made whole.
  *.pch) exec "$@" ;;
esac
"$@" -fsyntax-only || exit $?
if [ -n "$out" ]; then : >"$out"; fi

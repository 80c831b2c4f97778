#!/usr/bin/env bash
# Prints the slowest steps (compiles and links) of a build from its .ninja_log, so a change that makes
# the build heavier shows up. Usage: scripts/build_report.sh [build_dir] [count]
#   build_dir  default build/ci; count  default 10.
#   --last     only the steps of the last ninja run (default: the latest build of every output).
#   --folders  also the time summed by source folder (two levels: src/middleware, tests/im, ...).
# Times are wall-clock seconds per step: on a loaded machine they grow with the load, so compare
# reports taken under similar load (or with ccache off on idle cores).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
last=0
folders=0
args=()
for a in "$@"; do
  case "$a" in
    --last) last=1 ;;
    --folders) folders=1 ;;
    -h|--help) sed -n '2,8p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) args+=("$a") ;;
  esac
done
dir="${args[0]:-$ROOT/build/ci}"
count="${args[1]:-10}"
log="$dir/.ninja_log"
if [ ! -f "$log" ]; then
  echo "build_report: no $log (build first)" >&2
  exit 1
fi
awk -v last="$last" -v count="$count" -v folders="$folders" '
  BEGIN { FS = "\t"; prev_end = -1 }
  /^#/ { next }
  {
    start = $1; end = $2; out = $4
    # Within one ninja run the steps are logged in the order they finish; a smaller end time starts a new run.
    if (last && end < prev_end) { delete dur; delete what; delete step }
    prev_end = end
    base = out; sub(/.*\//, "", base)
    if (out ~ /\.o$/) kind = "compile"
    else if (out ~ /\.a$/) kind = "archive"
    else if (out ~ /\.so(\.[0-9]+)*$/ || (base !~ /\./ && out !~ /CMakeFiles|_autogen/)) kind = "link"
    else kind = "other"
    dur[out] = (end - start) / 1000.0; what[out] = kind; step[out] = start " " end " " $5
  }
  END {
    total = 0; compiles = 0; links = 0; steps = 0
    for (o in dur) {
      # A step with several outputs (moc, resources) is one line of each output: count it once.
      if (step[o] in seen) continue
      seen[step[o]] = 1; steps++
      total += dur[o]
      if (what[o] == "compile") compiles += dur[o]
      if (what[o] == "link") links += dur[o]
      printf "%10.1f  %-7s  %s\n", dur[o], what[o], o | "sort -rn | head -n " count
    }
    close("sort -rn | head -n " count)
    printf "\n%d steps, %.0f s in all (compiles %.0f s, links %.0f s; wall time of each step, summed)\n",
           steps, total, compiles, links
    if (folders) {
      # The output of a compile names its source: <dir>/CMakeFiles/<target>.dir/<source path>.o; a unity
      # unit counts under its target.
      for (o in dur) {
        if (what[o] != "compile" || (step[o] in counted)) continue
        counted[step[o]] = 1
        path = o
        if (path ~ /\/Unity\//) { sub(/\.dir\/Unity\/.*/, "", path); sub(/.*CMakeFiles\//, "", path); folder = "unity:" path }
        else {
          top = path; sub(/\/CMakeFiles\/.*/, "", top)
          sub(/.*\.dir\//, "", path)
          n = split(path, part, "/")
          folder = top "/" (n > 2 ? part[1] "/" part[2] : part[1])
          sub(/\/[^\/]*\.o$/, "", folder)
        }
        by[folder] += dur[o]
      }
      printf "\nCompile time by folder:\n"
      for (f in by) printf "%10.1f  %s\n", by[f], f | "sort -rn"
      close("sort -rn")
    }
  }' "$log"

#!/usr/bin/env bash
# Installs everything the build and the tests need. Safe to run again; quiet when all is present.
#   Debian packages (apt), the valijson headers (unpacked from their .deb without the 55 adapter
#   libraries the package pulls in), and the npm packages the application loads at run time.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
DEPS="$ROOT/.deps"

PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache time ca-certificates git lld
  clang-14 libclang-rt-14-dev llvm-14
  python3 unzip zip
  python3-docx python3-openpyxl python3-pypdf python3-pil
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libboost1.81-dev libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libyaml-cpp-dev
  libspdlog-dev libfmt-dev libsqlite3-dev libarchive-dev libqrencode-dev libgumbo-dev libcli11-dev
  libpcre2-dev libicu-dev libxcb1-dev
  qt6-base-dev qt6-declarative-dev qt6-declarative-dev-tools
  qml6-module-qtqml qml6-module-qtqml-models qml6-module-qtqml-workerscript
  qml6-module-qtquick qml6-module-qtquick-window qml6-module-qtquick-templates
  qml6-module-qtquick-controls qml6-module-qtquick-layouts qml6-module-qtquick-dialogs
  qml6-module-qt-labs-folderlistmodel qml6-module-qttest xvfb xauth fonts-dejavu-core fonts-wqy-microhei
  fonts-material-design-icons-iconfont fonts-noto-color-emoji
  python3-venv python3-pip python3-yaml tree xdotool imagemagick
  lighttpd lighttpd-mod-openssl libarchive-tools python3-packaging python3-websockets
  protobuf-compiler
  zbar-tools
  bzip2
  xz-utils
  libpugixml-dev
  tmux
  bubblewrap
  libseccomp-dev
  shellcheck
  ripgrep
  locales
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

# run_step DESCRIPTION COMMAND...: runs a long step with its output kept aside, says every 20 s that it is
# still running, and on failure prints the command and the last lines of what it said, then stops.
STEP_LOG="$(mktemp)"
trap 'rm -f "$STEP_LOG"' EXIT
run_step() {
  local what="$1" status=0 waited=0 pid
  shift
  "$@" >"$STEP_LOG" 2>&1 &
  pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    sleep 1 &
    wait $! || true
    waited=$((waited + 1))
    if [ $((waited % 20)) -eq 0 ] && kill -0 "$pid" 2>/dev/null; then
      echo "setup: still $what (${waited} s)"
    fi
  done
  wait "$pid" || status=$?
  if [ "$status" -ne 0 ]; then
    {
      echo "setup: $what failed (exit status $status). The command was:"
      printf '  '
      printf '%q ' "$@"
      echo
      echo "setup: its last lines:"
      # Without the stack frames npm appends to its reason.
      grep -Ev '^(npm (error|ERR!))? +at ' "$STEP_LOG" | tail -n 25 | sed 's/^/  /'
    } >&2
    return "$status"
  fi
}

# One dpkg-query for every package (one call each cost most of a run that changes nothing). A package
# dpkg has never heard of is not listed at all, so it counts as missing too.
declare -A installed=()
while read -r name state; do
  [ "$state" = "install ok installed" ] && installed["$name"]=1
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${PACKAGES[@]}" 2>/dev/null || true)
missing=()
for p in "${PACKAGES[@]}"; do
  [ -n "${installed[$p]:-}" ] || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${#missing[@]} Debian packages: ${missing[*]}"
  echo "setup: (a first install takes several minutes)"
  run_step "updating the package lists (apt-get update)" $SUDO apt-get update -qq ||
    { echo "setup: check the network and /etc/apt/sources.list, then run this again." >&2; exit 1; }
  # libboost1.81-dev conflicts with the default libboost-dev; apt resolves that by removing the latter.
  run_step "installing Debian packages" $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" ||
    { echo "setup: apt could not install them; apt's reason is above. Mend it and run this again." >&2; exit 1; }
fi

# A locale that writes numbers with a decimal comma, for the test that the desktop program still reads and
# writes numbers as its files hold them when the user's session is in such a locale.
if ! locale -a 2>/dev/null | grep -qix 'de_DE\.utf-\?8'; then
  run_step "generating the de_DE.UTF-8 locale" $SUDO localedef -i de_DE -f UTF-8 de_DE.UTF-8 ||
    { echo "setup: localedef could not make de_DE.UTF-8; its reason is above." >&2; exit 1; }
fi

# valijson is header-only, but its Debian package depends on every adapter's library.
if [ ! -f "$DEPS/valijson/include/valijson/validator.hpp" ]; then
  echo "setup: unpacking valijson headers"
  tmp="$(mktemp -d)"
  ( cd "$tmp" && apt-get download -qq libvalijson-dev >/dev/null 2>&1 || { $SUDO apt-get update -qq && apt-get download -qq libvalijson-dev; } )
  dpkg-deb -x "$tmp"/libvalijson-dev_*.deb "$tmp/x"
  mkdir -p "$DEPS/valijson"
  rm -rf "$DEPS/valijson/include"
  cp -r "$tmp/x/usr/include" "$DEPS/valijson/include"
  rm -rf "$tmp"
fi

# Node.js runs the npm packages (voice transcoding, the token counter's benchmark) and npm installs them.
# A machine without them (a fresh Debian desktop has neither) gets Debian's; a node from elsewhere is kept
# as it is: apt may remove nothing here (--no-remove), so a package that conflicts stops the set-up with
# apt's reason instead of taking the machine's own node away. The packages need Node.js 16.11 or newer
# (silk-wasm); Debian 12's is 18.
NODE_MIN_MAJOR=16
NODE_MIN_MINOR=11
NODE_MIN="$NODE_MIN_MAJOR.$NODE_MIN_MINOR"
node_missing=()
for tool in node npm; do command -v "$tool" >/dev/null 2>&1 || node_missing+=("$tool"); done
installed_node=0
if [ "${#node_missing[@]}" -gt 0 ]; then
  if [ "${#node_missing[@]}" -eq 2 ]; then what="node and npm were"; else what="${node_missing[0]} was"; fi
  echo "setup: $what not found; installing Debian's nodejs and npm (a few minutes)"
  run_step "updating the package lists (apt-get update)" $SUDO apt-get update -qq || exit 1
  if ! run_step "installing Debian's nodejs and npm" $SUDO apt-get install -y -qq --no-install-recommends --no-remove nodejs npm; then
    echo "setup: apt could not install nodejs and npm without removing packages (a Node.js from elsewhere?)." >&2
    echo "setup: put that Node.js and its npm on PATH, or remove it and run this again." >&2
    exit 1
  fi
  installed_node=1
  hash -r
  for tool in node npm; do
    if ! command -v "$tool" >/dev/null 2>&1; then
      echo "setup: $tool is still not on PATH after installing Debian's nodejs and npm (PATH=$PATH)" >&2
      exit 1
    fi
  done
fi
# The version as node itself reports it: "v18.19.0", "18.19.0" and the like. A node that does not run shows
# its own error; a version that cannot be read is named as it stands, never taken as new enough.
node_path="$(command -v node)"
node_status=0
node_said="$(node --version 2>&1)" || node_status=$?
if [ "$node_status" -ne 0 ]; then
  {
    echo "setup: the Node.js at $node_path does not run (exit status $node_status):"
    printf '%s\n' "$node_said" | tail -n 10 | sed 's/^/  /'
  } >&2
  exit 1
fi
node_version="$(printf '%s' "$node_said" | head -n 1 | tr -d '[:space:]')"
node_version="${node_version#v}"
node_version="${node_version#V}"
if ! [[ "$node_version" =~ ^([0-9]+)\.([0-9]+)(\.[0-9]+)?([-+].*)?$ ]]; then
  echo "setup: cannot read the version of the Node.js at $node_path: it says \"$(printf '%s' "$node_said" | head -n 1)\"" >&2
  exit 1
fi
node_major=$((10#${BASH_REMATCH[1]}))
node_minor=$((10#${BASH_REMATCH[2]}))
if [ "$node_major" -lt "$NODE_MIN_MAJOR" ] || { [ "$node_major" -eq "$NODE_MIN_MAJOR" ] && [ "$node_minor" -lt "$NODE_MIN_MINOR" ]; }; then
  echo "setup: the Node.js at $node_path is $node_version, older than the $NODE_MIN the npm packages need" >&2
  if [ "$installed_node" -eq 1 ] && [ "$node_path" != /usr/bin/node ] && [ -x /usr/bin/node ]; then
    echo "setup: Debian's Node.js, just installed, is /usr/bin/node ($(/usr/bin/node --version 2>&1 | head -n 1)); $node_path stands before it on PATH: remove that one or put /usr/bin first, then run this again." >&2
  fi
  exit 1
fi

# npm packages loaded at run time: pinned, installed into .deps/npm.
NPM_PACKAGES=(
  "sqlite-vec-linux-x64@0.1.9"
  "js-tiktoken@1.0.21"
  "tiktoken@1.0.22"
  "@anysphere/tiktoken-node@0.2.1"
  "silk-wasm@3.7.1"
  "@larksuiteoapi/node-sdk@1.74.0"
  "dingtalk-stream@2.1.5"
  "dingtalk-robot-sender@1.2.0"
  "@wecom/crypto@1.0.1"
)
# The vec0 extension must be the exact file we tested with.
VEC0_PACKAGE="$DEPS/npm/node_modules/sqlite-vec-linux-x64"
VEC0="$VEC0_PACKAGE/vec0.so"
VEC0_SHA="5923730861b86c707cca5602b5f91092f9e52a46706dbc6e269fd4bb9c4498e8"
need_npm=0
# A missing vec0.so (refused and deleted by an earlier run, or never unpacked) brings the package again:
# npm counts a package as installed by its package.json alone, so the folder goes first.
if [ ! -f "$VEC0" ]; then
  rm -rf "$VEC0_PACKAGE"
  need_npm=1
fi
for pkg in "${NPM_PACKAGES[@]}"; do
  name="${pkg%@*}"; version="${pkg##*@}"
  pj="$DEPS/npm/node_modules/$name/package.json"
  if [ ! -f "$pj" ] || ! grep -q "\"version\": *\"v\\?$version\"" "$pj"; then need_npm=1; fi
done
if [ "$need_npm" -eq 1 ]; then
  echo "setup: installing npm packages: ${NPM_PACKAGES[*]}"
  mkdir -p "$DEPS/npm"
  [ -f "$DEPS/npm/package.json" ] || echo '{"name":"tovalin-r-deps","private":true}' > "$DEPS/npm/package.json"
  # npm's cache must be writable (one made by "sudo npm" belongs to root): npm's own error for it is an
  # ENOENT of a file in the cache, which reads like a missing package.
  npm_cache="$(npm config get cache 2>/dev/null || true)"
  npm_cache="${npm_cache:-${HOME:-}/.npm}"
  cache_check="$npm_cache"
  while [ ! -e "$cache_check" ] && [ "$cache_check" != / ]; do cache_check="$(dirname "$cache_check")"; done
  # The cache and the folders in it, or (not made yet) the folder it would be made in.
  depth=2
  [ "$cache_check" = "$npm_cache" ] || depth=0
  unwritable="$(find "$cache_check" -maxdepth "$depth" -type d ! -writable -print -quit 2>/dev/null || true)"
  if [ -n "$unwritable" ] || [ ! -d "$cache_check" ]; then
    {
      echo "setup: npm's cache folder $npm_cache cannot be written (${unwritable:-$cache_check} is not a folder $(id -un) may write), so npm can install nothing."
      echo "setup: make it writable (one an earlier \"sudo npm\" made: sudo chown -R \"$(id -un)\" \"$npm_cache\"), or give npm"
      echo "setup: another cache (npm_config_cache=/a/writable/folder bash scripts/setup.sh), then run this again."
    } >&2
    exit 1
  fi
  # npm_failed WHAT: the hint after npm's own reason, and the end of the set-up.
  npm_failed() {
    # A path in the cache named in npm's error (the line naming npm's own log does not count).
    if grep -F -- "$npm_cache" "$STEP_LOG" | grep -qv 'complete log of this run' && grep -Eq 'EACCES|EPERM|EROFS|ENOENT' "$STEP_LOG"; then
      echo "setup: $1: npm could not write its cache $npm_cache (its reason is above). Make it writable, or set npm_config_cache to another folder, and run this again." >&2
    else
      echo "setup: $1; npm's reason is above (check the network, or the registry npm is set to: $(npm config get registry 2>/dev/null))." >&2
    fi
    exit 1
  }
  # Whether the registry answers at all, asked once with short time-outs: npm asks for the packages one
  # after the other, each with its own time-out and retries, so an unreachable registry would take many
  # minutes to report. The install itself keeps a long time-out (a slow network) but retries once only.
  # Values set in the environment (npm_config_fetch_*) are kept.
  if ! npm_config_fetch_retries="${npm_config_fetch_retries:-1}" \
       npm_config_fetch_retry_mintimeout="${npm_config_fetch_retry_mintimeout:-1000}" \
       npm_config_fetch_retry_maxtimeout="${npm_config_fetch_retry_maxtimeout:-5000}" \
       npm_config_fetch_timeout="${npm_config_fetch_timeout:-15000}" \
       run_step "asking the npm registry for ${NPM_PACKAGES[1]}" npm view --loglevel=error "${NPM_PACKAGES[1]}" version; then
    npm_failed "the npm registry did not answer"
  fi
  if ! npm_config_fetch_retries="${npm_config_fetch_retries:-1}" \
       npm_config_fetch_retry_mintimeout="${npm_config_fetch_retry_mintimeout:-2000}" \
       npm_config_fetch_retry_maxtimeout="${npm_config_fetch_retry_maxtimeout:-10000}" \
       run_step "installing the npm packages" npm install --prefix "$DEPS/npm" --loglevel=error --no-audit --no-fund \
         --ignore-scripts "${NPM_PACKAGES[@]}"; then
    npm_failed "npm could not install them"
  fi
fi

if [ ! -f "$VEC0" ]; then
  echo "setup: the sqlite-vec package brought no vec0.so" >&2
  exit 1
fi
got="$(sha256sum "$VEC0" | cut -d' ' -f1)"
if [ "$got" != "$VEC0_SHA" ]; then
  echo "setup: vec0.so checksum mismatch ($got), refusing it" >&2
  rm -f "$VEC0"
  exit 1
fi

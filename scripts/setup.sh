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
  libpcre2-dev libicu-dev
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
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${#missing[@]} Debian packages: ${missing[*]}"
  $SUDO apt-get update -qq
  # libboost1.81-dev conflicts with the default libboost-dev; apt resolves that by removing the latter.
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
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
NODE_MIN="16.11"
node_missing=()
for tool in node npm; do command -v "$tool" >/dev/null 2>&1 || node_missing+=("$tool"); done
if [ "${#node_missing[@]}" -gt 0 ]; then
  echo "setup: ${node_missing[*]} not found; installing Debian's nodejs and npm"
  $SUDO apt-get update -qq
  if ! $SUDO apt-get install -y -qq --no-install-recommends --no-remove nodejs npm >/dev/null; then
    echo "setup: apt could not install nodejs and npm without removing packages (a Node.js from elsewhere?)." >&2
    echo "setup: put that Node.js and its npm on PATH, or remove it and run this again." >&2
    exit 1
  fi
  hash -r
  for tool in node npm; do
    if ! command -v "$tool" >/dev/null 2>&1; then
      echo "setup: $tool is still not on PATH after installing Debian's nodejs and npm (PATH=$PATH)" >&2
      exit 1
    fi
  done
fi
node_version="$(node -p 'process.versions.node' 2>/dev/null || true)"
if ! printf '%s\n%s\n' "$NODE_MIN" "$node_version" | sort -V -C; then
  echo "setup: Node.js ${node_version:-of unknown version} at $(command -v node) is older than the $NODE_MIN the npm packages need" >&2
  exit 1
fi

# npm packages loaded at run time: pinned, installed into .deps/npm.
NPM_PACKAGES=(
  "sqlite-vec-linux-x64@0.1.9"
  "js-tiktoken@1.0.21"
  "tiktoken@1.0.22"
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
  ( cd "$DEPS/npm" && npm install --silent --no-audit --no-fund --ignore-scripts "${NPM_PACKAGES[@]}" >/dev/null )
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

#!/usr/bin/env bash
# Installs the Debian packages the build, the program and the tests need.
# Idempotent: asks apt only for what is missing, so a second run takes a moment.
set -euo pipefail

packages=(
  cmake ninja-build pkg-config g++ git
  libssl-dev libsqlite3-dev nlohmann-json3-dev libbrotli-dev
  libgtest-dev libgmock-dev
  clang libclang-rt-14-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev webkit2gtk-driver libx11-dev
  xvfb xauth chromium
  fontconfig fonts-noto-cjk fonts-noto-color-emoji
  iproute2 util-linux
  dosfstools fusefat e2fsprogs iperf3 iputils-ping
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# The page's toolchain runs on the Node.js versions ui/package.json declares (Debian 12's own among
# them): a Node.js already there is kept when it is one of them, otherwise Debian's is installed.
check_node="$(dirname "$0")/check-node.cjs"
if ! command -v node >/dev/null 2>&1 || ! node "$check_node" >/dev/null 2>&1; then
  missing+=(nodejs npm)
elif ! command -v npm >/dev/null 2>&1; then
  missing+=(npm)
fi

[ "${#missing[@]}" -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
echo "install-deps: installing ${missing[*]}" >&2
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
# A Node.js outside that range that stays first on the PATH would still run the page build.
node "$check_node" >/dev/null

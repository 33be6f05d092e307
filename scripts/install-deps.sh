#!/bin/sh
# Installs, idempotently, every Debian package the project needs to build,
# run and test, then the page's npm packages. apt-get update runs only when
# something is missing.
set -eu

PACKAGES="
build-essential cmake pkg-config git
libtorrent-rasterbar-dev libboost-dev libboost-system-dev
libjsoncpp-dev libcurl4-openssl-dev
libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libnotify-dev libx11-dev
libgdk-pixbuf-2.0-dev libglib2.0-dev libglib2.0-bin
libavformat-dev libavcodec-dev libswscale-dev libavutil-dev zlib1g-dev
uuid-dev googletest libgtest-dev libgmock-dev
xvfb xauth x11-utils dbus-x11 ffmpeg xdotool xdg-utils file
desktop-file-utils appstream librsvg2-bin
python3 curl iproute2 util-linux
clang libclang-rt-14-dev
chromium
aria2 opentracker python3-fusepy
"

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi

missing=""
for p in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done
# node and npm may come from outside Debian's packages; only ask apt when absent.
command -v node >/dev/null 2>&1 || missing="$missing nodejs"
command -v npm >/dev/null 2>&1 || missing="$missing npm"

if [ -n "$missing" ]; then
    echo "Installing:$missing"
    $SUDO apt-get update
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends $missing
fi

# The page's script libraries and its browser-test tooling (exact versions, lock file).
root="$(cd "$(dirname "$0")/.." && pwd)"
if [ -f "$root/page/package.json" ]; then
    cd "$root/page"
    if [ ! -d node_modules ] || [ package-lock.json -nt node_modules ]; then
        if [ -f package-lock.json ]; then npm ci --no-audit --no-fund; else npm install --no-audit --no-fund; fi
    fi
fi

#!/bin/sh
# Installs, idempotently, the Debian packages and the page's npm packages
# Orvo Telm needs. Without options: what building and running the program
# need (scripts/start). With --tests: what running every test needs as well
# (scripts/test). apt-get update runs only when something is missing.
#
#   --tests   the test tooling too
#   --list    print the Debian packages of the chosen set, one a line, and
#             install nothing
set -eu

# Building and running the program.
BUILD_PACKAGES="
build-essential cmake pkg-config git
libtorrent-rasterbar-dev libboost-dev libboost-system-dev
libjsoncpp-dev libcurl4-openssl-dev
libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libnotify-dev libx11-dev
libgdk-pixbuf-2.0-dev libglib2.0-dev libseccomp-dev
libavformat-dev libavcodec-dev libswscale-dev libavutil-dev zlib1g-dev
uuid-dev librsvg2-bin desktop-file-utils
"

# Only the tests: the test framework, a virtual display and the tools that
# drive and check the program, the browser of the page's tests, the
# sanitizer and fuzzer compiler, and the swarm of the benchmarks.
TEST_PACKAGES="
googletest libgtest-dev libgmock-dev
xvfb xauth x11-utils dbus-x11 dbus-daemon openbox ffmpeg xdotool libglib2.0-bin xdg-utils file
appstream
python3 python3-gi gir1.2-atspi-2.0 at-spi2-core curl iproute2 util-linux
clang libclang-rt-14-dev
chromium
aria2 opentracker python3-fusepy
"

tests=""
list=""
for option in "$@"; do
    case "$option" in
    --tests) tests=1 ;;
    --list) list=1 ;;
    *) echo "Usage: scripts/install-deps.sh [--tests] [--list]" >&2; exit 2 ;;
    esac
done

PACKAGES="$BUILD_PACKAGES"
[ -z "$tests" ] || PACKAGES="$PACKAGES $TEST_PACKAGES"
if [ -n "$list" ]; then
    printf '%s\n' $PACKAGES
    exit 0
fi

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

# The page's script libraries (exact versions, lock file); with --tests its
# browser-test tooling as well, which the lock file keeps among the
# development packages.
root="$(cd "$(dirname "$0")/.." && pwd)"
if [ -f "$root/page/package.json" ]; then
    cd "$root/page"
    if [ -n "$tests" ]; then
        wanted="node_modules/playwright-core"
        omit=""
    else
        wanted="node_modules/jquery"
        omit="--omit=dev"
    fi
    if [ ! -d node_modules ] || [ ! -d "$wanted" ] || [ package-lock.json -nt node_modules ]; then
        if [ -f package-lock.json ]; then
            npm ci --no-audit --no-fund $omit
        else
            npm install --no-audit --no-fund $omit
        fi
    fi
fi

#!/bin/sh
# Builds the MP3 tag reader's libFuzzer target with clang (AddressSanitizer
# and UndefinedBehaviorSanitizer) outside the main build and runs it.
# Usage: tools/fuzz/run-tag-fuzzer.sh [seconds]   (default 300)
# Work files go to build-fuzz/ (git-ignored); findings land in
# build-fuzz/findings/ and the run's log in build-fuzz/fuzz.log.
set -eu
root="$(cd "$(dirname "$0")/../.." && pwd)"
seconds="${1:-300}"
out="$root/build-fuzz"
mkdir -p "$out/corpus" "$out/findings"

CXX="${CXX_FUZZ:-clang++}"
"$CXX" -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -I"$root" \
    "$root/tools/fuzz/TagReaderFuzzer.cpp" \
    "$root/media/MP3TagReader.cpp" \
    "$root/runtime/Text.cpp" \
    "$root/runtime/Files.cpp" \
    "$root/runtime/Thread.cpp" \
    -luuid -pthread -o "$out/tag-reader-fuzzer"

# A few seeds: tags of each version with the frames the reader acts on, and
# a first frame header behind a tag.
python3 - "$out/corpus" <<'PY'
import os, sys
d = sys.argv[1]
def syncsafe(n):
    return bytes([(n >> 21) & 0x7F, (n >> 14) & 0x7F, (n >> 7) & 0x7F, n & 0x7F])
def frame(v, id, data):
    if v == 2:
        return id + len(data).to_bytes(3, "big") + data
    return id + len(data).to_bytes(4, "big") + b"\0\0" + data
def tag(v, body, flags=0):
    return b"ID3" + bytes([v, 0, flags]) + syncsafe(len(body)) + body
apic = b"\0image/png\0\3desc\0" + b"\x89PNG" + bytes(20)
apic16 = b"\1image/jpeg\0\3\xff\xfeA\0\0\0" + bytes(16)
pic = b"\0PNG\3d\0" + bytes(12)
tlen = b"\0" + b"252000"
txxx = b"\0totalduration\0" + b"252"
txxx16 = b"\1\xff\xfet\0o\0t\0a\0l\0d\0u\0r\0a\0t\0i\0o\0n\0\0\0\xff\xfe2\0005\0002\0"
seeds = {
    "v3": tag(3, frame(3, b"APIC", apic) + frame(3, b"TLEN", tlen) + frame(3, b"TXXX", txxx)) + b"\xff\xfb\x90\x00" + bytes(64),
    "v3u16": tag(3, frame(3, b"APIC", apic16) + frame(3, b"TXXX", txxx16)),
    "v2": tag(2, frame(2, b"PIC", pic) + frame(2, b"TLE", tlen) + frame(2, b"TXX", txxx)),
    "v4": tag(4, frame(4, b"APIC", apic) + frame(4, b"TLEN", tlen)),
    "v1": b"\xff\xfb\x90\x00" + bytes(300) + b"TAG" + bytes(125),
}
for name, data in seeds.items():
    with open(os.path.join(d, "file-" + name), "wb") as f:
        f.write(b"\x00" + data)
    body = data[10:] if data.startswith(b"ID3") else data
    version = {"v2": 0, "v3": 1, "v3u16": 1, "v4": 2}.get(name, 1)
    with open(os.path.join(d, "body-" + name), "wb") as f:
        f.write(bytes([0x80 | version]) + body)
PY

cd "$out"
"$out/tag-reader-fuzzer" -max_total_time="$seconds" -max_len=8192 -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$out/findings/" "$out/corpus" 2>&1 | tee "$out/fuzz.log"

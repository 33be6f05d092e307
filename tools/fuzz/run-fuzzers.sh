#!/bin/sh
# Builds the libFuzzer targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) from the program's own libraries in build-fuzz/
# and runs each for the given time: the MP3 tag reader and picture check,
# then the JSON reader.
# Usage: tools/fuzz/run-fuzzers.sh [seconds per target]   (default 300)
# Findings land in build-fuzz/findings/ and each run's log in
# build-fuzz/<target>.log; the exit status is not 0 when a target found one.
set -eu
root="$(cd "$(dirname "$0")/../.." && pwd)"
seconds="${1:-300}"
out="$root/build-fuzz"
mkdir -p "$out/corpus/tag" "$out/corpus/json" "$out/findings"

CC="${CC_FUZZ:-clang}" CXX="${CXX_FUZZ:-clang++}" cmake -S "$root" -B "$out" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DORVO_GUI=OFF -DORVO_FUZZ=ON >"$out/configure.log"
cmake --build "$out" -j"${ORVO_FUZZ_JOBS:-$(nproc)}" --target tag_reader_fuzzer json_text_fuzzer

# A few seeds: tags of each version with the frames the reader acts on, and
# a first frame header behind a tag.
python3 - "$out/corpus" <<'PY'
import os, sys
d = os.path.join(sys.argv[1], "tag")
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
pictures = {
    "png": b"\x89PNG\r\n\x1a\n" + (13).to_bytes(4, "big") + b"IHDR" + (300).to_bytes(4, "big") + (200).to_bytes(4, "big") + bytes(9),
    "jpeg": b"\xff\xd8\xff\xe0\x00\x04ab\xff\xc0\x00\x0b\x08\x00\xc8\x01\x2c\x01\x01\x11\x00\xff\xda",
    "gif": b"GIF89a\x01\x00\x01\x00\x80\x00\x00",
    "bmp": b"BM" + bytes(12) + (40).to_bytes(4, "little") + (640).to_bytes(4, "little") + (-480).to_bytes(4, "little", signed=True) + bytes(8),
}
for name, data in pictures.items():
    with open(os.path.join(d, "picture-" + name), "wb") as f:
        f.write(b"\x40" + data)
d = os.path.join(sys.argv[1], "json")
json_seeds = {
    "engines": b'{"sid":"S1","engines":[{"id":"e1","name":"One"},{"id":"e2"}]}',
    "results": b'{"name":"One","favicon":"http://x/f.ico","results":[{"n":"a","s":5,"p":2,"l":"1 GB","r":0.5,"dl":"magnet:?xt=urn:btih:00"}]}',
    "request": b'{"keyword":"ubuntu iso","timestamp":"1700000000123"}',
    "list": b'[{"name":"T\xc3\xa9l\xc3\xa9","size":-1,"big":18446744073709551615,"f":1.5e300}] // comment',
    "nested": b'[[[[{"a":[{"b":null}]}]]]] /* c */',
    "line-comment-cr": b'[1,// c\r2,3]',
}
for name, data in json_seeds.items():
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)
PY

cd "$out"
status=0
for target in tag_reader json_text; do
    "$out/tools/fuzz/${target}_fuzzer" -max_total_time="$seconds" -max_len=8192 -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$out/findings/${target}-" "$out/corpus/${target%%_*}" \
        >"$out/${target}.log" 2>&1 || { status=1; tail -n 40 "$out/${target}.log"; }
    grep -h -E "^stat::number_of_executed_units|^Done" "$out/${target}.log" | sed "s/^/${target}: /" || true
done
exit $status

#!/usr/bin/env bash
# Protocol overhead of burnwick: downloads a container with an image (64 MiB unless a size in MiB is
# given) to the simulated modem and compares the bytes on the wire (both directions) with the image
# bytes written to flash. Run after ./build.sh:  modem/burnwick/tests/bench.sh [MiB]
# The test suite runs it with a small image (burnwick_bench_smoke).
root=$(cd "$(dirname "$0")/../../.." && pwd)
export BIN_DIR=${BIN_DIR:-$root/build/bin} TEST_BIN_DIR=${TEST_BIN_DIR:-$root/build/tests}
source "$(dirname "$0")/lib.sh"

size_mib=${1:-64}
standard_container "$WORK/big.tar" 0x00400000 $((size_mib * 1024 * 1024))
mkdir "$WORK/out"
start=$(date +%s.%N)
"$USBSIM" --out "$WORK/out" --device 8087:07f5 -- "$BURNWICK" "$WORK/big.tar" >"$WORK/out/log" 2>&1 ||
  { cat "$WORK/out/log" "$WORK/out/report.txt" >&2; exit 1; }
end=$(date +%s.%N)
cmp "$WORK/big.tar.img" "$WORK/out/flash-002-0x00400000.bin" || fail "image differs"
read -r bytes_out bytes_in payload < <(awk '/^device/ {print $10, $12, $14}' "$WORK/out/report.txt")
awk -v o="$bytes_out" -v i="$bytes_in" -v p="$payload" -v t0="$start" -v t1="$end" 'BEGIN {
  t = t1 - t0
  printf "image bytes %d; on the wire: out %d, in %d, total %d\n", p, o, i, o + i
  printf "protocol overhead %.2f%% (both directions), %.2f%% (host to modem); %.1f s\n", (o + i - p) * 100 / p, (o - p) * 100 / p, t
}'
finish

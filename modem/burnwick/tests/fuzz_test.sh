#!/usr/bin/env bash
# Runs the fuzzer of the container and meta readers for a fixed short time, from a seed container.
source "$(dirname "$0")/lib.sh"
fuzzer=$1

mkdir "$WORK/corpus"
standard_container "$WORK/corpus/seed.tar" 0x1000 700 300
rm -rf "$WORK/corpus/seed.tar.d" "$WORK/corpus/seed.tar.img" "$WORK/corpus/seed.tar.cust"
# libFuzzer cuts seeds to max_len: it stays above the seed container's 30 KiB, so that the meta file
# at its end is in the seed from the first run.
"$fuzzer" -max_total_time=10 -max_len=32768 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$WORK/" "$WORK/corpus" 2>"$WORK/log" || {
  tail -n 60 "$WORK/log" >&2
  exit 1
}
grep -E "^stat::(number_of_executed_units|average_exec_per_sec)|^#[0-9]+[[:space:]]+(INITED|DONE)" "$WORK/log" || true
finish

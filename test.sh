#!/usr/bin/env bash
# Builds the test flavour (AddressSanitizer and UndefinedBehaviorSanitizer, warnings as errors) into
# build-test/ and runs every test with CTest in parallel, kernel tests in qemu included.
# Extra arguments go to ctest (for example -R <regex>).
set -euo pipefail
cd "$(dirname "$0")"
./build.sh --deps-only

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTEST_FLAVOUR=ON "${launcher[@]}"
cmake --build build-test -j "$(nproc)"
ctest --test-dir build-test -j "$(nproc)" --output-on-failure --timeout 900 "$@"

#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks (the packages listed in packages.txt), then builds
# everything into build/: programs in build/bin, shared libraries in build/lib, kernel modules in
# build/kernel.
#   ./build.sh              install missing packages and build
#   ./build.sh --deps-only  only install missing packages
set -euo pipefail
cd "$(dirname "$0")"

install_missing_packages() {
  local wanted missing=()
  wanted=$(sed -e 's/#.*//' -e 's/[[:space:]]//g' packages.txt | grep -v '^$')
  for pkg in $wanted; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$pkg")
    fi
  done
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  # The kernel tests fetch packages with apt-get download, which needs the package lists even when
  # nothing is missing.
  if ((${#missing[@]})) || ! compgen -G '/var/lib/apt/lists/*_Packages*' >/dev/null; then
    "${sudo[@]}" apt-get update -q
  fi
  if ((${#missing[@]})); then
    echo "Installing missing packages: ${missing[*]}"
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
  fi
}

install_missing_packages
[ "${1:-}" = "--deps-only" ] && exit 0

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}"
cmake --build build -j "$(nproc)"

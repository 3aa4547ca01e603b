#!/usr/bin/env bash
# The module links the C library only, exports modInit only, and asks for no C library symbol
# version newer than 2.34.
set -euo pipefail
module="$LIB_DIR/imfeedport.so"
command -v readelf >/dev/null || { echo "skipped: readelf (binutils) is not installed"; exit 77; }
[ -f "$module" ] || { echo "missing $module"; exit 1; }

needed=$(readelf -d "$module" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
if [ "$needed" != "libc.so.6" ]; then
  echo "needed libraries: $needed (want libc.so.6 only)"; exit 1
fi

# Defined dynamic symbols other than the linker's own.
exported=$(readelf --dyn-syms -W "$module" | awk '$1 ~ /^[0-9]+:$/ && $7 != "UND" && $5 != "LOCAL" && $8 != "" {print $8}' | sort -u)
if [ "$exported" != "modInit" ]; then
  echo "exported symbols: $exported (want modInit only)"; exit 1
fi

newest=$(readelf --dyn-syms -W "$module" | grep -o 'GLIBC_[0-9.]*' | sed 's/GLIBC_//' | sort -V | tail -n 1)
if [ "$(printf '%s\n2.34\n' "$newest" | sort -V | tail -n 1)" != "2.34" ]; then
  echo "needs GLIBC_$newest (want at most 2.34)"; exit 1
fi
echo "imfeedport.so: needs libc.so.6 only, exports modInit only, newest C library symbol GLIBC_$newest"

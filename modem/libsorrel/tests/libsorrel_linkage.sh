#!/usr/bin/env bash
# libsorrel.so exports its interface and nothing else: the reader, the delegate interface with its
# type information, the library's delegate and the property name.
set -u
. "$SOURCE_DIR/testing/script_lib.sh"
command -v readelf >/dev/null || skip "readelf (binutils) is not installed"
command -v c++filt >/dev/null || skip "c++filt (binutils) is not installed"

# Defined dynamic symbols, demangled, without the sanitizers' own.
exported=$(readelf --dyn-syms -W "$LIBSORREL" |
  awk '$1 ~ /^[0-9]+:$/ && $7 != "UND" && $5 != "LOCAL" && $8 != "" {print $8}' |
  grep -v '^__odr_asan\|^__asan\|^__ubsan' | c++filt | sort -u)

while IFS= read -r name; do
  case "$exported" in
    *"$name"*) ;;
    *) fail "not exported: $name" ;;
  esac
done <<'NAMES'
libsorrel::SarConfigReader::SarConfigReader(vantle::TavrConfigInterface*,
libsorrel::SarConfigReader::~SarConfigReader()
libsorrel::SarConfigReader::isCellular() const
libsorrel::SarConfigReader::isWifi() const
libsorrel::SarConfigReader::GetSarConfigDict() const
libsorrel::SarConfigReader::kSystemPathProperty
libsorrel::SarConfigReader::Delegate::~Delegate()
typeinfo for libsorrel::SarConfigReader::Delegate
vtable for libsorrel::SarConfigReader::Delegate
libsorrel::SarConfigReaderDelegateImpl::ReadFileToString
libsorrel::SarConfigReaderDelegateImpl::~SarConfigReaderDelegateImpl()
typeinfo for libsorrel::SarConfigReaderDelegateImpl
NAMES

others=$(printf '%s\n' "$exported" | grep -v 'libsorrel::')
[ -z "$others" ] || fail "exported beyond the interface: $others"
finish

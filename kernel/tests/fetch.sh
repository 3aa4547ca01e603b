#!/bin/bash
# Downloads a Debian package with apt-get download (nothing is installed), once: later runs reuse
# the file. Prints the path of the .deb.
#   fetch.sh <cache dir> <package>[=<version>]
set -euo pipefail
cache=$1 package=$2

mkdir -p "$cache/debs"
exec 9>"$cache/.lock"
flock 9

key=${package//[=:]/_}
deb=$cache/debs/$key.deb
if [ ! -s "$deb" ]; then
	dl=$cache/debs/$key.download
	rm -rf "$dl"
	mkdir -p "$dl"
	echo "fetching $package" >&2
	(cd "$dl" && apt-get download -q -o APT::Sandbox::User=root "$package") >&2
	found=$(find "$dl" -name '*.deb' | head -n 1)
	[ -n "$found" ] || { echo "apt-get download $package gave no package" >&2; exit 1; }
	mv "$found" "$deb"
	rm -rf "$dl"
fi
echo "$deb"

#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the built library into a temporary prefix and builds a C consumer
# with nothing but pkg-config's answer.
set -euo pipefail
build=$1 consumer=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(ls -d "$prefix"/lib*/ | head -1)
export PKG_CONFIG_PATH="$(find "$prefix" -name fedfs.pc -printf '%h')"
test -L "$libdir/libfedfs.so" && test -L "$libdir/libfedfs.so.1"
readelf -d "$libdir/libfedfs.so.1" | grep -q 'SONAME.*libfedfs.so.1'
cc -o "$prefix/consumer" "$consumer" $(pkg-config --cflags --libs fedfs)
LD_LIBRARY_PATH="$libdir" "$prefix/consumer"
echo "installed and linked through pkg-config"

#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# find_package(fedfs 1 REQUIRED) works from the build tree and from an
# install tree: a C consumer builds against fedfs::fedfs and runs; a
# request for another major version, older or newer, is refused.
set -euo pipefail
build=$1 source_dir=$2
consumer_project=$source_dir/tests/cmake_consumer
consumer_source=$source_dir/tests/c_consumer_test.c
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "cmake_package_test: $*" >&2; exit 1; }

# consume NAME VERSION CMAKE-ARGS...: configures and builds the consumer.
consume() {
	local name=$1 version=$2; shift 2
	cmake -S "$consumer_project" -B "$work/$name" -DFEDFS_WANT_VERSION="$version" \
		-DFEDFS_CONSUMER_SOURCE="$consumer_source" "$@" >"$work/$name.log" 2>&1 &&
		cmake --build "$work/$name" >>"$work/$name.log" 2>&1
}

consume build-tree 1 -Dfedfs_DIR="$build" || { cat "$work/build-tree.log"; fail "no consumer from the build tree"; }
"$work/build-tree/consumer" || fail "the build-tree consumer fails"

cmake --install "$build" --prefix "$work/prefix" >/dev/null
consume install-tree 1.0 -DCMAKE_PREFIX_PATH="$work/prefix" ||
	{ cat "$work/install-tree.log"; fail "no consumer from the install tree"; }
# The consumer must have found the installed package, not the build tree.
grep -q "^fedfs_DIR:PATH=$work/prefix/" "$work/install-tree/CMakeCache.txt" ||
	fail "the consumer found $(grep ^fedfs_DIR "$work/install-tree/CMakeCache.txt")"
"$work/install-tree/consumer" || fail "the install-tree consumer fails"

for version in 0.9 2; do
	if consume "major-$version" "$version" -DCMAKE_PREFIX_PATH="$work/prefix"; then
		fail "find_package(fedfs $version) accepted version 1"
	fi
	grep -q 'fedfsConfig.cmake, version: 1' "$work/major-$version.log" ||
		{ cat "$work/major-$version.log"; fail "version $version refused for another reason"; }
done
echo "cmake_package_test: build tree and install tree ok, versions 0.9 and 2 refused"

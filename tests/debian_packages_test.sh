#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian packages from a clean copy of the tree, holds them to
# lintian, unpacks them into a scratch root and uses them from there: a C
# consumer through pkg-config, a CMake consumer through find_package, the
# fedfs command, the manual pages.  Also checks that the symbols file
# catches an export that appears or vanishes.
#
# The copy holds the files git tracks or would track (untracked files that
# are not ignored), as they are in the working tree: a dirty worktree
# packages what it has, and CI's clean clone packages its commit.  Build
# directories and other ignored files stay out.
set -euo pipefail
source_dir=$(cd "$1" && pwd)
skip=77
if ! command -v dpkg-buildpackage >/dev/null; then
	echo "debian_packages_test: skipped, dpkg-buildpackage is not installed (scripts/install-deps installs it)"
	exit $skip
fi
fail() { echo "debian_packages_test: $*" >&2; exit 1; }
command -v lintian >/dev/null || fail "lintian is not installed: run scripts/install-deps"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
src=$work/src/libfedfs root=$work/root
mkdir -p "$src" "$root"

if git -C "$source_dir" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
	if [ -n "$(git -C "$source_dir" status --porcelain)" ]; then
		echo "debian_packages_test: the worktree has changes; packaging it as it is"
	fi
	git -C "$source_dir" ls-files -z --cached --others --exclude-standard |
		(cd "$source_dir" && while IFS= read -r -d '' f; do
			[ -e "$f" ] && printf '%s\0' "$f"
		done) |
		tar -C "$source_dir" -c --null -T - | tar -C "$src" -x
else
	tar -C "$source_dir" -c --exclude='./build*' --exclude=./debian/tmp . | tar -C "$src" -x
fi

(cd "$src" && dpkg-checkbuilddeps) || fail "build dependencies are missing: run scripts/install-deps"
echo "debian_packages_test: dpkg-buildpackage -us -uc -b"
start=$SECONDS
(cd "$src" && DEB_BUILD_OPTIONS="nocheck noautodbgsym parallel=$(nproc)" \
	dpkg-buildpackage -us -uc -b >"$work/build.log" 2>&1) ||
	{ tail -n 40 "$work/build.log"; fail "the package build failed (log above)"; }
echo "debian_packages_test: packages built in $((SECONDS - start)) s"
changes=$(ls "$work"/src/*.changes)
for p in libfedfs1 libfedfs-dev fedfs-tools; do
	ls "$work"/src/${p}_*.deb >/dev/null 2>&1 || fail "no $p package"
done

# Lintian: no error and no warning on any of the three.
if ! lintian --fail-on error,warning "$changes" >"$work/lintian.log" 2>&1; then
	grep -v '^running with root privileges' "$work/lintian.log" >&2 || true
	fail "lintian reports errors or warnings (above)"
fi

for deb in "$work"/src/*.deb; do dpkg -x "$deb" "$root"; done
# fedfs-tools ships the units that refresh and follow junctions.
for unit in fedfs-junction-refresh@.service fedfs-junction-refresh@.timer fedfs-junction-follow@.service; do
	[ -f "$root/lib/systemd/system/$unit" ] || fail "fedfs-tools lacks lib/systemd/system/$unit"
done
# The command's README, which its messages and fedfs(1) stand beside.
[ -f "$root/usr/share/doc/fedfs-tools/README.md.gz" ] || [ -f "$root/usr/share/doc/fedfs-tools/README.md" ] ||
	fail "fedfs-tools lacks its README"
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
libdir=$root/usr/lib/$multiarch
export LD_LIBRARY_PATH=$libdir

# The packages' version is the library's.
version=$(cd "$src" && dpkg-parsechangelog -S Version)
export PKG_CONFIG_PATH=$libdir/pkgconfig
# Installed, the file names the system's own directories, which pkg-config
# leaves out: -lfedfs, and what libldap and libtirpc ask for.
flags=" $(pkg-config --cflags --libs fedfs) "
[[ $flags == *" -lfedfs "* && $flags != *..* && $flags != *" -I/usr/include "* &&
   $flags != *" -L/usr/lib"* ]] || fail "pkg-config --cflags --libs fedfs gives:$flags"
[ "$(pkg-config --modversion fedfs)" = "${version%%-*}" ] ||
	fail "debian/changelog says $version, fedfs.pc $(pkg-config --modversion fedfs): bump both"

# A C consumer through pkg-config, linked and run against the root.
[ "$(pkg-config --variable=pcfiledir fedfs)" = "$libdir/pkgconfig" ] || fail "pkg-config found another fedfs.pc"
# The packages are unpacked below $root, not installed: the header and the
# library are found there, as a system install finds them in /usr.
cc -o "$work/pc-consumer" "$source_dir/tests/c_consumer_test.c" -I"$root/usr/include" -L"$libdir" \
	$(pkg-config --cflags --libs fedfs)
# Whole outputs are read before grep -q looks at them: grep stops at its first
# match, and a writer still writing would die of SIGPIPE, which pipefail reads
# as a failure (ldd writes line by line, so this failed now and then).
loaded=$(ldd "$work/pc-consumer")
grep -qF "$libdir/libfedfs.so.1" <<<"$loaded" || fail "the consumer does not load the packaged library"
"$work/pc-consumer" || fail "the pkg-config consumer fails"

# A CMake consumer through find_package(fedfs 1 REQUIRED).
cmake -S "$source_dir/tests/cmake_consumer" -B "$work/cmake-consumer" -DCMAKE_PREFIX_PATH="$root/usr" \
	-DFEDFS_CONSUMER_SOURCE="$source_dir/tests/c_consumer_test.c" >"$work/cmake.log" 2>&1 &&
	cmake --build "$work/cmake-consumer" >>"$work/cmake.log" 2>&1 ||
	{ cat "$work/cmake.log"; fail "no CMake consumer from the packages"; }
grep -q "^fedfs_DIR:PATH=$libdir/cmake/fedfs" "$work/cmake-consumer/CMakeCache.txt" ||
	fail "the CMake consumer found another fedfs package"
"$work/cmake-consumer/consumer" || fail "the CMake consumer fails"

# The command, and a manual page under every exported function's name.
help=$("$root/usr/bin/fedfs" --help) || fail "the packaged fedfs --help fails"
grep -q '^Usage: fedfs' <<<"$help" || fail "the packaged fedfs --help prints no usage"
[ -f "$root/usr/share/man/man1/fedfs.1.gz" ] || fail "no fedfs(1)"
while read -r _ symbol; do
	[ -e "$root/usr/share/man/man3/$symbol.3.gz" ] || fail "no manual page for $symbol in libfedfs-dev"
done < <("$source_dir/scripts/version-script-symbols" "$source_dir/fedfs.map")

# The symbols file follows the version script: a script that lists one
# function less (an export appeared) or one more (an export vanished) than
# the packaged library has fails dpkg-gensymbols.
mkdir -p "$work/pkgdir/usr/lib"
cp -a "$libdir" "$work/pkgdir/usr/lib/"
first=$("$source_dir/scripts/version-script-symbols" "$src/fedfs.map" | awk 'NR == 1 { print $2 }')
sed "s/\b$first;//" "$src/fedfs.map" >"$work/appeared.map"
sed "s/\b$first;/$first; fedfs_vanished;/" "$src/fedfs.map" >"$work/vanished.map"
for change in appeared vanished; do
	"$src/debian/symbols-from-map" "$work/$change.map" "${version%%-*}" >"$work/$change.symbols"
	if (cd "$src" && dpkg-gensymbols -c4 -plibfedfs1 -P"$work/pkgdir" -I"$work/$change.symbols" \
		-O"$work/out.symbols" >"$work/$change.log" 2>&1); then
		fail "dpkg-gensymbols accepts a library where an export $change"
	fi
done
echo "debian_packages_test: ok (lintian clean; pkg-config and CMake consumers, fedfs --help and the pages work from the unpacked packages)"

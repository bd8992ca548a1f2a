#!/usr/bin/env bash
# Installs the build into a staging folder and checks that the tree is complete and
# usable on its own: a C program through pkg-config and a CMake project through
# find_package() build and run against the staged library, never the build tree.
# The systemd units must also pass systemd's own check where systemd-analyze exists.
# Usage: check_install.sh BUILD_DIR SOURCE_DIR FILE_LIST LIBDIR UNITDIR
set -euo pipefail
build=$1 src=$2 list=$3 libdir=$4 unitdir=$5
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
prefix=$stage/usr

cmake --install "$build" --prefix "$prefix" >/dev/null

missing=0
while read -r f; do
  [ -z "$f" ] && continue
  if [ ! -e "$prefix/$f" ]; then echo "not installed: $f"; missing=1; fi
done <"$list"
[ "$missing" = 0 ] || exit 1

if command -v systemd-analyze >/dev/null; then
  units=$stage/units
  mkdir -p "$units"
  cp "$prefix/$unitdir/vorndaemon.service" "$units/"
  cp "$prefix/$unitdir/vorndaemon@.service" "$units/vorndaemon@unit1.service"
  cp "$prefix/$unitdir/vornstation.service" "$units/"
  # The programs are not at their final path in a staged tree; anything else counts.
  report=$(systemd-analyze verify --man=no "$units"/*.service 2>&1 | grep -v 'is not executable' || true)
  [ -z "$report" ] || { echo "systemd finds fault with the units:"; echo "$report"; exit 1; }
fi

export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
export LD_LIBRARY_PATH=$prefix/$libdir
flags=$(pkg-config --cflags --libs vornclient)
case "$flags" in *"$build"*|*"$src"*) echo "pkg-config points outside the staged tree: $flags"; exit 1;; esac
cc -Wall -Werror -o "$stage/consumer_c" "$src/tests/install/consumer.c" $flags
out=$("$stage/consumer_c")
want="$(pkg-config --modversion vornclient) OK"
[ "$out" = "$want" ] || { echo "C consumer printed '$out', expected '$want'"; exit 1; }

cmake -S "$src/tests/install/cmake_consumer" -B "$stage/consumer" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$stage/consumer" >/dev/null
for exe in consumer_shared consumer_static; do
  out=$("$stage/consumer/$exe")
  [ "$out" = "NO_BLOCK" ] || { echo "$exe printed '$out'"; exit 1; }
done
# Into a variable first: grep -q leaving early would fail the pipe under pipefail.
linked=$(ldd "$stage/consumer/consumer_shared")
grep -q "$prefix/$libdir/libvornclient.so" <<<"$linked" ||
  { echo "consumer_shared is not linked to the staged library"; exit 1; }
echo "staged install complete; C and CMake consumers build and run"

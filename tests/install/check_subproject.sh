#!/usr/bin/env bash
# Builds tests/install/subproject: the whole tree configured inside another project,
# then that project's program against the client library it brings, and runs it.
# Usage: check_subproject.sh SOURCE_DIR [extra cmake args...]
set -euo pipefail
src=$1
shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake -S "$src/tests/install/subproject" -B "$work" -DVORN_TREE="$src" "$@" >"$work.log" 2>&1 ||
  { cat "$work.log"; rm -f "$work.log"; exit 1; }
rm -f "$work.log"
cmake --build "$work" -j2 --target consumer >/dev/null
# No daemon at the consumer's key: it must say so through the library and end 0.
"$work/consumer"

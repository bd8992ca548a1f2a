#!/usr/bin/env bash
# scripts/package on a machine without the packaging tools names them and says to run
# scripts/install-deps, before it copies or builds anything. The tools are hidden by a
# PATH that holds only what the script needs up to that check.
# Usage: package_without_tools.sh SOURCE_DIR
set -euo pipefail
src=$1
bin=$(mktemp -d)
out=$(mktemp -d)
trap 'rm -rf "$bin" "$out"' EXIT
for tool in bash dirname realpath sed; do ln -s "$(command -v "$tool")" "$bin/$tool"; done

status=0
PATH=$bin bash "$src/scripts/package" "$out/packages" >"$out/said" 2>&1 || status=$?
said=$(cat "$out/said")
fail() { echo "package_without_tools: $1"; echo "it said: $said"; exit 1; }
[ "$status" = 1 ] || fail "exit status $status, not 1"
[[ $said == *"run scripts/install-deps"* ]] || fail "no word of scripts/install-deps"
[[ $said == *dpkg-buildpackage* && $said == *lintian* ]] || fail "the missing tools are not named"
[[ $said != *"command not found"* ]] || fail "a tool was run before the check"
[ ! -e "$out/packages" ] || fail "it made the package folder"
echo "package_without_tools: ok"

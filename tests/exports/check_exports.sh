#!/bin/sh
# check_exports.sh - a shared library exports exactly the interface listed.
#
# Usage: check_exports.sh [--write] LIBRARY LIST
# Compares the symbols LIBRARY defines and exports (nm -D, demangled, one a
# line, sorted) with the file LIST; prints the difference and fails when they
# differ. --write writes LIST from LIBRARY instead, after a change of the
# interface. Weak symbols (vtables, type information, template instances the
# compiler chose to emit) and names the toolchain adds (starting with "_")
# are no part of the interface and are left out.
set -eu
write=no
if [ "${1:-}" = "--write" ]; then write=yes; shift; fi
if [ $# -ne 2 ]; then echo "usage: check_exports.sh [--write] LIBRARY LIST" >&2; exit 2; fi
library=$1
list=$2

exports() {
  nm -D -C --defined-only "$library" |
    awk '$2 ~ /^[TDBRGS]$/ { $1 = ""; $2 = ""; sub(/^  /, ""); print }' |
    sed 's/std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >/std::string/g' |
    grep -v '^_' | LC_ALL=C sort -u
}

if [ "$write" = yes ]; then
  exports > "$list"
  exit 0
fi
actual=$(mktemp)
trap 'rm -f "$actual"' EXIT
exports > "$actual"
if ! diff -u "$list" "$actual"; then
  echo "check_exports.sh: $library does not export what $list lists (- listed, + exported);" >&2
  echo "hide what is not the interface, or rerun with --write after a change of the interface" >&2
  exit 1
fi

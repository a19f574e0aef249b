#!/usr/bin/env bash
# library_path_test.sh - a dolvan program and its libraries (of the build tree
# or of an install) find their libraries only where they were built to: no
# runtime path entry may be empty or relative, since the dynamic loader reads
# an empty entry as the current directory and a relative one against it, and
# would load any file there named like a library.
# Usage: library_path_test.sh DOLVAN LIBRARY...
set -euo pipefail
dolvan=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Every runtime path of the programs and shared libraries.
status=0
for file in "$@"; do
    paths=$(readelf -d "$file" | sed -n 's/.*(R\(UN\)\{0,1\}PATH).*\[\(.*\)\]$/\2/p')
    [ -n "$paths" ] || continue
    # The ":" appended keeps a trailing empty entry, which read would drop.
    IFS=: read -r -a entries <<< "$paths:"
    for entry in "${entries[@]}"; do
        # shellcheck disable=SC2016 # $ORIGIN is the loader's, not the shell's
        case $entry in
        /* | '$ORIGIN' | '$ORIGIN/'*) ;;
        *) echo "$file: runtime path [$paths] has the entry '$entry'"; status=1 ;;
        esac
    done
done
[ "$status" = 0 ] || exit 1

# dolvan run in a directory holding a file named like each library it loads.
for library in $(ldd "$dolvan" | awk '/=>/ { print $1 }'); do
    echo "not a library" > "$work/$library"
done
(cd "$work" && "$dolvan" --help > "$work/help.txt") ||
    { echo "dolvan run beside files named like its libraries failed"; exit 1; }
grep -q -- '--resource' "$work/help.txt" || { echo "dolvan --help printed no usage"; exit 1; }
echo "library path test passed"

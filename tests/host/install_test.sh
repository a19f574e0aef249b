#!/usr/bin/env bash
# install_test.sh - installs the built project under a temporary prefix, then
# builds a small host program against it, once through find_package(Dolvan)
# and once through pkg-config, and runs both on a copy of the example.
# Usage: install_test.sh BUILD_DIR SOURCE_DIR [CXXFLAGS]
#   CXXFLAGS  extra compiler flags of the program (a sanitizer build's)
set -euo pipefail
build=$1
source=$2
flags=${3:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" > "$work/install.log"
for program in dolvan osf_present osf_create; do
    [ -x "$prefix/bin/$program" ] || { echo "missing bin/$program"; exit 1; }
done
for header in dolvan/dolvan.h dolvan/dolvan_driver.h dolvan/vamreq_public.h dolvan/platform/trel_env.h; do
    [ -f "$prefix/include/$header" ] || { echo "missing include/$header"; exit 1; }
done
# The hooks of tests stay out of the installed interface.
if grep -rlE '(SYS_inject_failure|SYS_operation_count|SYS_set_unnamed_temporaries|kadb_inject_failure)\(' \
    "$prefix/include"; then
    echo "an installed header above declares a hook of tests"
    exit 1
fi
libdir=$(dirname "$(find "$prefix" -name libdolvan.so | head -n 1)")

# The installed dolvan and libraries load no library from the current
# directory, as the build tree's do.
"$source/tests/host/library_path_test.sh" "$prefix/bin/dolvan" "$libdir/libdolvan.so" "$libdir/libtrel.so" > /dev/null

# With find_package(Dolvan).
cmake -S "$source/tests/host/install_consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_CXX_FLAGS="$flags" > "$work/consumer.log"
cmake --build "$work/consumer" >> "$work/consumer.log"

# With pkg-config.
export PKG_CONFIG_PATH=$libdir/pkgconfig
# shellcheck disable=SC2046,SC2086
g++ -std=c++17 $flags -o "$work/consumer-pc" "$source/tests/host/install_consumer/consumer.cpp" \
    $(pkg-config --cflags --libs dolvan)

# Both archive a dataset of the example; the installed dolvan another. The
# database is made as a fresh archive's is, by the installed dolvan.
example() {
    rm -rf "$work/demo"
    cp -r "$source/examples/demo" "$work/demo"
    : > "$work/demo/demo.db"
    (cd "$work/demo" && "$prefix/bin/dolvan" db upgrade --resource dolvan.rsc > /dev/null)
    sqlite3 "$work/demo/demo.db" < "$work/demo/seed.sql"
    mkdir -p "$work/demo/osf"
}
export PATH=$prefix/bin:$PATH
unset TREL_OSF_ROOT DSQUERY TREL_DB
# A program of its own gives the OSF commands their store itself.
export TREL_OSF_ROOT=$work/demo/osf
example
outcome=$(cd "$work/demo" && "$work/consumer/consumer" dolvan.rsc dolvan.path ab12cd01 wfc)
[ "$outcome" = "ab12cd01 wfc: archived" ] || { echo "find_package consumer: $outcome"; exit 1; }
example
outcome=$(cd "$work/demo" && "$work/consumer-pc" dolvan.rsc dolvan.path ab12ef00 asn)
[ "$outcome" = "ab12ef00 asn: archived" ] || { echo "pkg-config consumer: $outcome"; exit 1; }
unset TREL_OSF_ROOT
(cd "$work/demo" && "$prefix/bin/dolvan" -q --resource dolvan.rsc ab12cd02 wfc ab12ef00 asn)
[ -f "$work/demo/osf/ingest/ab12cd02/wfc" ] || { echo "installed dolvan made no OSF"; exit 1; }
echo "install test passed"

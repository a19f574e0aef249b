#!/usr/bin/env bash
# deb_test.sh - builds the Debian package of the install (cpack -G DEB),
# installs it into a clean root with dpkg, and runs the installed dolvan on
# a copy of the example: once as a batch, once as a watching pipeline stage.
# Usage: deb_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/package") > "$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; exit 1; }
deb=$(find "$work/package" -maxdepth 1 -name 'dolvan_*.deb' | head -n 1)
[ -n "$deb" ] || { echo "cpack made no package"; cat "$work/cpack.log"; exit 1; }

# A clean root: an empty dpkg database and nothing else. The libraries the
# package depends on are the machine's (the check of dependencies is left to
# a real installation).
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"
dpkg --root="$root" --force-depends --force-script-chrootless -i "$deb" > "$work/dpkg.log" 2>&1 ||
    { cat "$work/dpkg.log"; exit 1; }
dpkg --root="$root" -s dolvan | grep -q '^Status: install ok installed' || { echo "dolvan not installed"; exit 1; }
for file in usr/bin/dolvan usr/bin/osf_present usr/bin/osf_create usr/bin/osf_update \
    usr/share/dolvan/schema.sql usr/lib/systemd/system/dolvan@.service; do
    [ -e "$root/$file" ] || { echo "the package lacks /$file"; exit 1; }
done
grep -q '^ExecStart=/usr/bin/dolvan ' "$root/usr/lib/systemd/system/dolvan@.service" ||
    { echo "the service unit does not start /usr/bin/dolvan"; exit 1; }

demo=$work/demo
cp -r "$source/examples/demo" "$demo"
sqlite3 "$demo/demo.db" < "$root/usr/share/dolvan/schema.sql"
sqlite3 "$demo/demo.db" < "$demo/seed.sql"
unset TREL_OSF_ROOT DSQUERY TREL_DB
cd "$demo"
"$root/usr/bin/dolvan" -q --resource dolvan.rsc ab12cd01 wfc
[ -f osf/ingest/ab12cd01/wfc ] || { echo "the installed dolvan made no OSF"; exit 1; }
printf 'TASK_STAGE_ID = AR\nPOLL_INTERVAL = 0.1\n' >> dolvan.rsc
TREL_OSF_ROOT=$demo/osf "$root/usr/bin/osf_create" -p dolvan -f ab12ef00 -t asn -c AR -s w
"$root/usr/bin/dolvan" -q --resource dolvan.rsc --watch --once > /dev/null
grep -q '^stage.AR=c$' osf/dolvan/ab12ef00/asn || { echo "the installed watch did not complete its stage"; exit 1; }
echo "deb test passed"

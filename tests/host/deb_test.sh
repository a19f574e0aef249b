#!/usr/bin/env bash
# deb_test.sh - the Debian package as an operator meets it. Builds it
# (cpack -G DEB) and checks it with lintian; installs it on this machine with
# dpkg and checks the service's user and directories; runs the installed
# unit's own ExecStart line, as the unit's user in the unit's working
# directory, on the bundled example until it has archived what its pipeline
# handed it, and checks the unit with systemd-analyze verify; installs it
# again over a changed resource file, which stays; then removes and purges
# it, twice: once with an instance's data left, which is kept with its user,
# once without, which leaves nothing.
#
# Usage: deb_test.sh BUILD_DIR SOURCE_DIR
#
# It installs into the system's own paths, so it needs root, runs one at a
# time on a machine (a lock in /run/lock, whatever build tree it comes
# from), refuses to touch a dolvan that it did not install, and leaves the
# machine without the package, its user and its directories, also when it
# fails. Exit status 77 (a skip) when it cannot run here, except under CI,
# where that is a failure.
set -euo pipefail
build=$1
source=$2

instance=example
package_test_lock=/run/lock/dolvan-package-test.lock
# Present while the package, its user or its directories may be this test's:
# a run that was killed (a CTest timeout) is cleaned up by the next.
installed_marker=/var/tmp/dolvan-package-test.installed
# What the package makes, besides its files.
made_paths=(/etc/dolvan /var/lib/dolvan /var/log/dolvan)

fail() {
    echo "deb test: $*" >&2
    exit 1
}

cannot_run() {
    [ -z "${CI:-}" ] || fail "cannot run: $*"
    echo "deb test skipped: $*"
    exit 77
}

[ "$(id -u)" -eq 0 ] || cannot_run "it installs a package with dpkg, which needs root"

work=$(mktemp -d)
watch_pid=

# dpkg_run ARGS...: dpkg with ARGS, its output in $work/dpkg.log; while
# another program holds dpkg's lock (an apt-get of another build), tried
# again until the lock is released, for at most 5 minutes.
dpkg_run() {
    local deadline=$((SECONDS + 300))
    until dpkg "$@" > "$work/dpkg.log" 2>&1; do
        if ! grep -q "locked by another process" "$work/dpkg.log" || [ $SECONDS -ge $deadline ]; then
            cat "$work/dpkg.log" >&2
            return 1
        fi
        sleep 1
    done
}

# Takes away everything this test (or a killed run of it) installed or made.
remove_what_the_test_made() {
    [ -e "$installed_marker" ] || return 0
    if dpkg-query -W -f='${Status}' dolvan 2> /dev/null | grep -qv "not-installed"; then
        dpkg_run --purge dolvan || true
    fi
    rm -rf "${made_paths[@]}"
    if getent passwd dolvan > /dev/null; then userdel dolvan; fi
    if getent group dolvan > /dev/null; then groupdel dolvan; fi
    rm -f "$installed_marker"
}

cleanup() {
    if [ -n "$watch_pid" ]; then
        kill -KILL "$watch_pid" 2> /dev/null || true
        wait "$watch_pid" 2> /dev/null || true
    fi
    remove_what_the_test_made
    rm -rf "$work"
}
trap cleanup EXIT

exec 9> "$package_test_lock"
flock -w 600 9 || fail "another package test held $package_test_lock for 10 minutes"
remove_what_the_test_made
if dpkg-query -W -f='${Status}' dolvan 2> /dev/null | grep -qv "not-installed" ||
    getent passwd dolvan > /dev/null || getent group dolvan > /dev/null; then
    cannot_run "a package, user or group dolvan is on this machine already; the test would replace it"
fi
for path in "${made_paths[@]}"; do
    [ ! -e "$path" ] || cannot_run "$path exists already; the test would replace it"
done

# What the test needs beyond the build's own packages, installed when
# missing: cpack reads the binaries' dependencies with file (and
# dpkg-shlibdeps, a build tool), and the checkers.
"$source/scripts/install-deps" file lintian systemd > "$work/install-deps.log" 2>&1 ||
    { cat "$work/install-deps.log" >&2; fail "scripts/install-deps file lintian systemd failed"; }

# ---- The package -------------------------------------------------------------
(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/package") > "$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log" >&2; fail "cpack -G DEB failed"; }
deb=$(find "$work/package" -maxdepth 1 -name 'dolvan_*.deb' | head -n 1)
[ -n "$deb" ] || { cat "$work/cpack.log" >&2; fail "cpack made no package"; }

lintian --fail-on error "$deb" > "$work/lintian.log" 2>&1 ||
    { grep -v "root privileges" "$work/lintian.log" >&2; fail "lintian reports errors in $(basename "$deb")"; }

version=$(dpkg-deb -f "$deb" Version)
dpkg-deb -x "$deb" "$work/contents"
changelog_top=$(gzip -dc "$work/contents/usr/share/doc/dolvan/changelog.gz" | head -n 1)
[[ "$changelog_top" == "dolvan ($version) "* ]] ||
    fail "the changelog's latest entry is not of version $version: $changelog_top"

# ---- Installed ---------------------------------------------------------------
touch "$installed_marker"
dpkg_run -i "$deb" || fail "dpkg -i $(basename "$deb") failed"
dpkg-query -W -f='${Status}' dolvan | grep -q "install ok installed" || fail "dolvan is not installed"

unit=/usr/lib/systemd/system/dolvan@.service
[ -f "$unit" ] || fail "the package installed no $unit"
# unit_item KEY: the value of KEY= in the unit, for this instance.
unit_item() {
    local value
    value=$(sed -n "s/^$1=//p" "$unit")
    [ -n "$value" ] || fail "the unit has no $1="
    value=${value//%i/$instance}
    [[ "$value" != *%* ]] || fail "the unit's $1= holds a specifier the test does not replace: $value"
    echo "$value"
}
user=$(unit_item User)
group=$(unit_item Group)
working_directory=$(unit_item WorkingDirectory)
umask_value=$(unit_item UMask)
exec_line=$(unit_item ExecStart)
[[ "$exec_line" == /* ]] || fail "the unit's ExecStart= does not start with a program's path: $exec_line"
read -ra exec_words <<< "$exec_line"

# The unit's user: a system account without a login, whose group is the
# unit's group and whose home is /var/lib/dolvan.
account=$(getent passwd "$user") || fail "the unit's user $user does not exist"
IFS=: read -r _ _ uid gid _ home shell <<< "$account"
[ "$uid" -lt 1000 ] || fail "the user $user is not a system user (uid $uid)"
[ "$(getent group "$gid" | cut -d: -f1)" = "$group" ] || fail "the primary group of $user is not the unit's group $group"
[ "$home" = /var/lib/dolvan ] || fail "the home of $user is $home, not /var/lib/dolvan"
[ "$shell" = /usr/sbin/nologin ] || fail "the user $user has the shell $shell, not /usr/sbin/nologin"

# expect_directory PATH OWNER MODE: PATH is a directory with OWNER
# (user:group) and MODE (octal, as stat gives it).
expect_directory() {
    [ -d "$1" ] || fail "$1 is missing"
    local found
    found=$(stat -c '%U:%G %a' "$1")
    [ "$found" = "$2 $3" ] || fail "$1 has owner and mode $found, not $2 $3"
}
check_made_directories() {
    expect_directory /etc/dolvan "root:$group" 750
    expect_directory /var/lib/dolvan "$user:$group" 750
    expect_directory /var/log/dolvan "$user:adm" 2750
}
check_made_directories

conffiles=$(dpkg-query -W -f='${Conffiles}' dolvan | awk 'NF { print $1 }' | sort | tr '\n' ' ')
[ "$conffiles" = "/etc/dolvan/$instance.path /etc/dolvan/$instance.rsc " ] ||
    fail "the package's configuration files are '$conffiles', not the example's resource and path files"

verify_output=$(systemd-analyze verify "dolvan@$instance.service" 2>&1) ||
    fail "systemd-analyze verify dolvan@$instance.service failed: $verify_output"
# It reports some faults (an unknown value) only as a message.
[ -z "$verify_output" ] || fail "systemd-analyze verify dolvan@$instance.service: $verify_output"

# ---- The service on the example ----------------------------------------------
# exec_as_service_user COMMAND...: becomes COMMAND (so only in a subshell or
# a background job, whose process id is then COMMAND's), in the working
# directory as the unit's user and group, with the unit's umask and the
# environment that systemd gives a system service (a sanitizer build's
# settings kept), standard input from /dev/null.
exec_as_service_user() {
    local environment=(PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
        HOME="$home" USER="$user" LOGNAME="$user" SHELL="$shell")
    [ -z "${ASAN_OPTIONS:-}" ] || environment+=(ASAN_OPTIONS="$ASAN_OPTIONS")
    [ -z "${UBSAN_OPTIONS:-}" ] || environment+=(UBSAN_OPTIONS="$UBSAN_OPTIONS")
    cd "$working_directory"
    umask "$umask_value"
    exec setpriv --reuid="$user" --regid="$group" --init-groups env -i "${environment[@]}" "$@" < /dev/null
}
# as_service_user COMMAND...: the same, run to its end.
as_service_user() {
    (exec_as_service_user "$@")
}

# The instance's directory as README's Install section sets it up: the
# example's datasets and trailer log directory, and its database made by the
# installed dolvan db upgrade and filled with the example's reference rows.
install -d -o "$user" -g "$group" -m 0750 "$working_directory"
cp -r "$source/examples/demo/data" "$source/examples/demo/logs" "$source/examples/demo/seed.sql" "$working_directory/"
chown -R "$user:$group" "$working_directory"
make_database() {
    as_service_user sh -c ': > demo.db && /usr/bin/dolvan db upgrade --resource /etc/dolvan/'"$instance"'.rsc > /dev/null &&
        sqlite3 demo.db < seed.sql'
}
make_database || fail "the example's database could not be made"
as_service_user mkdir osf

# What an upstream stage does: two datasets handed to the stage AR of the
# instance's pipeline path.
datasets=("ab12cd01 wfc" "ab12ef00 asn")
for dataset in "${datasets[@]}"; do
    read -r name data_id <<< "$dataset"
    as_service_user env TREL_OSF_ROOT="$working_directory/osf" osf_create -p "$instance" -f "$name" -t "$data_id" -c AR -s w ||
        fail "osf_create of $name $data_id failed"
done

exec_as_service_user "${exec_words[@]}" > "$work/service.out" 2>&1 &
watch_pid=$!
# stage_done DATASET: the stage AR of DATASET's OSF is complete.
stage_done() {
    read -r name data_id <<< "$1"
    grep -qx 'stage.AR=c' "$working_directory/osf/$instance/$name/$data_id" 2> /dev/null
}
deadline=$((SECONDS + 120))
for dataset in "${datasets[@]}"; do
    until stage_done "$dataset"; do
        kill -0 "$watch_pid" 2> /dev/null ||
            { cat "$work/service.out" >&2; fail "the service's ExecStart ended before archiving $dataset"; }
        [ $SECONDS -lt $deadline ] || { cat "$work/service.out" >&2; fail "the service did not archive $dataset in 120 s"; }
        sleep 0.1
    done
done
kill -TERM "$watch_pid"
status=0
wait "$watch_pid" || status=$?
watch_pid=
[ "$status" -eq 0 ] || { cat "$work/service.out" >&2; fail "the service ended with status $status after SIGTERM, not 0"; }

log=/var/log/dolvan/$instance.log
[ "$(stat -c %U "$log" 2> /dev/null)" = "$user" ] || fail "the service wrote no log $log of its own"
for dataset in "${datasets[@]}"; do
    read -r name data_id <<< "$dataset"
    grep -q "\[$name $data_id\] archived: " "$log" || { cat "$log" >&2; fail "the log does not say $name $data_id was archived"; }
    [ -f "$working_directory/osf/ingest/$name/$data_id" ] || fail "the service created no ingest OSF for $name"
done
rows=$(sqlite3 "$working_directory/demo.db" "SELECT count(*) FROM vams_archive")
[ "$rows" -eq 2 ] || fail "vams_archive holds $rows rows after the service, not 2"
as_service_user "${exec_words[0]}" -q --resource "/etc/dolvan/$instance.rsc" verify ab12cd01 wfc ab12ef00 asn \
    > "$work/verify.out" 2>&1 || { cat "$work/verify.out" >&2; fail "verify of what the service archived failed"; }
not_the_users=$(find "$working_directory" /var/log/dolvan ! -user "$user")
[ -z "$not_the_users" ] || fail "the service left files that are not its user's: $not_the_users"

# ---- Installed again: the changed resource file stays ------------------------
echo "! changed by the operator" >> "/etc/dolvan/$instance.rsc"
dpkg_run -i "$deb" || fail "dpkg -i over the installed package failed"
grep -qx "! changed by the operator" "/etc/dolvan/$instance.rsc" || fail "installing again replaced the changed /etc/dolvan/$instance.rsc"
[ "$(id -u "$user")" = "$uid" ] || fail "installing again gave the user $user another uid"
check_made_directories

# ---- Removed, then purged with an instance's data left -------------------------
# expect_left PATH... -- PATH...: what stays, then what is gone.
expect_left() {
    local present=1 path
    for path in "$@"; do
        if [ "$path" = -- ]; then
            present=0
        elif [ $present -eq 1 ]; then
            [ -e "$path" ] || fail "$path is gone, but should be left"
        else
            [ ! -e "$path" ] || fail "$path is left, but should be gone"
        fi
    done
}
dpkg_run -r dolvan || fail "dpkg -r dolvan failed"
dpkg-query -W -f='${Status}' dolvan | grep -q "deinstall ok config-files" || fail "dolvan is not removed with its configuration kept"
expect_left "/etc/dolvan/$instance.rsc" "/etc/dolvan/$instance.path" "$working_directory/demo.db" "$log" \
    -- /usr/bin/dolvan /usr/bin/osf_create /usr/lib/libdolvan.so.0 "$unit"
getent passwd "$user" > /dev/null || fail "dpkg -r removed the user $user"

echo "! the operator's own" > /etc/dolvan/site.rsc
dpkg_run --purge dolvan || fail "dpkg --purge dolvan failed"
dpkg-query -W -f='${Status}' dolvan 2> /dev/null | grep -qv "not-installed" && fail "dolvan is still known to dpkg after purge"
expect_left /etc/dolvan/site.rsc "$working_directory/demo.db" \
    -- "/etc/dolvan/$instance.rsc" "/etc/dolvan/$instance.path" /var/log/dolvan
getent passwd "$user" > /dev/null || fail "purge removed the user $user, who owns the data left in /var/lib/dolvan"

# ---- Purged with nothing left: nothing of the package stays ------------------
rm -rf "$working_directory" /etc/dolvan/site.rsc
dpkg_run -i "$deb" || fail "dpkg -i after purge failed"
dpkg_run --purge dolvan || fail "dpkg --purge dolvan without data failed"
expect_left -- "${made_paths[@]}"
getent passwd "$user" > /dev/null && fail "purge without data left the user $user"
getent group "$group" > /dev/null && fail "purge without data left the group $group"
rm -f "$installed_marker"
echo "deb test passed"

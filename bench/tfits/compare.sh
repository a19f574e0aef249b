#!/usr/bin/env bash
# compare.sh [BUILD_DIR] - times the trailer conversion of a 400,000-line text
# (about 40 MB) with tfits_convert against astropy writing the same table and
# against cp of the resulting FITS file, all in one run: median wall time of
# RUNS runs each (default 5, interleaved), peak memory, and the ratios.
# BUILD_DIR is a build configured with -DDOLVAN_BUILD_BENCH=ON (default
# build/bench); LINES changes the size of the text; JSON names a file that
# receives every run's time and the peaks as JSON (for bench/run).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$top/build/bench}
convert=$build/bench/tfits/tfits_convert
runs=${RUNS:-5}
lines=${LINES:-400000}
python=/usr/bin/python3

if [ ! -x "$convert" ]; then
  echo "compare.sh: $convert is missing; build the target tfits_convert first" >&2
  exit 1
fi
work=$(mktemp -d)
# The scratch files go at the end, also when a signal ends the script (bash
# runs the EXIT trap on a signal only when that signal is trapped too).
trap 'rm -rf "$work"' EXIT
trap 'exit 143' TERM INT
"$convert" --make-text "$work/trailer.trl" "$lines"

"$python" - "$convert" "$work" "$runs" "${JSON:-}" "$lines" <<'PYTHON'
import json
import os
import statistics
import sys
import time

convert, work, runs, json_file, lines = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], int(sys.argv[5])
text = os.path.join(work, "trailer.trl")
ours = os.path.join(work, "trailer_trl.fits")

# astropy writing the same table: one A132 column TEXT_FILE, each line on its
# rows of 132 characters.
ASTROPY = r"""
import sys
from astropy.io import fits
with open(sys.argv[1], 'rb') as f:
    lines = f.read().split(b'\n')
if lines and lines[-1] == b'':
    lines.pop()
rows = [line[at:at + 132] for line in lines for at in range(0, max(len(line), 1), 132)]
column = fits.Column(name='TEXT_FILE', format='A132', array=rows)
table = fits.TableHDU.from_columns([column], name='trl')
fits.HDUList([fits.PrimaryHDU(), table]).writeto(sys.argv[2], overwrite=True)
"""

GNU_TIME = "/usr/bin/time"
commands = {
    "tfits_convert": [convert, ours, text],
    "astropy": [sys.executable, "-c", ASTROPY, text, os.path.join(work, "astropy.fits")],
    "cp": ["/bin/cp", ours, os.path.join(work, "copy.fits")],
}


def run(argv):
    start = time.perf_counter()
    pid = os.posix_spawn(argv[0], argv, os.environ)
    _, status, usage = os.wait4(pid, 0)
    elapsed = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit("compare.sh: %s failed" % argv[0])
    return elapsed, usage.ru_maxrss


def peak_kib(argv):
    """Peak resident memory of one run. A child started from this process
    inherits this interpreter's high-water mark, so GNU time, a small
    process, starts it when it is there."""
    if not os.access(GNU_TIME, os.X_OK):
        return run(argv)[1]
    report = os.path.join(work, "peak")
    run([GNU_TIME, "-f", "%M", "-o", report] + argv)
    with open(report) as f:
        return int(f.read().split()[-1])


times = {name: [] for name in commands}
# Warm-up: the text in the page cache, every output already in place, so
# that each run replaces an existing file.
peaks = {name: peak_kib(argv) for name, argv in commands.items()}
for _ in range(runs):
    for name, argv in commands.items():
        times[name].append(run(argv)[0])

median = {name: statistics.median(values) for name, values in times.items()}
print("text: %d bytes; FITS file: %d bytes; %d runs each" % (os.path.getsize(text), os.path.getsize(ours), runs))
print("%-14s %12s %14s" % ("", "median (s)", "peak (MiB)"))
for name in commands:
    print("%-14s %12.4f %14.1f" % (name, median[name], peaks[name] / 1024.0))
print("tfits_convert / cp      = %.2f (target at most 1.6)" % (median["tfits_convert"] / median["cp"]))
print("tfits_convert / astropy = %.3f" % (median["tfits_convert"] / median["astropy"]))
print("tfits_convert peak      = %.1f MiB (target at most 16)" % (peaks["tfits_convert"] / 1024.0))
if json_file:
    with open(json_file, "w") as out:
        json.dump({"lines": lines, "text_bytes": os.path.getsize(text),
                   "fits_bytes": os.path.getsize(ours), "seconds": times, "peak_kib": peaks}, out, indent=1)
PYTHON

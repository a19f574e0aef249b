"""benchlib - what every measure script of bench/ shares: its command line,
its report, running programs, and the statistics of its figures.

A measure is a script bench/<area>/measure that bench/run starts as

    measure --build BUILD --work WORK --out OUT --json REPORT [--smoke | --quick]

BUILD is the build directory holding the executables (configured with
-DDOLVAN_BUILD_BENCH=ON); WORK an empty scratch directory on the disk being
measured, removed by bench/run afterwards; OUT the directory for files that
the report links (a plot); REPORT the JSON file the measure writes. --smoke
runs the measure once at a tiny size, only to prove that it still works;
--quick runs fewer repetitions. A measure written in Python calls
measure_main(function, ...) and leaves all of this to this module; one written
in another language follows the same command line and writes the same report:

    {"title": "...",                      the heading of its section
     "summary": [{"measure": "...", "figure": "...", "target": "...", "met": true}],
     "section": ["markdown line", ...],   the body of its section in RESULTS.md
     "figures": {...}}                    its raw figures, kept in results.json

Exit status 0 when the measure ran (whether its targets were met or not),
non-zero with a message on the standard error stream when it could not.
Whatever a measure starts (servers, processes, files outside WORK) it stops
or removes before it exits, also when it fails or is ended by SIGTERM or
SIGINT: measure_main turns both signals into an exception, so `finally`
blocks and context managers run.
"""
import argparse
import json
import os
import signal
import sqlite3
import statistics
import subprocess
import sys
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class Measure_failed(Exception):
    """A measure could not run; its text says why."""


class Ended(BaseException):
    """The measure was ended by a signal (bench/run's time limit, Ctrl-C)."""


def say(name, text):
    print("%s: %s" % (name, text), file=sys.stderr, flush=True)


def run(argv, **options):
    """Runs argv and returns its standard output; a non-zero exit status
    fails the measure with the end of the program's output."""
    completed = subprocess.run(argv, capture_output=True, text=True, **options)
    if completed.returncode != 0:
        raise Measure_failed("%s exited with status %d: %s" % (os.path.basename(argv[0]), completed.returncode,
                                                               (completed.stderr or completed.stdout).strip()[-600:]))
    return completed.stdout


def sqlite_script(database, script):
    """Runs `script` on the SQLite file `database` and closes the connection
    at once. Python's own connection, left to its context manager, stays
    open until the garbage collector frees it (its statement cache refers
    back to it), and with it the database's -wal and -shm files: a measure
    that then moves the database aside would leave them to the new database
    of that name, whose next user reads them and fails ("disk I/O error")."""
    connection = sqlite3.connect(database)
    try:
        with connection:
            connection.executescript(script)
    finally:
        connection.close()


def sqlite_value(database, query):
    """The first column of the first row of `query` on the SQLite file
    `database`; the connection is closed at once (see sqlite_script)."""
    connection = sqlite3.connect(database)
    try:
        return connection.execute(query).fetchone()[0]
    finally:
        connection.close()


# ---- statistics ---------------------------------------------------------


def summary(values):
    """Median, smallest and largest of a list of figures, and their count."""
    return {"median": statistics.median(values), "min": min(values), "max": max(values), "n": len(values)}


def ratio(numerators, denominators):
    """The ratio of the medians, with the spread of the ratios of the runs
    made side by side (the i-th of each list)."""
    pairs = [a / b for a, b in zip(numerators, denominators)]
    figure = summary(pairs)
    figure["median"] = statistics.median(numerators) / statistics.median(denominators)
    return figure


FLOOR_WORKER = os.path.join(TOP, "bench", "floor", "floor_worker")


def run_floor(work, datasets, processes, backend, claims=None):
    """The parallel floor: `processes` bare processes (bench/floor/floor_worker)
    doing the file and database work of `datasets` ((name, data id) pairs)
    dealt round-robin in `work`, as that many dolvan processes do it;
    `backend` is ["--pg", URI] or ["--sqlite", FILE], `claims` the watched
    pipeline path whose OSFs are claimed and marked too. Returns the wall
    time in seconds."""
    lists = []
    for index in range(processes):
        path = os.path.join(work, "floor%d.list" % index)
        with open(path, "w") as part:
            part.writelines("%s %s\n" % pair for pair in datasets[index::processes])
        lists.append(path)
    extra = ["--claims", claims] if claims else []
    start = time.perf_counter()
    running = [subprocess.Popen([FLOOR_WORKER, "--work", work, "--list", path] + backend + extra)
               for path in lists]
    statuses = [process.wait() for process in running]
    elapsed = time.perf_counter() - start
    if any(statuses):
        raise Measure_failed("a floor process of %d failed (exit statuses %s)" % (processes, statuses))
    return elapsed


def bounded_processes(wanted):
    """`wanted` concurrent processes, or as many as the machine has logical
    CPUs when it has fewer: on a small machine every measure still runs,
    with the counts it can give (bench/run's header says the bound)."""
    return max(1, min(wanted, os.cpu_count() or 1))


def spread(figure, form="%.3g"):
    """A summary as "median (smallest–largest)"."""
    return (form + " (" + form + "–" + form + ")") % (figure["median"], figure["min"], figure["max"])


def row(measure, figure, target, met):
    """One line of the summary table of RESULTS.md."""
    return {"measure": measure, "figure": figure, "target": target, "met": bool(met)}


# ---- the command line ---------------------------------------------------


class Context:
    """What bench/run hands a measure: see the module's comment."""

    def __init__(self, args):
        self.build = os.path.abspath(args.build)
        self.work = os.path.abspath(args.work)
        self.out = os.path.abspath(args.out)
        self.smoke = args.smoke
        self.quick = args.quick

    def repeats(self, full, quick, smoke=1):
        """The repetitions of this run's kind."""
        return smoke if self.smoke else quick if self.quick else full

    def built(self, relative):
        """The executable `relative` of the build; fails when it is missing."""
        path = os.path.join(self.build, relative)
        if not os.access(path, os.X_OK):
            raise Measure_failed(path + " is missing; build the bench targets (bench/run without --no-build)")
        return path


def _end_on_signal(number, frame):
    raise Ended("ended by signal %d" % number)


def measure_main(name, function):
    """Runs `function(context)` as the measure `name` and writes its report;
    `function` returns the report's dictionary (title, summary, section,
    figures). Exits with 0 when the measure ran, 1 when it failed."""
    parser = argparse.ArgumentParser(prog=name)
    parser.add_argument("--build", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--json", required=True)
    kind = parser.add_mutually_exclusive_group()
    kind.add_argument("--smoke", action="store_true")
    kind.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    context = Context(args)
    signal.signal(signal.SIGTERM, _end_on_signal)
    signal.signal(signal.SIGINT, _end_on_signal)
    try:
        report = function(context)
    except (Measure_failed, OSError, ValueError, KeyError, subprocess.SubprocessError) as failure:
        say(name, "failed: %s" % failure)
        return 1
    except Ended as ended:
        say(name, str(ended))
        return 1
    with open(args.json, "w") as out:
        json.dump(report, out, indent=1)
    return 0

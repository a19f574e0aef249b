#!/usr/bin/python3
"""plot.py - the time per dataset of the growth measure as a PNG.

Usage: /usr/bin/python3 bench/growth/plot.py FIGURES_JSON PNG TARGET

Reads the figures the growth measure wrote and draws, for each database, the
time per dataset of the archive run against the archive_files rows the
database held (medians, with bars from the smallest to the largest run), and
each database's target: TARGET times its time per dataset on empty tables.
Exit status 1 with a message when the file holds no sizes (nothing is
written then).
"""
import json
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

BACKENDS = [("SQLite", "tab:blue"), ("PostgreSQL", "tab:orange")]


def label(size):
    if size == 0:
        return "empty"
    for unit, name in ((1_000_000, "M"), (1_000, "k")):
        if size >= unit:
            return "%g%s" % (size / unit, name)
    return str(size)


def main():
    if len(sys.argv) != 4:
        sys.exit("usage: plot.py FIGURES_JSON PNG TARGET")
    with open(sys.argv[1]) as data:
        figures = json.load(data)
    target = float(sys.argv[3])
    sizes = figures.get("sizes")
    if not sizes:
        sys.exit("plot.py: %s holds no sizes" % sys.argv[1])
    # The sizes grow tenfold but start at 0: evenly spaced places, labelled.
    places = list(range(len(sizes)))
    fig, axes = plt.subplots(figsize=(7.5, 4.8), dpi=110)
    for backend, colour in BACKENDS:
        if backend not in figures:
            continue
        cells = [figures[backend]["sizes"][str(size)]["ms_per_dataset"] for size in sizes]
        medians = [cell["median"] for cell in cells]
        below = [cell["median"] - cell["min"] for cell in cells]
        above = [cell["max"] - cell["median"] for cell in cells]
        axes.errorbar(places, medians, yerr=[below, above], label=backend, color=colour, linewidth=2, marker="o",
                      markersize=4, capsize=3)
        limit = target * medians[0]
        axes.axhline(limit, color=colour, linewidth=1, linestyle=(0, (6, 3)))
        axes.annotate("%s target: %.1f × empty" % (backend, target), (places[0], limit), textcoords="offset points",
                      xytext=(4, 4), fontsize=8, color=colour)
    axes.set_xticks(places)
    axes.set_xticklabels([label(size) for size in sizes])
    axes.set_ylim(bottom=0)
    axes.set_xlabel("archive_files rows already in the database")
    axes.set_ylabel("time per dataset (ms)")
    axes.set_title("The archive run as the archive grows", fontsize=10)
    axes.grid(True, which="major", alpha=0.3)
    axes.legend(fontsize=8, loc="lower right")
    fig.tight_layout()
    fig.savefig(sys.argv[2])


if __name__ == "__main__":
    main()

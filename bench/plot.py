#!/usr/bin/python3
"""plot.py - the scaling curves of bench/run as a PNG.

Usage: /usr/bin/python3 bench/plot.py RESULTS_JSON PNG

Reads the results bench/run wrote (build/bench/results.json) and draws, for
the dataset sizes of the scaling measure, the time per member of the whole
run and of its main steps (medians, with bars from the smallest to the
largest run), and the target: 1.5 times the whole run's time per member at
the smallest size. Exit status 1 with a message when the results hold no
scaling figures (nothing is written then).
"""
import json
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

STEPS = [("total", "whole run", "-", 2.5), ("copies", "copies", "--", 1.5), ("records", "records", "--", 1.5),
         ("flush", "flush", ":", 1.5), ("assembly", "assembly", ":", 1.5), ("gathering", "gathering", "-.", 1.0)]
TARGET = 1.5


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: plot.py RESULTS_JSON PNG")
    with open(sys.argv[1]) as data:
        results = json.load(data)
    figures = results.get("scaling", {}).get("figures")
    if not figures:
        sys.exit("plot.py: %s holds no scaling figures" % sys.argv[1])
    sizes = sorted(figures["sizes"], key=int)
    members = [int(size) for size in sizes]
    fig, axes = plt.subplots(figsize=(7.5, 4.8), dpi=110)
    for step, label, style, width in STEPS:
        cells = [figures["sizes"][size][step] for size in sizes]
        medians = [cell["median"] for cell in cells]
        below = [cell["median"] - cell["min"] for cell in cells]
        above = [cell["max"] - cell["median"] for cell in cells]
        axes.errorbar(members, medians, yerr=[below, above], label=label, linestyle=style, linewidth=width,
                      marker="o", markersize=4, capsize=3)
    limit = TARGET * figures["sizes"][sizes[0]]["total"]["median"]
    axes.axhline(limit, color="grey", linewidth=1, linestyle=(0, (6, 3)))
    axes.annotate("target: %.1f × whole run at %s" % (TARGET, f"{members[0]:,}"), (members[0], limit),
                  textcoords="offset points", xytext=(4, 4), fontsize=8, color="grey")
    axes.set_xscale("log")
    axes.set_xticks(members)
    axes.set_xticklabels([f"{count:,}" for count in members])
    axes.set_ylim(bottom=0)
    axes.set_xlabel("members of the dataset")
    axes.set_ylabel("time per member (µs)")
    axes.set_title("One dataset through the archive run (%s)" % results.get("date", ""), fontsize=10)
    axes.grid(True, which="major", alpha=0.3)
    axes.legend(fontsize=8, loc="upper right")
    fig.tight_layout()
    fig.savefig(sys.argv[2])


if __name__ == "__main__":
    main()

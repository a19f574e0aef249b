#!/usr/bin/python3
"""plot.py - the scaling curves of the scaling measure as a PNG.

Usage: /usr/bin/python3 bench/scaling/plot.py FIGURES_JSON PNG TARGET TITLE

Reads the figures the scaling measure wrote and draws, for its dataset sizes,
the time per member of the whole run and of its main steps (medians, with
bars from the smallest to the largest run), and the target: TARGET times the
whole run's time per member at the smallest size. A step the figures lack is
left out. Exit status 1 with a message when the file holds no sizes (nothing
is written then).
"""
import json
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

STEPS = [("total", "whole run", "-", 2.5), ("copies", "copies", "--", 1.5), ("records", "records", "--", 1.5),
         ("flush", "flush", ":", 1.5), ("assembly", "assembly", ":", 1.5), ("gathering", "gathering", "-.", 1.0)]


def main():
    if len(sys.argv) != 5:
        sys.exit("usage: plot.py FIGURES_JSON PNG TARGET TITLE")
    with open(sys.argv[1]) as data:
        figures = json.load(data)
    target = float(sys.argv[3])
    if not figures.get("sizes"):
        sys.exit("plot.py: %s holds no sizes" % sys.argv[1])
    sizes = sorted(figures["sizes"], key=int)
    members = [int(size) for size in sizes]
    fig, axes = plt.subplots(figsize=(7.5, 4.8), dpi=110)
    for step, label, style, width in STEPS:
        if any(step not in figures["sizes"][size] for size in sizes):
            continue
        cells = [figures["sizes"][size][step] for size in sizes]
        medians = [cell["median"] for cell in cells]
        below = [cell["median"] - cell["min"] for cell in cells]
        above = [cell["max"] - cell["median"] for cell in cells]
        axes.errorbar(members, medians, yerr=[below, above], label=label, linestyle=style, linewidth=width,
                      marker="o", markersize=4, capsize=3)
    limit = target * figures["sizes"][sizes[0]]["total"]["median"]
    axes.axhline(limit, color="grey", linewidth=1, linestyle=(0, (6, 3)))
    axes.annotate("target: %.1f × whole run at %s" % (target, f"{members[0]:,}"), (members[0], limit),
                  textcoords="offset points", xytext=(4, 4), fontsize=8, color="grey")
    axes.set_xscale("log")
    axes.set_xticks(members)
    axes.set_xticklabels([f"{count:,}" for count in members])
    axes.set_ylim(bottom=0)
    axes.set_xlabel("members of the dataset")
    axes.set_ylabel("time per member (µs)")
    axes.set_title(sys.argv[4], fontsize=10)
    axes.grid(True, which="major", alpha=0.3)
    axes.legend(fontsize=8, loc="upper right")
    fig.tight_layout()
    fig.savefig(sys.argv[2])


if __name__ == "__main__":
    main()

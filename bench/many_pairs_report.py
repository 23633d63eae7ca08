#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""The tables of bench/many_pairs.sh, from the raw figures it wrote (one line a measurement).

  bench/many_pairs_report.py RAW TOTAL_MIB IDLE_PAIRS

Every ratio is ferrox's against the other relay, taken run by run (the runs were
interleaved) and then the median: throughput as ferrox's / the other's (above 1 is faster),
CPU, round trips and memory as ferrox's / the other's (below 1 is less). "haproxy" in a goal
is whichever of its two ways (splice-auto or copying) did better in that row.
"""
import statistics
import sys
from collections import defaultdict

GIB = 1 << 30
RELAYS = ["ferrox", "socat", "haproxy-splice", "haproxy-copy", "ceiling"]


def load(path):
    rows = defaultdict(dict)  # (kind, count) -> relay -> {run: [figures]}
    single = {}  # (kind, relay) -> [figures]
    with open(path) as raw:
        for line in raw:
            words = line.split()
            if words[0] in ("base", "bulk-end"):
                single[(words[0], words[1])] = [float(w) for w in words[2:]]
                continue
            kind, count, run, relay = words[0], int(words[1]), int(words[2]), words[3]
            figures = [float(w) for w in words[4:]]
            rows[(kind, count)].setdefault(relay, {})[run] = figures
    return rows, single


def median_of(runs, pick):
    return statistics.median(pick(f) for f in runs.values())


def paired(a, b, pick):
    """Median of pick(a)/pick(b) over the runs both have."""
    ratios = [pick(a[run]) / pick(b[run]) for run in a if run in b and pick(b[run]) > 0]
    return statistics.median(ratios) if ratios else None


def fmt(value, digits=2):
    return "-" if value is None else f"{value:.{digits}f}"


def main():
    path, total_mib, idle_pairs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    rows, single = load(path)
    present = [r for r in RELAYS if any(r in by for by in rows.values())]
    shown = [r for r in present if r != "ceiling"] + (["ceiling"] if "ceiling" in present else [])
    counts = sorted(c for kind, c in rows if kind == "bulk")
    table = []

    def pairs(count):
        return f"{count} bulk pair" + ("s" if count > 1 else "")

    def bulk_bytes(count):
        return total_mib * (1 << 20) // count * count

    def gbps(count):
        return lambda f: bulk_bytes(count) / f[0] / 1e9

    def cpu_per_gib(count):
        return lambda f: f[1] / (bulk_bytes(count) / GIB)

    def rtt(index):
        return lambda f: f[index]

    measures = []  # (label, kind, count, pick, higher_is_better, digits)
    for count in counts:
        measures.append((f"throughput, {pairs(count)} (GB/s)", "bulk", count, gbps(count), True, 2))
    for count in counts:
        measures.append((f"relay CPU s per GiB, {pairs(count)}", "bulk", count, cpu_per_gib(count), False, 2))
    measures.append(("round trip, 100 pairs in ping-pong: median (us)", "rtt100", 100, rtt(0), False, 0))
    measures.append(("round trip, 100 pairs in ping-pong: p99 (us)", "rtt100", 100, rtt(1), False, 0))
    measures.append(("round trip, 1 pair alone: median (us)", "rtt1", 1, rtt(0), False, 0))
    measures.append(("round trip, 1 pair alone: p99 (us)", "rtt1", 1, rtt(1), False, 0))
    for which, words in (("none", "beside none open"), ("idle", f"beside {idle_pairs} idle pairs")):
        measures.append((f"round trip, 1 pair {words}: median (us)", f"rtt1-{which}", 1, rtt(0), False, 0))
        measures.append((f"round trip, 1 pair {words}: p99 (us)", f"rtt1-{which}", 1, rtt(1), False, 0))

    print()
    print("| measure | " + " | ".join(shown) + " |")
    print("|---|" + "---|" * len(shown))
    for label, kind, count, pick, _, digits in measures:
        by = rows.get((kind, count), {})
        cells = [fmt(median_of(by[r], pick), digits) if r in by else "-" for r in shown]
        print(f"| {label} | " + " | ".join(cells) + " |")

    idle = rows.get(("idle", idle_pairs), {})
    # idle figures: before_hwm before_pss held_hwm held_pss cpu_before cpu_after closed opened_s
    def idle_cell(relay, pick, digits=0):
        if relay not in idle:
            return "-"
        if relay == "socat" and pick is per_pair:
            return "a process a pair: Pss"  # its parent's VmHWM holds none of them
        return fmt(pick(idle[relay][0]), digits)

    def per_pair(f):
        return (f[2] - f[0]) / idle_pairs

    def per_pair_pss(f):
        return (f[3] - f[1]) / idle_pairs

    extra = [
        (f"relay CPU s over 10 idle s, {idle_pairs} idle pairs", lambda f: f[5] - f[4], 2),
        (f"seconds to open the {idle_pairs} idle pairs", lambda f: f[7], 1),
        ("idle pairs the relay closed early", lambda f: f[6], 0),
        ("VmHWM at start (KiB)", lambda f: f[0], 0),
        (f"VmHWM with {idle_pairs} idle pairs (KiB)", lambda f: f[2], 0),
        ("VmHWM per idle pair (KiB)", per_pair, 2),
        ("Pss per idle pair, every process of the relay (KiB)", per_pair_pss, 2),
    ]
    for label, pick, digits in extra:
        print(f"| {label} | " + " | ".join(idle_cell(r, pick, digits) for r in shown) + " |")
    cells = []
    for r in shown:
        end = single.get(("bulk-end", r))
        cells.append("-" if end is None else f"{end[0]:.0f}")
    print(f"| VmHWM after the bulk runs, up to {max(counts) if counts else 0} pairs (KiB) | " + " | ".join(cells) + " |")
    biggest = rows.get(("bulk", max(counts)), {}) if counts else {}
    cells = [fmt(median_of(biggest[r], lambda f: f[3]), 0) if r in biggest else "-" for r in shown]
    print(f"| Pss of every process, halfway through {max(counts) if counts else 0} bulk pairs (KiB) | " + " | ".join(cells) + " |")

    if "ferrox" not in present:
        return
    print()
    print("| goal | ferrox / haproxy (the better way) | ferrox / socat | met |")
    print("|---|---|---|---|")

    def best_haproxy(by, pick, higher):
        ways = [w for w in ("haproxy-splice", "haproxy-copy") if w in by]
        if not ways:
            return None
        key = lambda w: median_of(by[w], pick)
        return max(ways, key=key) if higher else min(ways, key=key)

    for label, kind, count, pick, higher, _ in measures:
        if kind in ("rtt1-none", "rtt1-idle"):
            continue
        by = rows.get((kind, count), {})
        if "ferrox" not in by:
            continue
        way = best_haproxy(by, pick, higher)
        vs_h = paired(by["ferrox"], by[way], pick) if way else None
        vs_s = paired(by["ferrox"], by["socat"], pick) if "socat" in by else None
        if kind == "bulk":
            met = (vs_h is None or (vs_h >= 1 if higher else vs_h <= 1)) and (
                vs_s is None or (vs_s > 1 if higher else vs_s < 1))
            goal = ("at least haproxy's, above socat's" if higher
                    else "at most haproxy's, below socat's")
        else:
            met = vs_h is None or vs_h <= 1
            goal = "at most haproxy's"
        print(f"| {label}: {goal} | {fmt(vs_h)} ({way or '-'}) | {fmt(vs_s)} | {'met' if met else 'not met'} |")
    with_idle = rows.get(("rtt1-idle", 1), {}).get("ferrox")
    without = rows.get(("rtt1-none", 1), {}).get("ferrox")
    if with_idle and without:
        for index, name in ((0, "median"), (1, "p99")):
            ratio = paired(with_idle, without, rtt(index))
            met = "met" if ratio <= 1.10 else "not met"
            print(f"| round trip {name} with {idle_pairs} idle pairs within 10% of none open | "
                  f"with / without: {fmt(ratio)} | | {met} |")
    if "ferrox" in idle:
        cpu = idle["ferrox"][0][5] - idle["ferrox"][0][4]
        print(f"| idle CPU under 0.1 s over 10 s | {cpu:.2f} s | | {'met' if cpu < 0.1 else 'not met'} |")
        if "haproxy-copy" in idle:
            mine, theirs = per_pair(idle["ferrox"][0]), per_pair(idle["haproxy-copy"][0])
            met = "met" if mine <= theirs else "not met"
            print(f"| memory per idle pair at most haproxy's | {mine:.2f} KiB / {theirs:.2f} KiB | | {met} |")


main()

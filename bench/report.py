#!/usr/bin/env python3
"""Turns the raw results of scripts/bench.sh into bench/results/RESULTS.md and the keychain
scaling plot. Every figure is a median over repetitions of the same run, shown with its spread
(min to max); every ratio divides two medians of that same run."""

import argparse
import json
import platform
import statistics
from pathlib import Path

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

# Targets (medians).
OPEN_RATIO_MAX = 4.0
SEAL_RATIO_MAX = 4.0
KEYCHAIN_US_PER_ITEM_MAX = 2.0
KEYCHAIN_SLOPE_RATIO_MAX = 1.5  # cost per further item, largest over smallest between sizes
DEVICE_FLAT_RATIO_MAX = 1.5  # device(origin) at the largest keychain vs the smallest
COLD_WALL_MS_MAX = 10.0
COLD_RSS_MIB_MAX = 8.0
STREAM_PER_SECOND_MIN = 20000.0
SEAL_LINES_RATIO_MAX = 2.0  # per message, to the in-process cost of PushPayload::seal
SEAL_LINES_OVER_PYTHON_MIN = 10.0  # rate, to a straightforward Python sender


def load_benchmarks(path):
    """name -> list of per-repetition CPU times in nanoseconds, and name -> counters."""
    scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
    runs, counters = {}, {}
    for entry in json.loads(Path(path).read_text())["benchmarks"]:
        if entry.get("run_type") != "iteration":
            continue
        nanoseconds = entry["cpu_time"] * scale[entry["time_unit"]]
        runs.setdefault(entry["run_name"], []).append(nanoseconds)
        counters[entry["run_name"]] = entry
    return runs, counters


def summary(values):
    return statistics.median(values), min(values), max(values)


def fmt_time(nanoseconds):
    if nanoseconds >= 1e6:
        return f"{nanoseconds / 1e6:.2f} ms"
    if nanoseconds >= 1e3:
        return f"{nanoseconds / 1e3:.2f} µs"
    return f"{nanoseconds:.0f} ns"


def fmt_spread(values, fmt):
    _, low, high = summary(values)
    return f"{fmt(low)} – {fmt(high)}"


def verdict(met):
    return "**met**" if met else "**missed**"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--work", required=True, type=Path)
    parser.add_argument("--out", required=True, type=Path)
    parser.add_argument("--stream-count", required=True, type=int)
    parser.add_argument("--seal-count", required=True, type=int)
    parser.add_argument("--cpu", required=True)
    parser.add_argument("--commit", required=True)
    parser.add_argument("--startup", type=Path, help="the start-up report to include")
    args = parser.parse_args()
    work, out = args.work, args.out

    crypto, crypto_counters = load_benchmarks(work / "crypto_bench.json")
    keychain, _ = load_benchmarks(work / "keychain_bench.json")
    cold = {r["command"]: r for r in json.loads((work / "cold.json").read_text())["results"]}
    stream = {r["command"]: r for r in json.loads((work / "stream.json").read_text())["results"]}
    rss = {}
    for line in (work / "rss.txt").read_text().split("\n"):
        if line.strip():
            name, kib = line.split()
            rss.setdefault(name, []).append(int(kib))

    lines = []
    add = lines.append
    add("# Benchmark results")
    add("")
    add(f"Commit `{args.commit}`, {platform.processor() or platform.machine()}, "
        f"microbenchmarks and the 10,000-payload runs pinned to core {args.cpu}.")
    add(f"Load before: `{(work / 'load-before.txt').read_text().strip()}`  ")
    add(f"Load after: `{(work / 'load-after.txt').read_text().strip()}`")
    add("")
    add("Microbenchmark figures are CPU time per operation (Google Benchmark), the median of "
        "the repetitions with their min – max; whole-process figures are wall time (hyperfine, "
        "shell start-up subtracted) and peak RSS (`/usr/bin/time`). Ratios divide medians of "
        "the same run. Produced by `scripts/bench.sh`.")
    add("")

    # ---- Opening and sealing ----
    open_floor = statistics.median(crypto["BM_OpenRawAesGcm"])
    seal_floor = statistics.median(crypto["BM_SealRawAesGcm"])
    message_bytes = int(crypto_counters["BM_OpenRawAesGcm"]["plaintext_bytes"])
    add(f"## Opening and sealing (typical envelope: a {message_bytes}-byte message)")
    add("")
    add("| Figure | Median | Spread | Ratio to floor | Target |")
    add("|---|---:|---:|---:|---|")

    def crypto_row(label, name, floor, target=None):
        values = crypto[name]
        median = statistics.median(values)
        ratio = median / floor
        goal = ""
        if target is not None:
            goal = f"≤ {target:.0f}x: {verdict(ratio <= target)}"
        add(f"| {label} | {fmt_time(median)} | {fmt_spread(values, fmt_time)} | "
            f"{ratio:.2f}x | {goal} |")

    crypto_row("Raw AES-256-GCM open, EVP (floor)", "BM_OpenRawAesGcm", open_floor)
    crypto_row("`PushCrypto::open`", "BM_OpenPushCrypto", open_floor)
    crypto_row("`PushDecryptor::open(userInfo)`, 1 candidate", "BM_OpenDecryptorUserInfo/1",
               open_floor, OPEN_RATIO_MAX)
    crypto_row("`PushDecryptor::open(userInfo)`, 8 candidates, right one last",
               "BM_OpenDecryptorUserInfo/8", open_floor)
    crypto_row("`PushEnvelope::parsePayload`", "BM_ParsePayload", open_floor)
    crypto_row("`canonicalOrigin`", "BM_CanonicalOrigin", open_floor)
    crypto_row("Raw AES-256-GCM seal, EVP (floor)", "BM_SealRawAesGcm", seal_floor)
    crypto_row("`PushPayload::seal`: message to payload JSON text, fresh nonce", "BM_SealPayload",
               seal_floor, SEAL_RATIO_MAX)
    add("")
    add("The floors create a fresh EVP context per operation with AES-256-GCM fetched once; "
        "the ratios of parsing and `canonicalOrigin` are to the open floor, for scale.")
    add("")

    # ---- Keychain ----
    def keychain_points(prefix):
        points = []
        for name, values in keychain.items():
            if name.startswith(prefix + "/"):
                points.append((int(name.split("/")[1]), values))
        return sorted(points)

    devices = keychain_points("BM_KeychainDevicesByKeyID")
    device = keychain_points("BM_KeychainDeviceByOrigin")
    add("## Keychain store reads")
    add("")
    add("| Figure | Items | Median | Spread | Per stored item |")
    add("|---|---:|---:|---:|---:|")
    for label, points in (("`devices(keyID)`", devices), ("`device(origin)`", device)):
        for items, values in points:
            median = statistics.median(values)
            add(f"| {label} | {items:,} | {fmt_time(median)} | {fmt_spread(values, fmt_time)} | "
                f"{fmt_time(median / items)} |")
    add("")

    # Linear growth: the cost of each further item is the same across the sizes, i.e. the slope
    # from the smallest to the middle size and from the middle to the largest agree.
    xs = [items for items, _ in devices]
    ys = [statistics.median(values) for _, values in devices]
    slopes = [(ys[i + 1] - ys[i]) / (xs[i + 1] - xs[i]) for i in range(len(xs) - 1)]
    slope = (ys[-1] - ys[0]) / (xs[-1] - xs[0])
    slope_ratio = max(slopes) / min(slopes)
    per_item_largest = ys[-1] / xs[-1]
    linear = slope_ratio <= KEYCHAIN_SLOPE_RATIO_MAX
    cheap = slope / 1e3 <= KEYCHAIN_US_PER_ITEM_MAX and per_item_largest / 1e3 <= KEYCHAIN_US_PER_ITEM_MAX
    flat_ratio = statistics.median(device[-1][1]) / statistics.median(device[0][1])
    add("| Target | Measured | |")
    add("|---|---|---|")
    add(f"| `devices(keyID)` grows linearly (the cost per further item between successive sizes "
        f"agrees within {KEYCHAIN_SLOPE_RATIO_MAX}x) | "
        + ", ".join(fmt_time(x) for x in slopes) + f" per item: {slope_ratio:.2f}x | "
        f"{verdict(linear)} |")
    add(f"| `devices(keyID)` costs ≤ {KEYCHAIN_US_PER_ITEM_MAX:.0f} µs per stored item | "
        f"slope {fmt_time(slope)} per item; {fmt_time(per_item_largest)} per item at "
        f"{xs[-1]:,} | {verdict(cheap)} |")
    add(f"| `device(origin)` stays flat (≤ {DEVICE_FLAT_RATIO_MAX}x from {device[0][0]:,} to "
        f"{device[-1][0]:,} items) | {flat_ratio:.2f}x | "
        f"{verdict(flat_ratio <= DEVICE_FLAT_RATIO_MAX)} |")
    add("")
    add("![keychain scaling](keychain_scaling.png)")
    add("")

    # ---- Whole process ----
    add("## Extension process")
    add("")
    add("| Figure | Median | Spread | Ratio to `/bin/true` | Ratio to trivial C++ | Target |")
    add("|---|---:|---:|---:|---:|---|")
    wall = {name: [t * 1e9 for t in result["times"]] for name, result in cold.items()}
    true_wall = statistics.median(wall["true"])
    echo_wall = statistics.median(wall["echo"])
    for name, label in (("true", "`/bin/true`, cold start (baseline)"),
                        ("echo", "Trivial C++ line echo, one line, cold start (baseline)"),
                        ("extension", "Extension, one payload, cold start: wall")):
        median = statistics.median(wall[name])
        goal = ""
        if name == "extension":
            goal = f"≤ {COLD_WALL_MS_MAX:.0f} ms: {verdict(median / 1e6 <= COLD_WALL_MS_MAX)}"
        add(f"| {label} | {fmt_time(median)} | {fmt_spread(wall[name], fmt_time)} | "
            f"{median / true_wall:.2f}x | {median / echo_wall:.2f}x | {goal} |")

    def fmt_kib(kib):
        return f"{kib / 1024:.2f} MiB"

    true_rss = statistics.median(rss["true"])
    echo_rss = statistics.median(rss["echo"])
    for name, label in (("true", "`/bin/true`: peak RSS"),
                        ("echo", "Trivial C++ line echo: peak RSS"),
                        ("extension", "Extension, one payload, cold start: peak RSS")):
        median = statistics.median(rss[name])
        goal = ""
        if name == "extension":
            goal = f"≤ {COLD_RSS_MIB_MAX:.0f} MiB: {verdict(median / 1024 <= COLD_RSS_MIB_MAX)}"
        add(f"| {label} | {fmt_kib(median)} | {fmt_spread(rss[name], fmt_kib)} | "
            f"{median / true_rss:.2f}x | {median / echo_rss:.2f}x | {goal} |")
    add("")

    count = args.stream_count
    add(f"{count:,} payload lines through one process, pinned to core {args.cpu} "
        f"(wall time of the whole run, {len(stream['extension']['times'])} runs):")
    add("")
    add("| Figure | Median per second | Spread | Ratio to trivial C++ | Target |")
    add("|---|---:|---:|---:|---|")
    rates = {name: [count / t for t in result["times"]] for name, result in stream.items()}

    def fmt_rate(rate):
        return f"{rate:,.0f}/s"

    echo_rate = statistics.median(rates["echo"])
    for name, label in (("echo", "Trivial C++ line echo (baseline), lines"),
                        ("extension", "Extension, payloads")):
        median = statistics.median(rates[name])
        goal = ""
        if name == "extension":
            goal = (f"≥ {STREAM_PER_SECOND_MIN:,.0f}/s: "
                    f"{verdict(median >= STREAM_PER_SECOND_MIN)}")
        add(f"| {label} | {fmt_rate(median)} | {fmt_spread(rates[name], fmt_rate)} | "
            f"{median / echo_rate:.3f}x | {goal} |")
    add("")
    add("Every measured run was checked to open its payloads (sealed title in each output "
        "line, no \"left generic\" log line).")
    add("")

    # ---- Batch sealing ----
    sealing = {r["command"]: r for r in json.loads((work / "seal.json").read_text())["results"]}
    seal_count = args.seal_count
    add("## Batch sealing")
    add("")
    add(f"{seal_count:,} messages (the typical message) through one process, pinned to core "
        f"{args.cpu} ({len(sealing['seal-lines']['times'])} runs), beside the in-process costs "
        "measured above in the same run. A whole process is given as CPU time (user and system, "
        "the mean over the runs, as hyperfine reports it), comparable with the in-process CPU "
        "times, and as wall time, which on a shared machine also holds the time spent waiting "
        "for the core:")
    add("")
    add("| Figure | CPU per message | Wall per message | Wall: messages per second (spread) |")
    add("|---|---:|---:|---:|")
    seal_rates = {name: [seal_count / t for t in result["times"]]
                  for name, result in sealing.items()}
    cpu_ns = {name: (result["user"] + result["system"]) * 1e9 / seal_count
              for name, result in sealing.items()}
    call = statistics.median(crypto["BM_SealPayload"])
    lines_rate = statistics.median(seal_rates["seal-lines"])
    python_rate = statistics.median(seal_rates["python"])
    add(f"| Raw AES-256-GCM seal, EVP, in process | {fmt_time(seal_floor)} | | |")
    add(f"| `PushPayload::seal`, in process | {fmt_time(call)} | | |")
    add(f"| `norvo-push seal --lines` | {fmt_time(cpu_ns['seal-lines'])} | "
        f"{fmt_time(1e9 / lines_rate)} | {lines_rate:,.0f}/s "
        f"({fmt_spread(seal_rates['seal-lines'], fmt_rate)}) |")
    add(f"| Python: cryptography's AESGCM and json, one process | {fmt_time(cpu_ns['python'])} | "
        f"{fmt_time(1e9 / python_rate)} | {python_rate:,.0f}/s "
        f"({fmt_spread(seal_rates['python'], fmt_rate)}) |")
    add("")
    cpu_ratio = cpu_ns["seal-lines"] / call
    wall_ratio = (1e9 / lines_rate) / call
    cpu_speedup = cpu_ns["python"] / cpu_ns["seal-lines"]
    wall_speedup = lines_rate / python_rate
    add("| Target | CPU time | Wall time |")
    add("|---|---|---|")
    add(f"| `seal --lines` per message ≤ {SEAL_LINES_RATIO_MAX:.0f}x `PushPayload::seal` in "
        f"process | {cpu_ratio:.2f}x: {verdict(cpu_ratio <= SEAL_LINES_RATIO_MAX)} | "
        f"{wall_ratio:.2f}x: {verdict(wall_ratio <= SEAL_LINES_RATIO_MAX)} |")
    add(f"| `seal --lines` ≥ {SEAL_LINES_OVER_PYTHON_MIN:.0f}x the Python sender's rate | "
        f"{cpu_speedup:.1f}x: {verdict(cpu_speedup >= SEAL_LINES_OVER_PYTHON_MIN)} | "
        f"{wall_speedup:.1f}x: {verdict(wall_speedup >= SEAL_LINES_OVER_PYTHON_MIN)} |")
    add("")
    add(f"`seal --lines` costs {cpu_ns['seal-lines'] / seal_floor:.2f}x the raw AES-256-GCM seal "
        "per message in CPU time. Both batches were checked to hold one payload per message, "
        "the first and last of which open.")
    add("")
    notify = work / "notify.json"
    if notify.exists():
        latency = json.loads(notify.read_text())

        def fmt_ms(seconds):
            return f"{seconds * 1e3:.2f} ms"

        add("## Desktop host (norvo-notify)")
        add("")
        add(f"One push at a time, {len(latency['host']):,} pushes after 20 for warming up, on a "
            "private session bus whose notification server is the measuring tool (wall time):")
        add("")
        add("| Figure | Median | 99th percentile | Worst | Median ratio to the extension |")
        add("|---|---:|---:|---:|---:|")
        extension_median = statistics.median(latency["extension"])
        for name, label in (("extension", "Extension alone: payload line in to content line out"),
                            ("host", "Host: payload line in to the `Notify` call")):
            values = sorted(latency[name])
            p99 = values[min(len(values) - 1, int(len(values) * 0.99))]
            median = statistics.median(values)
            add(f"| {label} | {fmt_ms(median)} | {fmt_ms(p99)} | {fmt_ms(values[-1])} | "
                f"{median / extension_median:.2f}x |")
        add("")
    if args.startup and args.startup.exists():
        # The start-up report's own title gives way to a section heading.
        section = args.startup.read_text().split("\n")[1:]
        add("## Extension start-up and memory (scripts/bench-startup.sh)")
        lines.extend(section)
        add("")
    (out / "RESULTS.md").write_text("\n".join(lines))

    # ---- Plot ----
    figure, axes = plt.subplots(figsize=(6.4, 4.4))
    for label, points, marker in (("devices(keyID)", devices, "o"),
                                  ("device(origin)", device, "s")):
        xs_plot = [items for items, _ in points]
        medians = [statistics.median(values) / 1e3 for _, values in points]
        lows = [m - min(v) / 1e3 for m, (_, v) in zip(medians, points)]
        highs = [max(v) / 1e3 - m for m, (_, v) in zip(medians, points)]
        axes.errorbar(xs_plot, medians, yerr=[lows, highs], marker=marker, capsize=3, label=label)
    limit_x = [xs[0], xs[-1]]
    axes.plot(limit_x, [x * KEYCHAIN_US_PER_ITEM_MAX for x in limit_x], linestyle="--",
              color="grey", label=f"{KEYCHAIN_US_PER_ITEM_MAX:.0f} µs per item (target bound)")
    axes.set_xscale("log")
    axes.set_yscale("log")
    axes.set_xlabel("items in the keychain")
    axes.set_ylabel("time per call (µs, CPU, median)")
    axes.set_title("Keychain store reads vs keychain size")
    axes.grid(True, which="both", alpha=0.3)
    axes.legend()
    figure.tight_layout()
    figure.savefig(out / "keychain_scaling.png", dpi=110)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Start-up and memory of the extension for one opened payload, beside a trivial C++ line echo
and /bin/true, measured in one run:

- cold-start wall time (hyperfine, shell start-up subtracted), in rounds that alternate the
  three programs so that a change of load hits them alike;
- peak resident size (/usr/bin/time), the programs alternating run by run;
- what holds the extension's memory: its mappings page by page once it has answered (owner of
  each page of its executable from the link map, when there is one), and its heap at the peak
  by the code that allocated it (valgrind's massif, when installed).

Writes startup.json and startup.md (a section of the benchmark report) into --out. Every figure
is a median; ratios divide medians of this run. The extension reads its keychain from
NORVO_KEYCHAIN, which the caller sets."""

import argparse
import json
import os
import re
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time
from pathlib import Path

# Goals for one opened payload.
PEAK_RSS_MIB_MAX = 6.0
WALL_RATIO_TO_ECHO_MAX = 1.5

OPENED_MARK = b'"title":"Dana Whitfield"'
PAGE = os.sysconf("SC_PAGE_SIZE")

# Output sections the linker makes itself; their bytes belong to no one input file.
LINKER_SECTIONS = {
    ".interp", ".note.gnu.property", ".note.gnu.build-id", ".note.ABI-tag", ".gnu.hash",
    ".dynsym", ".dynstr", ".gnu.version", ".gnu.version_r", ".rela.dyn", ".relr.dyn",
    ".rela.plt", ".plt", ".plt.got", ".plt.sec", ".eh_frame_hdr", ".dynamic", ".got",
    ".got.plt", ".note.stapsdt", ".stapsdt.base",
}
LINKER_TABLES = "ELF headers, symbols, relocations (linker tables)"


def owner_of(path):
    """The component a library file or an archive member belongs to."""
    name = os.path.basename(path.split("(")[0])
    rules = (
        (("libcrypto", "libssl"), "OpenSSL"),
        (("libsqlite3",), "SQLite"),
        (("libboost_",), "Boost (JSON, URL)"),
        (("libstdc++", "libsupc++", "libgcc"), "C++ runtime (libstdc++, libgcc)"),
        (("libplist",), "libplist"),
        (("libc.so", "libc_nonshared", "libm.so", "libm-", "libmvec"), "C library (libc, libm)"),
        (("ld-linux",), "dynamic loader"),
        (("crt1", "Scrt1", "crti", "crtn", "crtbegin", "crtend"), "C start-up files"),
        (("libNorvo", "NorvoMacNotificationService"), "Norvo code"),
    )
    for prefixes, owner in rules:
        if any(name.startswith(p) for p in prefixes):
            return owner
    if "/CMakeFiles/" in path:
        return "Norvo code"
    return f"other ({name})"


# ---------------------------------------------------------------- running the programs
def run_checked_open(extension, payload):
    with open(payload, "rb") as stdin:
        result = subprocess.run([extension], stdin=stdin, capture_output=True, check=False)
    if OPENED_MARK not in result.stdout or b"left generic" in result.stderr:
        sys.exit("startup: the extension did not open the payload:\n"
                 + result.stderr.decode(errors="replace")[:500])


def hyperfine_rounds(commands, payload, runs, rounds, work):
    """name -> wall times in seconds, pooled over `rounds` hyperfine runs."""
    per_round = max(1, -(-runs // rounds))
    times = {name: [] for name in commands}
    for index in range(rounds):
        export = work / f"cold-{index}.json"
        arguments = ["hyperfine", "--style", "none", "--warmup", "3", "--runs", str(per_round),
                     "--export-json", str(export)]
        for name, program in commands.items():
            arguments += ["-n", name, f"'{program}' < '{payload}' > /dev/null 2>&1"]
        subprocess.run(arguments, check=True, stdout=subprocess.DEVNULL)
        for result in json.loads(export.read_text())["results"]:
            times[result["command"]] += result["times"]
    return times


def peak_rss_runs(commands, payload, runs, work):
    """name -> peak resident sizes in KiB, the programs alternating run by run."""
    sizes = {name: [] for name in commands}
    report = work / "time.txt"
    for _ in range(runs):
        for name, program in commands.items():
            with open(payload, "rb") as stdin:
                subprocess.run(["/usr/bin/time", "-f", "%M", "-o", str(report), program],
                               stdin=stdin, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, check=False)
            sizes[name].append(int(report.read_text().split()[-1]))
    return sizes


def cpu_time_runs(commands, payload, runs):
    """name -> CPU time (user and system, all threads) in seconds, alternating run by run.
    Unlike wall time, a loaded machine hardly changes it."""
    times = {name: [] for name in commands}
    for _ in range(runs):
        for name, program in commands.items():
            with open(payload, "rb") as stdin, open(os.devnull, "wb") as null:
                pid = os.posix_spawn(program, [program], os.environ,
                                     file_actions=[(os.POSIX_SPAWN_DUP2, stdin.fileno(), 0),
                                                   (os.POSIX_SPAWN_DUP2, null.fileno(), 1),
                                                   (os.POSIX_SPAWN_DUP2, null.fileno(), 2)])
                _, _, usage = os.wait4(pid, 0)
            times[name].append(usage.ru_utime + usage.ru_stime)
    return times


# ---------------------------------------------------------------- the executable's pages
def load_segments(executable):
    """(file offset, link address, file size) of each loadable segment."""
    data = Path(executable).read_bytes()
    phoff, = struct.unpack_from("<Q", data, 0x20)
    phentsize, phnum = struct.unpack_from("<HH", data, 0x36)
    segments = []
    for i in range(phnum):
        p_type, _, p_offset, p_vaddr, _, p_filesz, p_memsz, _ = struct.unpack_from(
            "<IIQQQQQQ", data, phoff + i * phentsize)
        if p_type == 1:  # PT_LOAD
            segments.append((p_offset, p_vaddr, max(p_filesz, p_memsz)))
    return segments


def link_map_ranges(map_file):
    """Sorted (start, end, owner) of every input section placed in the executable."""
    ranges = []
    output_section = None
    pending_name = None
    in_map = False
    for line in Path(map_file).read_text(errors="replace").splitlines():
        if not in_map:
            in_map = line.startswith("Linker script and memory map")
            continue
        if line and not line[0].isspace():
            output_section = line.split()[0]
            continue
        match = re.match(r"^ (\S+)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$", line)
        if match and match.group(1) != "*fill*":
            start, size, source = int(match.group(2), 16), int(match.group(3), 16), match.group(4)
        else:
            wrapped = re.match(r"^\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$", line)
            if pending_name is None or not wrapped:
                pending_name = line.strip() if re.match(r"^ \.\S+$", line) else None
                continue
            start, size, source = (int(wrapped.group(1), 16), int(wrapped.group(2), 16),
                                   wrapped.group(3))
        pending_name = None
        if size == 0 or start == 0:
            continue
        owner = LINKER_TABLES if output_section in LINKER_SECTIONS else owner_of(source)
        ranges.append((start, start + size, owner))
    ranges.sort()
    return ranges


def owners_of_page(ranges, starts, begin, end):
    """owner -> bytes of [begin, end) each owner's sections cover (the rest: linker tables)."""
    import bisect
    shares = {}
    index = max(0, bisect.bisect_right(starts, begin) - 1)
    covered = 0
    while index < len(ranges) and ranges[index][0] < end:
        start, stop, owner = ranges[index]
        overlap = min(stop, end) - max(start, begin)
        if overlap > 0:
            shares[owner] = shares.get(owner, 0) + overlap
            covered += overlap
        index += 1
    if covered < end - begin:
        shares[LINKER_TABLES] = shares.get(LINKER_TABLES, 0) + (end - begin - covered)
    return shares


def read_maps(pid):
    mappings = []
    for line in Path(f"/proc/{pid}/maps").read_text().splitlines():
        fields = line.split(maxsplit=5)
        start, end = (int(x, 16) for x in fields[0].split("-"))
        path = fields[5] if len(fields) == 6 else ""
        mappings.append({"start": start, "end": end, "perms": fields[1],
                         "offset": int(fields[2], 16), "path": path})
    return mappings


def present_pages(pid, start, end):
    """(address, written) of each resident page; written: a private copy (no longer the file's)."""
    pages = []
    with open(f"/proc/{pid}/pagemap", "rb") as pagemap:
        pagemap.seek(start // PAGE * 8)
        data = pagemap.read((end - start) // PAGE * 8)
    for i in range(len(data) // 8):
        entry, = struct.unpack_from("<Q", data, i * 8)
        if entry >> 63 & 1:
            pages.append((start + i * PAGE, not (entry >> 61 & 1)))
    return pages


def anonymous_owner(mapping):
    path, size = mapping["path"], mapping["end"] - mapping["start"]
    if path == "[heap]":
        return "heap of the starting thread (malloc)"
    if path == "[stack]":
        return "stack of the starting thread"
    if path in ("[vdso]", "[vvar]", "[vsyscall]"):
        return "kernel-provided pages (vdso)"
    if path:
        return f"other ({os.path.basename(path)})"
    if size == 8 * 1024 * 1024:
        return "stacks of other threads"
    if mapping["start"] % (64 * 1024 * 1024) == 0:
        return "malloc arenas of other threads"
    return "other anonymous memory (loader, libc, large blocks)"


def breakdown(extension, payload, map_file):
    """Resident memory of the extension once it has answered, by owner and kind."""
    with open(payload, "rb") as handle:
        line = handle.read()
    process = subprocess.Popen([extension], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL)
    try:
        process.stdin.write(line)
        process.stdin.flush()
        answer = process.stdout.readline()
        if OPENED_MARK not in answer:
            sys.exit("startup: the extension did not open the payload (breakdown run)")
        time.sleep(0.1)  # the answer is out; let the reading thread settle into its next read
        status = Path(f"/proc/{process.pid}/status").read_text()
        threads = len(os.listdir(f"/proc/{process.pid}/task"))
        mappings = read_maps(process.pid)
        executable = os.path.realpath(extension)
        ranges = link_map_ranges(map_file) if map_file else []
        starts = [r[0] for r in ranges]
        segments = load_segments(executable)
        held = {}  # (owner, kind) -> bytes

        def add(owner, kind, amount):
            held[(owner, kind)] = held.get((owner, kind), 0) + amount

        for mapping in mappings:
            pages = present_pages(process.pid, mapping["start"], mapping["end"])
            if not pages:
                continue
            path = mapping["path"]
            if path.startswith("/") and os.path.realpath(path) == executable and ranges:
                # Link address of this mapping's first byte, from the segment holding its offset.
                offset = mapping["offset"]
                link = next(vaddr + offset - off for off, vaddr, size in segments
                            if off <= offset < off + size)
                bias = mapping["start"] - link
                for address, written in pages:
                    kind = "written" if written else kind_of(mapping)
                    for owner, amount in owners_of_page(ranges, starts, address - bias,
                                                        address - bias + PAGE).items():
                        add(owner, kind, amount)
            elif path.startswith("/"):
                for _, written in pages:
                    add(owner_of(path), "written" if written else kind_of(mapping), PAGE)
            else:
                add(anonymous_owner(mapping), "anonymous", PAGE * len(pages))
    finally:
        process.stdin.close()
        process.wait()
    fields = {}
    for entry in status.splitlines():
        key, _, value = entry.partition(":")
        if value.strip().endswith("kB"):
            fields[key] = int(value.split()[0])
    return {"held": [[owner, kind, amount] for (owner, kind), amount in held.items()],
            "VmHWM_KiB": fields.get("VmHWM"), "VmRSS_KiB": fields.get("VmRSS"),
            "threads": threads}


def kind_of(mapping):
    return "code" if "x" in mapping["perms"] else "read-only data"


# ---------------------------------------------------------------- the heap, by allocating code
HEAP_OWNERS = (
    (re.compile(r"sqlite3"), "SQLite (page cache, schema, statements)"),
    (re.compile(r"CRYPTO_|OPENSSL_|ossl_|EVP_|evp_"), "OpenSSL (providers, method store)"),
    (re.compile(r"filebuf|ios_base|eh_alloc|locale"), "C++ runtime (stream buffers, "
                                                      "exception pool, locale)"),
    (re.compile(r"plist"), "libplist (Info.plist)"),
    (re.compile(r"boost::json"), "Boost.JSON (parsed payload)"),
    (re.compile(r"norvo::"), "Norvo code"),
    (re.compile(r"_dl_|dl_main|pthread_create|allocate_stack"), "loader and threads (libc)"),
)
GENERIC_FRAME = re.compile(r"operator new|malloc|calloc|realloc|std::|__gnu_cxx|"
                           r"\?\?\?|0x[0-9A-F]+: \(below main\)")


def massif_heap(extension, payload, work):
    """owner -> heap bytes at massif's peak, or None without valgrind."""
    if shutil.which("valgrind") is None:
        return None
    out = work / "massif.out"
    with open(payload, "rb") as stdin:
        subprocess.run(["valgrind", "--tool=massif", "--threshold=0.1", "--depth=40",
                        f"--massif-out-file={out}", extension], stdin=stdin,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    lines = out.read_text(errors="replace").splitlines()
    peak = None
    for i, line in enumerate(lines):
        if line.startswith("heap_tree=peak"):
            peak = i + 1
    if peak is None:
        return None

    # The tree under the peak: "n<children>: <bytes> <where>", indented one space per level.
    def parse(index):
        line = lines[index]
        depth = len(line) - len(line.lstrip(" "))
        match = re.match(r"\s*n(\d+): (\d+) (.*)$", line)
        children, amount, where = int(match.group(1)), int(match.group(2)), match.group(3)
        node = {"bytes": amount, "where": where, "children": [], "depth": depth}
        index += 1
        for _ in range(children):
            child, index = parse(index)
            node["children"].append(child)
        return node, index

    root, _ = parse(peak)
    owners = {}

    def classify(node):
        for pattern, owner in HEAP_OWNERS:
            if pattern.search(node["where"]):
                owners[owner] = owners.get(owner, 0) + node["bytes"]
                return
        if node["children"] and (GENERIC_FRAME.search(node["where"]) or node is root):
            rest = node["bytes"] - sum(c["bytes"] for c in node["children"])
            for child in node["children"]:
                classify(child)
            if rest > 0:
                owners["other (below massif's threshold)"] = (
                    owners.get("other (below massif's threshold)", 0) + rest)
            return
        owners["other"] = owners.get("other", 0) + node["bytes"]

    classify(root)
    return owners


# ---------------------------------------------------------------- report
def mib(kib):
    return f"{kib / 1024:.2f} MiB"


def ms(seconds):
    return f"{seconds * 1e3:.2f} ms"


def write_markdown(result, path):
    wall, rss = result["wall_s"], result["peak_rss_KiB"]
    median = {name: statistics.median(values) for name, values in wall.items()}
    peak = {name: statistics.median(values) for name, values in rss.items()}
    labels = {"true": "`/bin/true`", "echo": "Trivial C++ line echo (same link flags)",
              "extension": "Extension, one opened payload, real keychain"}
    lines = ["## Extension start-up and memory (one opened payload)", ""]
    lines.append(f"Load before: `{result['load_before']}`  ")
    lines.append(f"Load after: `{result['load_after']}`  ")
    lines.append(f"Extension linked {result['linking']}. Wall time: hyperfine, "
                 f"{len(wall['extension'])} runs of each program in {result['rounds']} "
                 f"alternating rounds; peak RSS: `/usr/bin/time`, {len(rss['extension'])} runs "
                 "of each, alternating. Medians, spread min – max.")
    lines.append("")
    cpu = result["cpu_s"]
    cpu_median = {name: statistics.median(values) for name, values in cpu.items()}
    lines.append("| Program | Wall (median) | Spread | Ratio to echo | CPU time (median) "
                 "| Ratio to echo | Peak RSS (median) | Spread | Ratio to echo |")
    lines.append("|---|---:|---:|---:|---:|---:|---:|---:|---:|")
    for name in wall:
        lines.append(
            f"| {labels.get(name, name)} | {ms(median[name])} | {ms(min(wall[name]))} – "
            f"{ms(max(wall[name]))} | {median[name] / median['echo']:.2f}x | "
            f"{ms(cpu_median[name])} | {cpu_median[name] / cpu_median['echo']:.2f}x | "
            f"{mib(peak[name])} | {mib(min(rss[name]))} – {mib(max(rss[name]))} | "
            f"{peak[name] / peak['echo']:.2f}x |")
    lines.append("")
    lines.append("CPU time (user and system, every thread, from `wait4`) is given beside the wall "
                 "time because it hardly depends on the machine's load; the goal is on wall "
                 "time.")
    lines.append("")
    wall_ratio = median["extension"] / median["echo"]
    peak_mib = peak["extension"] / 1024
    verdict = lambda met: "**met**" if met else "**missed**"  # noqa: E731
    lines.append("| Goal | Measured | |")
    lines.append("|---|---|---|")
    lines.append(f"| Peak RSS ≤ {PEAK_RSS_MIB_MAX:.0f} MiB | {peak_mib:.2f} MiB | "
                 f"{verdict(peak_mib <= PEAK_RSS_MIB_MAX)} |")
    lines.append(f"| Cold-start wall ≤ {WALL_RATIO_TO_ECHO_MAX}x the trivial echo | "
                 f"{wall_ratio:.2f}x | {verdict(wall_ratio <= WALL_RATIO_TO_ECHO_MAX)} |")
    lines.append("")
    if wall_ratio > WALL_RATIO_TO_ECHO_MAX:
        lines.append(f"Cold start takes {cpu_median['extension'] / cpu_median['echo']:.2f}x the "
                     "echo's CPU time: where it goes and what it would take, see "
                     "STARTUP-NOTES.md.")
        lines.append("")

    held = result["breakdown"]
    lines.append(f"What the extension holds once it has answered (resident pages, "
                 f"{held['threads']} threads; resident then {mib(held['VmRSS_KiB'])}, peak "
                 f"{mib(held['VmHWM_KiB'])}). Pages of the executable are split by the archive "
                 "member their bytes came from (link map); \"written\" pages are private copies "
                 "(relocated tables, data), the others are shared with the page cache.")
    lines.append("")
    lines.append("| Held by | Code | Read-only data | Written | Anonymous | Total |")
    lines.append("|---|---:|---:|---:|---:|---:|")
    owners = {}
    for owner, kind, amount in held["held"]:
        owners.setdefault(owner, {}).setdefault(kind, 0)
        owners[owner][kind] += amount
    kinds = ("code", "read-only data", "written", "anonymous")

    def kib(amount):
        return f"{amount / 1024:.0f} KiB" if amount else ""

    for owner, amounts in sorted(owners.items(), key=lambda item: -sum(item[1].values())):
        lines.append(f"| {owner} | " + " | ".join(kib(amounts.get(k, 0)) for k in kinds)
                     + f" | {kib(sum(amounts.values()))} |")
    totals = [sum(a.get(k, 0) for a in owners.values()) for k in kinds]
    lines.append("| **Total** | " + " | ".join(kib(t) for t in totals)
                 + f" | **{kib(sum(totals))}** |")
    lines.append("")
    if peak_mib > PEAK_RSS_MIB_MAX:
        largest = sorted(owners.items(), key=lambda item: -sum(item[1].values()))[:4]
        lines.append(f"The peak is {peak_mib - PEAK_RSS_MIB_MAX:.2f} MiB over the goal; most of "
                     "it is held by " + ", ".join(f"{owner} ({kib(sum(amounts.values()))})"
                                                  for owner, amounts in largest)
                     + ". What it would take: see STARTUP-NOTES.md.")
        lines.append("")
    private = totals[2] + totals[3]
    lines.append(f"Private to the process (written and anonymous pages): {kib(private)}; the "
                 f"other {kib(totals[0] + totals[1])} are pages of files shared with the page "
                 "cache, resident because the process touched them or a page near them (the "
                 "kernel maps neighbouring cached pages on each fault).")
    lines.append("")
    heap = result.get("heap")
    if heap:
        lines.append("Heap at its peak by the code that allocated it (valgrind massif, all "
                     "threads). These are allocated bytes: an allocation whose pages were never "
                     "touched (most of the wide streams' buffers, the exception pool) counts in "
                     "full here but not in the resident anonymous memory above.")
        lines.append("")
        lines.append("| Allocated by | Bytes |")
        lines.append("|---|---:|")
        for owner, amount in sorted(heap.items(), key=lambda item: -item[1]):
            lines.append(f"| {owner} | {amount / 1024:.0f} KiB |")
        lines.append(f"| **Total** | **{sum(heap.values()) / 1024:.0f} KiB** |")
        lines.append("")
    path.write_text("\n".join(lines))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--extension", required=True)
    parser.add_argument("--echo", required=True)
    parser.add_argument("--payload", required=True, help="a file with one payload line")
    parser.add_argument("--link-map", help="the extension's link map, for the breakdown")
    parser.add_argument("--linking", default="as built", help="how the extension was linked")
    parser.add_argument("--runs", type=int, default=30)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--compare", action="append", default=[], metavar="LABEL=PROGRAM",
                        help="another program measured in the same rounds (an earlier build, "
                             "say); shown as one more row")
    parser.add_argument("--out", required=True, type=Path)
    args = parser.parse_args()
    if "NORVO_KEYCHAIN" not in os.environ:
        sys.exit("startup: set NORVO_KEYCHAIN to the keychain the payload was sealed for")
    args.out.mkdir(parents=True, exist_ok=True)
    commands = {"true": "/bin/true", "echo": args.echo, "extension": args.extension}
    for entry in args.compare:
        label, _, program = entry.partition("=")
        if not program:
            sys.exit("startup: --compare takes LABEL=PROGRAM")
        commands[label] = program

    with tempfile.TemporaryDirectory() as scratch:
        work = Path(scratch)
        run_checked_open(args.extension, args.payload)
        result = {"load_before": subprocess.run(["uptime"], capture_output=True,
                                                text=True).stdout.strip(),
                  "linking": args.linking, "rounds": args.rounds}
        result["wall_s"] = hyperfine_rounds(commands, args.payload, args.runs, args.rounds, work)
        result["peak_rss_KiB"] = peak_rss_runs(commands, args.payload, args.runs, work)
        result["cpu_s"] = cpu_time_runs(commands, args.payload, args.runs)
        result["breakdown"] = breakdown(args.extension, args.payload, args.link_map)
        result["heap"] = massif_heap(args.extension, args.payload, work)
        result["load_after"] = subprocess.run(["uptime"], capture_output=True,
                                              text=True).stdout.strip()
    (args.out / "startup.json").write_text(json.dumps(result, indent=1))
    write_markdown(result, args.out / "startup.md")
    print((args.out / "startup.md").read_text())


if __name__ == "__main__":
    main()

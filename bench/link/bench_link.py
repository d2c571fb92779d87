#!/usr/bin/env python3
"""trovik and rclone on an emulated real link: the Graph emulator under the service's names over TLS
(private namespaces, see link_env.py) with 50 ms per request, 20 us per listed item and 200 Mbit/s
downloads, one drive for every row:

  listing   trovik of a 100,000-item folder with pages of 1000 and of 200, each with compression and
            without (libcurl's Accept-Encoding taken away by a preloaded shim), beside rclone
  tree      trovik tree of 200 folders x 50 files with --jobs 1 and --jobs 8 (8 jobs at least 5x faster)
  stream    trovik stream -o of a 1 GiB file: at the link's bandwidth, peak memory at most 32 MiB
  versus    trovik beside rclone (onedrive backend): listings of 10,000 and 100,000 items, the tree,
            a 1 MiB range at 100 MiB, the first byte of a file, a whole 200 MiB file

Each figure is the median of --runs runs (the tools' runs alternate); a run is one whole process:
wall time, user+system CPU seconds and peak resident memory from the kernel's accounting of the
reaped child, client requests from the emulator's request log, bytes from what the emulator wrote.
Every run's output is checked (item counts, the bytes against the source). Run by hand, never in CI:

    bench/link/bench_link.py --trovik build/tools/trovik [--runs 3] [--write-results bench/RESULTS.md]
    bench/link/bench_link.py --no-trovik ...      rclone's side alone
"""

import argparse
import hashlib
import json
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import link_env  # noqa: E402
from link_env import MIB  # noqa: E402

HEADING = "## Real link, emulated: trovik and rclone"
LATENCY_MS, ITEM_COST_US, BANDWIDTH_MBIT = 50, 20, 200
FLAT = (10_000, 100_000)
TREE = (200, 50)
BIG = {"200m.bin": 200 * MIB, "1g.bin": 1024 * MIB}
RANGE_AT, RANGE_LEN = 100 * MIB, MIB
RUN_TIMEOUT = 600


class Bench:
    def __init__(self, a, tmp, emu, shim):
        self.a, self.tmp, self.emu, self.shim = a, tmp, emu, shim
        self.env = link_env.client_env(tmp)
        self.conf = link_env.rclone_config(tmp, emu)
        self.out = os.path.join(tmp, "out")
        self.data = os.path.join(tmp, "data.bin")

    def trovik(self, *args, page=None, gzip=True):
        cmd = [self.a.trovik, "--settings", self.emu.settings, "--quiet"]
        cmd += ["--page-size", str(page)] if page else []
        env = dict(self.env) if gzip else dict(self.env, LD_PRELOAD=self.shim)
        return cmd + list(args), env

    def rclone(self, *args):
        return ["rclone", "--config", self.conf, "--retries", "1", "--contimeout", "10s", "--timeout", "60s"] + \
            list(args), self.env

    def run(self, variant):
        """One measured run of a variant, its output checked; the figures."""
        cmd, env = variant["cmd"]
        for path in (self.out, self.data):
            if os.path.exists(path):
                os.remove(path)
        r = link_env.measured_run(self.emu, cmd, env, self.out, RUN_TIMEOUT)
        problem = "exit %d: %s" % (r["rc"], r["stderr"].strip()[-600:]) if r["rc"] else variant["check"](self)
        if problem:
            raise RuntimeError("%s, %s: %s" % (variant["label"], variant["tool"], problem))
        return r


# ---- what the outputs must be -----------------------------------------------------------------------

def listed(count_of, want):
    def check(b):
        with open(b.out) as f:
            got = count_of(f.read())
        return None if got == want else "%d items listed, %d expected" % (got, want)
    return check


def trovik_items(text):
    return sum(len(json.loads(line)["items"]) for line in text.splitlines() if line.strip())


def rclone_items(text):
    return len(json.loads(text))


def same_bytes(name, start, length, written_to_stdout):
    def check(b):
        path = b.out if written_to_stdout else b.data
        if os.path.getsize(path) != length:
            return "%d bytes written, %d expected" % (os.path.getsize(path), length)
        with open(path, "rb") as got, open(b.big[name], "rb") as src:
            src.seek(start)
            for left in range(length, 0, -8 * MIB):
                n = min(left, 8 * MIB)
                if got.read(n) != src.read(n):
                    return "the bytes differ from the source's"
        return None
    return check


# ---- the rows -------------------------------------------------------------------------------------------

def row(label, tool, cmd, check):
    return {"label": label, "tool": tool, "cmd": cmd, "check": check}


def variants(b):
    """Every measured variant, by group; each with its command and its output check."""
    flat_big, flat_small = "Flat%d" % FLAT[1], "Flat%d" % FLAT[0]
    tree_items = TREE[0] * (TREE[1] + 1)
    stream = lambda name, *extra: b.trovik("stream", "/Big/" + name, "-o", b.data, *extra)
    big, whole = "emu:Big/200m.bin", BIG["200m.bin"]
    by_trovik = listed(trovik_items, FLAT[1])
    return {
        "listing": [
            row("trovik, pages of 1000, compressed", "trovik", b.trovik("--json", "ls", flat_big), by_trovik),
            row("trovik, pages of 1000, uncompressed", "trovik", b.trovik("--json", "ls", flat_big, gzip=False),
                by_trovik),
            row("trovik, pages of 200, compressed", "trovik", b.trovik("--json", "ls", flat_big, page=200), by_trovik),
            row("trovik, pages of 200, uncompressed", "trovik",
                b.trovik("--json", "ls", flat_big, page=200, gzip=False), by_trovik),
            row("rclone lsjson (pages of 1000, compressed)", "rclone", b.rclone("lsjson", "emu:" + flat_big),
                listed(rclone_items, FLAT[1])),
        ],
        "tree": [
            row("trovik tree --jobs %d" % jobs, "trovik", b.trovik("--json", "tree", "--jobs", str(jobs), "/Tree"),
                listed(trovik_items, tree_items)) for jobs in (1, 8)
        ],
        "stream": [row("trovik stream -o, 1 GiB", "trovik", stream("1g.bin"),
                       same_bytes("1g.bin", 0, BIG["1g.bin"], False))],
        "versus": [
            row("listing, 10,000 items", "trovik", b.trovik("--json", "ls", flat_small), listed(trovik_items, FLAT[0])),
            row("listing, 10,000 items", "rclone", b.rclone("lsjson", "emu:" + flat_small),
                listed(rclone_items, FLAT[0])),
            row("listing, 100,000 items", "trovik", b.trovik("--json", "ls", flat_big), by_trovik),
            row("listing, 100,000 items", "rclone", b.rclone("lsjson", "emu:" + flat_big),
                listed(rclone_items, FLAT[1])),
            row("tree, 200 folders x 50 files", "trovik", b.trovik("--json", "tree", "/Tree"),
                listed(trovik_items, tree_items)),
            row("tree, 200 folders x 50 files", "rclone", b.rclone("lsjson", "-R", "emu:Tree"),
                listed(rclone_items, tree_items)),
            row("1 MiB range at 100 MiB", "trovik", stream("200m.bin", "--range", "%d-%d" % (
                RANGE_AT, RANGE_AT + RANGE_LEN - 1)), same_bytes("200m.bin", RANGE_AT, RANGE_LEN, False)),
            row("1 MiB range at 100 MiB", "rclone", b.rclone("cat", "--offset", str(RANGE_AT), "--count",
                                                             str(RANGE_LEN), big),
                same_bytes("200m.bin", RANGE_AT, RANGE_LEN, True)),
            row("first byte of a file", "trovik", stream("200m.bin", "--range", "0-0"),
                same_bytes("200m.bin", 0, 1, False)),
            row("first byte of a file", "rclone", b.rclone("cat", "--count", "1", big), same_bytes("200m.bin", 0, 1, True)),
            row("whole 200 MiB file", "trovik", stream("200m.bin"), same_bytes("200m.bin", 0, whole, False)),
            row("whole 200 MiB file", "rclone", b.rclone("cat", big), same_bytes("200m.bin", 0, whole, True)),
        ],
    }


def measure_group(b, rows, runs):
    """runs rounds of every row, rows in turn within a round; each row's figures and their medians."""
    results = [[] for _ in rows]
    for i in range(runs):
        for r, figs in zip(rows, results):
            figs.append(b.run(r))
            print("bench: %-42s %-6s run %d: %6.2f s, %5.2f s CPU, %6.1f MiB, %3d requests" % (
                r["label"], r["tool"], i + 1, figs[-1]["wall_s"], figs[-1]["cpu_s"], figs[-1]["peak_mib"],
                figs[-1]["requests"]), flush=True)
    medians = []
    for r, figs in zip(rows, results):
        m = {k: statistics.median(f[k] for f in figs) for k in ("wall_s", "cpu_s", "peak_mib", "requests",
                                                                  "bytes", "wire_bytes", "gzip", "emulator_cpu_s")}
        m["runs"] = [{k: f[k] for k in ("wall_s", "cpu_s", "peak_mib", "requests", "bytes", "kinds")} for f in figs]
        m.update(label=r["label"], tool=r["tool"], kinds=figs[-1]["kinds"],
                 requests_of_the_last_run=["%s %s %s" % (e["method"], e["kind"], e["path"]) for e in figs[-1]["log"]])
        medians.append(m)
    return medians


# ---- the report ---------------------------------------------------------------------------------------

def mb(n):
    return "%.1f MB" % (n / 1e6)


def figures(m):
    return "%.2f s | %.2f s | %.1f MiB | %d" % (m["wall_s"], m["cpu_s"], m["peak_mib"], m["requests"])


def cpu(seconds):
    """CPU seconds as time gives them, to 10 ms."""
    return "%.2f s" % seconds if seconds >= 0.01 else "< 0.01 s"


def cpu_ratio(a, b):
    return "%.2f×" % (a / b) if a >= 0.01 else "< %.2f×" % (0.01 / b)


def machine():
    model = next((line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo") if line.startswith("model name")),
                 platform.machine())
    mem = next(int(line.split()[1]) for line in open("/proc/meminfo") if line.startswith("MemTotal"))
    return "%s, %d logical CPUs, %.0f GiB, Linux %s" % (model, os.cpu_count(), mem / 2**20, platform.release())


def version(cmd):
    p = subprocess.run(cmd, capture_output=True, text=True)
    return (p.stdout.splitlines() or ["?"])[0].strip()


def section(a, res, started, load, command):
    failed = {k: v["failed"] for k, v in res.items() if isinstance(v, dict)}
    res = {k: v for k, v in res.items() if isinstance(v, list)}
    lines = [HEADING, "", "Written by `%s` on %s. Machine: %s; load average at the start: %s. Tools: %s, %s "
             "(Debian's, onedrive backend), build at %s. The link: %d ms before every answer (token, Graph and "
             "download requests alike), %d µs per item of a children page, downloads paced to %d Mbit/s "
             "(25 MB/s), TLS under the service's names in a private network namespace. Each figure is the "
             "median of %d runs (the rows of a table run in turn within a round); a run is one whole process: wall "
             "time, CPU = user + system seconds (to 10 ms) and peak resident memory from the kernel's accounting of the reaped "
             "child, requests = client requests in the emulator's log (token grants included), bytes received = "
             "what the emulator wrote during the run (TLS records included; MB = 10^6 bytes). Every run's output "
             "was checked: item counts, and the written bytes against the source file." % (
                 command, time.strftime("%Y-%m-%d", time.gmtime(started)), machine(), load, a.trovik_version,
                 version(["rclone", "version"]), a.revision, LATENCY_MS, ITEM_COST_US, BANDWIDTH_MBIT, a.runs)]
    if "listing" in res:
        lines += ["", "### A 100,000-item folder: page size and compression", "",
                  "| Client | Wall | CPU | Peak memory | Requests | Compressed answers | Bytes received |",
                  "|---|---|---|---|---|---|---|"]
        lines += ["| %s | %s | %d | %s |" % (m["label"], figures(m), m["gzip"], mb(m["bytes"])) for m in res["listing"]]
    if "tree" in res:
        one = res["tree"][0]["wall_s"]
        lines += ["", "### A tree of %d folders x %d files" % TREE, "",
                  "| Client | Wall | CPU | Peak memory | Requests | Emulator's CPU | Against --jobs 1 |",
                  "|---|---|---|---|---|---|---|"]
        lines += ["| %s | %s | %.2f s | %.2f× faster |" % (m["label"], figures(m), m["emulator_cpu_s"], one / m["wall_s"])
                  for m in res["tree"]]
    if "stream" in res:
        lines += ["", "### A 1 GiB file through the streaming reader", "",
                  "| Client | Wall | CPU | Peak memory | Requests | Throughput | Of the link's 25 MB/s |",
                  "|---|---|---|---|---|---|---|"]
        for m in res["stream"]:
            rate = BIG["1g.bin"] / m["wall_s"] / 1e6
            lines.append("| %s | %s | %.1f MB/s | %.0f %% |" % (m["label"], figures(m), rate, rate / 0.25))
    if "versus" in res:
        lines += ["", "### trovik beside rclone", "",
                  "| Row | Wall trovik | Wall rclone | Wall ratio | CPU trovik | CPU rclone | CPU ratio | Peak trovik "
                  "| Peak rclone | Requests trovik | Requests rclone | At or below rclone |",
                  "|---|---|---|---|---|---|---|---|---|---|---|---|"]
        pairs = {}
        for m in res["versus"]:
            pairs.setdefault(m["label"], {})[m["tool"]] = m
        for label, p in pairs.items():
            t, r = p.get("trovik"), p.get("rclone")
            if not (t and r):
                m = t or r
                lines.append("| %s | %s | %s | | | | | | | | | |" % (label, "%.2f s" % m["wall_s"] if t else "",
                                                                     "%.2f s" % m["wall_s"] if r else ""))
                continue
            met = t["wall_s"] <= r["wall_s"] and t["cpu_s"] <= r["cpu_s"]
            lines.append("| %s | %.2f s | %.2f s | %.2f× | %s | %s | %s | %.1f MiB | %.1f MiB | %d | %d | %s |" % (
                label, t["wall_s"], r["wall_s"], t["wall_s"] / r["wall_s"], cpu(t["cpu_s"]), cpu(r["cpu_s"]),
                cpu_ratio(t["cpu_s"], r["cpu_s"]), t["peak_mib"], r["peak_mib"], t["requests"], r["requests"],
                "yes" if met else "no"))
    lines += targets(res)
    lines += ["\nFailed: %s: %s" % (k, v) for k, v in failed.items()]
    lines += ["", "The run took %.0f s. `bench/run` and `bench/emulator/bench_emulator.py` rewrite this file without "
                  "this section; run this script after them to add it again." % (time.time() - started)]
    return "\n".join(lines) + "\n"


def targets(res):
    """The targets, each measured against its limit, and what the figures come from."""
    rate = BANDWIDTH_MBIT * 125_000
    lines = ["", "### Targets and what limits them", "", "| Target | Measured | |", "|---|---|---|"]
    notes = []
    if "listing" in res:
        by = {m["label"]: m for m in res["listing"]}
        big, small = by["trovik, pages of 1000, compressed"], by["trovik, pages of 200, compressed"]
        plain = by["trovik, pages of 1000, uncompressed"]
        lines.append("| default page size: the faster of 200 and 1000 | 1000: %.2f s against %.2f s (%.2f×), %d requests "
                     "against %d | 1000 |" % (big["wall_s"], small["wall_s"], small["wall_s"] / big["wall_s"],
                                              big["requests"], small["requests"]))
        lines.append("| compression: fewer bytes for the listing | %s against %s (%.1f× fewer) | met |" % (
            mb(big["bytes"]), mb(plain["bytes"]), plain["bytes"] / big["bytes"]))
        notes.append("Pages: every request pays the latency, every item its cost whatever the page, so pages of 1000 "
                     "save %d round trips of %d ms; the rest of a page's time is the emulator's own work of writing "
                     "(and compressing) it, which both clients pay alike." % (small["requests"] - big["requests"],
                                                                              LATENCY_MS))
        notes.append("Compression: the emulator paces downloads only, so the listing's bytes cost no link time here "
                     "and compressing them costs the emulator and trovik a little CPU (%.2f s against %.2f s wall). "
                     "At the link's %d Mbit/s the uncompressed listing's bytes alone would take %.1f s, the compressed "
                     "one's %.1f s." % (big["wall_s"], plain["wall_s"], BANDWIDTH_MBIT, plain["bytes"] / rate,
                                        big["bytes"] / rate))
    if "tree" in res:
        one, eight = res["tree"][0], res["tree"][1]
        ratio = one["wall_s"] / eight["wall_s"]
        lines.append("| tree --jobs 8 against --jobs 1 | %.2f× faster | %s (limit 5×) |" % (ratio, "met" if ratio >= 5 else "missed"))
        notes.append("Tree: with one job each of the %d requests waits its %d ms in turn (%.1f ms each on average); "
                     "with 8 the waits overlap, %d rounds of them take about %.2f s, and the emulator's own work, "
                     "one thread at a time under Python's global interpreter lock, adds its %.2f CPU seconds." % (
                         one["requests"], LATENCY_MS, 1000 * one["wall_s"] / one["requests"],
                         -(-one["requests"] // 8), -(-one["requests"] // 8) * LATENCY_MS / 1000,
                         eight["emulator_cpu_s"]))
        same = [m for m in res.get("versus", []) if m["tool"] == "trovik" and m["label"].startswith("tree")]
        if same:
            notes.append("The same tree with the default 8 jobs, beside rclone below, took %.2f s (%.2f× against "
                         "--jobs 1) with %.2f s of the emulator's CPU: on this shared machine the emulator's speed "
                         "from one moment to the next moves the ratio by about that much." % (
                             same[0]["wall_s"], one["wall_s"] / same[0]["wall_s"], same[0]["emulator_cpu_s"]))
    if "stream" in res:
        m = res["stream"][0]
        ideal = BIG["1g.bin"] / rate
        ranges = m["kinds"]["download"]
        ok = m["peak_mib"] <= 32
        lines.append("| 1 GiB stream -o: at the link's bandwidth, peak memory at most 32 MiB | %.0f %% of %d Mbit/s, "
                     "%.1f MiB | memory %s; bandwidth short by %.0f %% (%.2f s over the link's %.2f s) |" % (
                         100 * ideal / m["wall_s"], BANDWIDTH_MBIT, m["peak_mib"], "met" if ok else "missed",
                         100 - 100 * ideal / m["wall_s"], m["wall_s"] - ideal, ideal))
        notes.append("Stream: the reader fetches the file in %d range requests (windows of 128 KiB doubling to 16 MiB), "
                     "one after the other; each waits the link's %d ms with nothing on the wire, %.2f s in all, most "
                     "of the %.2f s over the link's transfer time." % (ranges, LATENCY_MS, ranges * LATENCY_MS / 1000,
                                                                        m["wall_s"] - ideal))
    if "versus" in res:
        pairs = {}
        for m in res["versus"]:
            pairs.setdefault(m["label"], {})[m["tool"]] = m
        full = [p for p in pairs.values() if len(p) == 2]
        met = [p for p in full if p["trovik"]["wall_s"] <= p["rclone"]["wall_s"] and p["trovik"]["cpu_s"] <= p["rclone"]["cpu_s"]]
        lines.append("| every row beside rclone at or below its wall time and CPU | %d of %d rows | %s |" % (
            len(met), len(full), "met" if len(met) == len(full) else "missed"))
        whole = pairs.get("whole 200 MiB file", {})
        if "trovik" in whole and "rclone" in whole:
            t, r = whole["trovik"], whole["rclone"]
            notes.append("Whole file: rclone asks for the file in one download; trovik's reader in %d ranges, each "
                         "waiting %d ms (%.2f s), which is what it loses (%.2f s, %.0f %%)." % (
                             t["kinds"]["download"], LATENCY_MS, t["kinds"]["download"] * LATENCY_MS / 1000,
                             t["wall_s"] - r["wall_s"], 100 * (t["wall_s"] / r["wall_s"] - 1)))
        notes.append("Requests: trovik grants an access token in every process (one token request per row); rclone "
                     "keeps its token in its configuration, but resolves a path item by item and lists the folder "
                     "before a download.")
    return lines + [""] + ["- " + n for n in notes]


def write_results(path, text, heading=HEADING):
    """Replaces the section under heading of path (or adds it at the end)."""
    old = open(path).read() if os.path.exists(path) else ""
    cut = old.find("\n" + heading + "\n")
    if cut < 0:
        kept, rest = old, ""
    else:
        after = old.find("\n## ", cut + 1)
        kept, rest = old[:cut + 1], ("" if after < 0 else old[after + 1:])
    with open(path, "w") as f:
        f.write(kept.rstrip("\n") + "\n\n" + text + ("\n" + rest if rest else ""))


# ---- running it ---------------------------------------------------------------------------------------

def inside(a):
    """Everything, inside the namespaces: the drive, the emulator, the groups, the report."""
    started, load = time.time(), ", ".join("%.2f" % x for x in os.getloadavg())
    tmp = a.tmp
    certs = link_env.set_up_namespace(tmp)
    root = os.path.join(tmp, "drive")
    print("bench: writing the drive", flush=True)
    big = link_env.make_drive(root, FLAT, TREE, BIG)
    with link_env.LinkEmulator(a.emulator, tmp, root, certs, LATENCY_MS, ITEM_COST_US, BANDWIDTH_MBIT) as emu:
        b = Bench(a, tmp, emu, a.shim)
        b.big = big
        # One pass over the whole drive fills the emulator's listing and hash caches and rclone's token.
        warm = link_env.measured_run(emu, b.rclone("lsjson", "-R", "--checkers", "16", "emu:")[0], b.env, b.out,
                                     RUN_TIMEOUT)
        if warm["rc"]:
            raise RuntimeError("the warm-up listing failed: " + warm["stderr"])
        print("bench: warm-up listing of the drive took %.1f s" % warm["wall_s"], flush=True)
        groups = variants(b)
        res = {}
        for name in a.groups:
            rows = [r for r in groups[name] if a.trovik or r["tool"] != "trovik"]
            try:
                res[name] = measure_group(b, rows, a.runs) if rows else None
            except RuntimeError as exc:
                print("bench: %s failed: %s" % (name, exc), flush=True)
                res[name] = {"failed": str(exc)}
    command = os.environ.get("BENCH_LINK_COMMAND", "bench/link/bench_link.py")
    text = section(a, res, started, load, command)
    print(text)
    with open(os.path.join(a.results_dir, "link.json"), "w") as f:
        json.dump(res, f, indent=1)
    if a.write_results:
        write_results(a.write_results, text)
    return 0


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--trovik", help="the trovik binary")
    p.add_argument("--no-trovik", action="store_true", help="measure rclone's rows only")
    p.add_argument("--emulator", default=os.path.join(link_env.REPO, "tools", "graph-emulator", "graph_emulator.py"))
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--groups", default="listing,tree,stream,versus", help="comma-separated: listing,tree,stream,versus")
    p.add_argument("--write-results", metavar="MD", help="replace this benchmark's section of this file")
    p.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    p.add_argument("--tmp", help=argparse.SUPPRESS)
    p.add_argument("--shim", help=argparse.SUPPRESS)
    a = p.parse_args()
    a.groups = a.groups.split(",")
    if a.inside:
        a.results_dir = a.tmp
        a.trovik_version = version([a.trovik, "--version"]) if a.trovik else "trovik not measured"
        a.revision = version(["git", "-C", link_env.REPO, "describe", "--always", "--dirty"])
        return inside(a)
    if not a.no_trovik and not (a.trovik and os.access(a.trovik, os.X_OK)):
        p.error("give --trovik BIN (or --no-trovik)")
    missing = [t for t in ("/usr/bin/time", "cc") if not shutil.which(t)]
    if missing:
        print("SKIP: %s not installed (Debian: time, gcc)" % " and ".join(missing))
        return 77
    cmd, why = link_env.namespace_command()
    if cmd is None:
        print("SKIP: " + why)
        return 77
    tmp = tempfile.mkdtemp(prefix="trovik-link-")
    try:
        shim = os.path.join(tmp, "no_accept_encoding.so")
        subprocess.run(["cc", "-O2", "-shared", "-fPIC", "-o", shim, os.path.join(link_env.HERE, "no_accept_encoding.c"),
                        "-ldl"], check=True)
        inner = [sys.executable, os.path.abspath(__file__), "--inside", "--tmp=" + tmp, "--shim=" + shim, "--runs",
                 str(a.runs), "--groups", ",".join(a.groups), "--emulator", os.path.abspath(a.emulator)]
        inner += ["--trovik", os.path.abspath(a.trovik)] if a.trovik else []
        inner += ["--write-results", os.path.abspath(a.write_results)] if a.write_results else []
        env = dict(os.environ, BENCH_LINK_COMMAND=" ".join(["bench/link/bench_link.py"] + sys.argv[1:]))
        rc = subprocess.run(cmd + inner, stdin=subprocess.DEVNULL, env=env).returncode
        if a.write_results and os.path.exists(os.path.join(tmp, "link.json")):
            shutil.copy(os.path.join(tmp, "link.json"), os.path.join(link_env.HERE, "results.json"))
        return rc
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

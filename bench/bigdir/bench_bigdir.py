#!/usr/bin/env python3
"""Big folders and a big drive: trovik beside rclone on one emulated drive, the Graph emulator under
the service's names over TLS on loopback (private namespaces, see bench/link/link_env.py), with no
modelled latency, so that the figures are the clients' own work and the emulator's:

  ls 10,000 and 100,000     trovik ls (the table) beside rclone lsf, trovik ls --json beside
                            rclone lsjson, of folders of that many empty files
  tree 1,000,000            trovik tree --jobs 1 beside rclone lsf -R --checkers 1 of 1,000
                            folders x 1,000 empty files (one job each: the emulator answers one
                            request at a time under Python's global interpreter lock, and more
                            clients' threads only make it slower)

Every round runs each row's two tools one after the other, in alternating order from round to round
(trovik first in even rounds); a figure is the median over the rounds, a ratio the median of the
per-round ratios trovik / rclone with their spread (lowest to highest). A run is one whole process:
wall time, user+system CPU seconds and peak resident memory from the kernel's accounting of the
reaped child. Instructions (valgrind's callgrind, the whole trovik process) of one more run of each
ls row go beside the times: they do not move with the machine's load. Every run's output is checked (its
item count). Run by hand, never in CI (about five minutes; --rounds, --tree-rounds and --tree for
less):

    bench/bigdir/bench_bigdir.py --trovik build/trovik [--write-results bench/RESULTS.md]
"""

import argparse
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
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "link"))
import link_env  # noqa: E402

HEADING = "## Big folders and a big drive: trovik and rclone"
FLAT = (10_000, 100_000)
RUN_TIMEOUT = 900


def make_tree(root, folders, files):
    for d in range(folders):
        folder = os.path.join(root, "Tree", "d%04d" % d)
        os.makedirs(folder)
        for i in range(files):
            open(os.path.join(folder, "f%04d.dat" % i), "wb").close()


def lines(path):
    with open(path, "rb") as f:
        return sum(block.count(b"\n") for block in iter(lambda: f.read(1 << 20), b""))


def counted(count_of, want):
    def check(path):
        got = count_of(path)
        return None if got == want else "%d listed, %d expected" % (got, want)
    return check


def json_items(path):
    with open(path) as f:
        doc = json.load(f)
    return len(doc["items"] if isinstance(doc, dict) else doc)


class Bench:
    def __init__(self, a, tmp, emu):
        self.a, self.tmp, self.emu = a, tmp, emu
        self.env = link_env.client_env(tmp)
        self.conf = link_env.rclone_config(tmp, emu)
        self.out = os.path.join(tmp, "out")

    def trovik(self, *args):
        return [self.a.trovik, "--settings", self.emu.settings, "--quiet"] + list(args)

    def rclone(self, *args):
        return ["rclone", "--config", self.conf, "--retries", "1", "--contimeout", "10s", "--timeout", "300s"] + \
            list(args)

    def rows(self):
        """(label, items, {tool: (command, check)}) of every measured row."""
        out = []
        for n in FLAT:
            folder = "Flat%d" % n
            out.append(("ls, %s items" % format(n, ","), n, {
                "trovik": (self.trovik("ls", "/" + folder), counted(lines, n + 2)),
                "rclone": (self.rclone("lsf", "emu:" + folder), counted(lines, n))}))
            out.append(("ls --json, %s items" % format(n, ","), n, {
                "trovik": (self.trovik("ls", "--json", "/" + folder), counted(json_items, n)),
                "rclone": (self.rclone("lsjson", "emu:" + folder), counted(json_items, n))}))
        folders, files = self.a.tree
        items = folders * (files + 1)
        out.append(("tree, %s items" % format(items, ","), items, {
            "trovik": (self.trovik("tree", "--jobs", "1", "/Tree"), counted(lines, items + 2)),
            "rclone": (self.rclone("lsf", "-R", "--checkers", "1", "emu:Tree"), counted(lines, items))}))
        return out

    def run(self, label, tool, cmd, check):
        r = link_env.measured_run(self.emu, cmd, self.env, self.out, RUN_TIMEOUT)
        problem = "exit %d: %s" % (r["rc"], r["stderr"].strip()[-600:]) if r["rc"] else check(self.out)
        if problem:
            raise RuntimeError("%s, %s: %s" % (label, tool, problem))
        r["out_bytes"] = os.path.getsize(self.out)
        del r["log"]
        return r

    def instructions(self, cmd):
        f = os.path.join(self.tmp, "callgrind.out")
        p = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + f] + cmd,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL,
                           env=self.env, timeout=RUN_TIMEOUT)
        if p.returncode:
            return None
        with open(f) as fh:
            for line in fh:
                if line.startswith("totals:") or line.startswith("summary:"):
                    return int(line.split()[1])
        return None


def measure(b, a):
    res = []
    for label, items, tools in b.rows():
        rounds = a.tree_rounds if label.startswith("tree") else a.rounds
        # An unmeasured run first (of each tool, for the small rows): the emulator makes its listings
        # and file hashes once, and rclone keeps the access token it was granted.
        for tool in (["trovik"] if label.startswith("tree") else ["trovik", "rclone"]):
            b.run(label, tool, *tools[tool])
        runs = {tool: [] for tool in tools}
        for r in range(rounds):
            order = ["trovik", "rclone"] if r % 2 == 0 else ["rclone", "trovik"]
            for tool in order:
                runs[tool].append(b.run(label, tool, *tools[tool]))
        row = {"label": label, "items": items, "rounds": rounds, "runs": runs}
        if not label.startswith("tree") and shutil.which("valgrind"):
            row["instructions"] = {"trovik": b.instructions(tools["trovik"][0])}
        print("bench: %s: trovik %.2f s, rclone %.2f s" % (label, statistics.median(m["wall_s"] for m in runs["trovik"]),
                                                           statistics.median(m["wall_s"] for m in runs["rclone"])),
              flush=True)
        res.append(row)
    return res


# ---- the report ---------------------------------------------------------------------------------------

def med(row, tool, key):
    return statistics.median(m[key] for m in row["runs"][tool])


def ratio(row, key):
    """The median of the per-round ratios trovik / rclone, and their spread."""
    rs = [t[key] / r[key] for t, r in zip(row["runs"]["trovik"], row["runs"]["rclone"]) if r[key] > 0]
    if not rs:
        return "–"
    return "%.2f× (%.2f–%.2f)" % (statistics.median(rs), min(rs), max(rs))


def fmt_s(x):
    return "%.2f s" % x


def per_item_ratio(res, kind, tool, key):
    """Per-item figure of the 100,000-item row against the 10,000-item one, median of per-round ratios."""
    small = next(r for r in res if r["label"] == "%s, %s items" % (kind, format(FLAT[0], ",")))
    large = next(r for r in res if r["label"] == "%s, %s items" % (kind, format(FLAT[1], ",")))
    k = FLAT[1] / FLAT[0]
    rs = [big[key] / (k * lil[key]) for big, lil in zip(large["runs"][tool], small["runs"][tool]) if lil[key] > 0]
    text = "%.2f× (%.2f–%.2f)" % (statistics.median(rs), min(rs), max(rs)) if rs else "–"
    ins = (large.get("instructions") or {}).get(tool), (small.get("instructions") or {}).get(tool)
    itext = "%.3f×" % (ins[0] / (k * ins[1])) if all(ins) else "–"
    return text, itext


def section(a, res, started, load):
    lines = [HEADING, ""]
    lines.append(
        "Written by `%s` on %s. Commit %s; kernel %s; machine: %s, %d logical CPUs; load average at the start: %s. "
        "Tools: %s, %s (Debian's, onedrive backend). The emulator serves TLS under the service's names in a private "
        "network namespace with no modelled latency. Each row's two tools run one after the other in every round, "
        "in alternating order; figures are medians over the rounds (%d rounds for ls, %d for the tree), ratios the "
        "median of the per-round ratios trovik / rclone with their spread in brackets. A run is one whole process: "
        "wall time, CPU = user + system seconds and peak resident memory (RSS) from the kernel's accounting of "
        "the reaped child. Instructions: valgrind's callgrind over the whole trovik process (library, libcurl and "
        "TLS included) of one more run of each ls row (rclone, a Go program, is not run under valgrind). Every run's output was checked (its item count)." % (
            a.command, time.strftime("%Y-%m-%d", time.gmtime(started)), a.revision, platform.release(), a.cpu,
            os.cpu_count(), load, a.trovik_version, a.rclone_version, a.rounds, a.tree_rounds))
    lines += ["", "| Row | Wall trovik | Wall rclone | Wall ratio | CPU trovik | CPU rclone | CPU ratio | "
              "Peak RSS trovik | Peak RSS rclone | Peak ratio | Instructions trovik |",
              "|---|---|---|---|---|---|---|---|---|---|---|"]
    for row in res:
        ins = row.get("instructions") or {}
        show = lambda tool: format(ins[tool], ",") if ins.get(tool) else "–"
        lines.append("| %s | %s | %s | %s | %s | %s | %s | %.1f MiB | %.1f MiB | %s | %s |" % (
            row["label"], fmt_s(med(row, "trovik", "wall_s")), fmt_s(med(row, "rclone", "wall_s")), ratio(row, "wall_s"),
            fmt_s(med(row, "trovik", "cpu_s")), fmt_s(med(row, "rclone", "cpu_s")), ratio(row, "cpu_s"),
            med(row, "trovik", "peak_mib"), med(row, "rclone", "peak_mib"), ratio(row, "peak_mib"),
            show("trovik")))
    lines += ["", "Per item, 100,000 items against 10,000 (1.00× is linear; medians of the per-round ratios, spread in "
              "brackets; CPU seconds are counted in 10 ms steps, so the 10,000-item rows' are coarse):", "",
              "| Command | Wall per item | CPU per item | Instructions per item |", "|---|---|---|---|"]
    for kind, tool, name in (("ls", "trovik", "trovik ls"), ("ls", "rclone", "rclone lsf"),
                             ("ls --json", "trovik", "trovik ls --json"), ("ls --json", "rclone", "rclone lsjson")):
        wall, ins = per_item_ratio(res, kind, tool, "wall_s")
        cpu, _ = per_item_ratio(res, kind, tool, "cpu_s")
        lines.append("| %s | %s | %s | %s |" % (name, wall, cpu, ins))
    json_rows = [next(r for r in res if r["label"] == "ls --json, %s items" % format(n, ",")) for n in FLAT]
    answer_mib = [(statistics.median(m["out_bytes"] for m in r["runs"]["trovik"]) - 1) / (1 << 20) for r in json_rows]
    peak = [med(r, "trovik", "peak_mib") for r in json_rows]
    tree = res[-1]
    lines += ["", "- `ls --json` of 100,000 items: peak RSS %.1f MiB against the answer's %.1f MiB: %.2f× (target: "
              "about 1.5×); from 10,000 items to 100,000 the peak grows by %.1f MiB for %.1f MiB more answer: %.2f×. "
              "The answer is read where the library keeps it and written out in pieces as the mask passes them; "
              "what the peak holds beside it is the process's fixed part (libcurl, TLS, the library loaded)." % (
                  peak[1], answer_mib[1], peak[1] / answer_mib[1], peak[1] - peak[0], answer_mib[1] - answer_mib[0],
                  (peak[1] - peak[0]) / (answer_mib[1] - answer_mib[0])),
              "- `tree` of %s items: peak RSS %.1f MiB, %.2f µs of CPU per item; listings are asked for at most two "
              "per job ahead of the walk, so memory holds the folders in flight, not the drive." % (
                  format(tree["items"], ","), med(tree, "trovik", "peak_mib"),
                  1e6 * med(tree, "trovik", "cpu_s") / tree["items"]),
              "- Wall time is mostly the emulator's: it makes every driveItem in Python, one request at a time.",
              "", "The run took %.0f s." % (time.time() - started)]
    return "\n".join(lines)


def write_results(path, text):
    """Replaces this script's section of path (or adds it at the end)."""
    old = open(path).read() if os.path.exists(path) else ""
    cut = old.find("\n" + HEADING + "\n")
    if cut < 0:
        kept, rest = old, ""
    else:
        after = old.find("\n## ", cut + 1)
        kept, rest = old[:cut + 1], ("" if after < 0 else old[after + 1:])
    with open(path, "w") as f:
        f.write(kept.rstrip("\n") + "\n\n" + text + "\n" + ("\n" + rest if rest else ""))


# ---- running it ---------------------------------------------------------------------------------------

def version(cmd):
    try:
        return subprocess.run(cmd, capture_output=True, text=True, timeout=30).stdout.strip().splitlines()[0]
    except (OSError, IndexError, subprocess.SubprocessError):
        return "unknown"


def inside(a):
    started, load = time.time(), ", ".join("%.2f" % x for x in os.getloadavg())
    tmp = a.tmp
    certs = link_env.set_up_namespace(tmp)
    root = os.path.join(tmp, "drive")
    print("bench: writing the drive", flush=True)
    link_env.make_drive(root, FLAT, (0, 0), {})
    make_tree(root, *a.tree)
    with link_env.LinkEmulator(a.emulator, tmp, root, certs, 0, 0, 0) as emu:
        res = measure(Bench(a, tmp, emu), a)
    text = section(a, res, started, load)
    print(text)
    with open(os.path.join(tmp, "bigdir.json"), "w") as f:
        json.dump(res, f, indent=1)
    if a.write_results:
        write_results(a.write_results, text)
    return 0


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--trovik", required=True, help="the trovik binary")
    p.add_argument("--emulator", default=os.path.join(link_env.REPO, "tools", "graph-emulator", "graph_emulator.py"))
    p.add_argument("--rounds", type=int, default=3, help="rounds of the ls rows (default 3)")
    p.add_argument("--tree-rounds", type=int, default=2, help="rounds of the tree row (default 2)")
    p.add_argument("--tree", default="1000x1000", help="FOLDERSxFILES of the tree (default 1000x1000)")
    p.add_argument("--write-results", metavar="MD", help="replace this benchmark's section of this file")
    p.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    p.add_argument("--tmp", help=argparse.SUPPRESS)
    p.add_argument("--command", help=argparse.SUPPRESS)
    a = p.parse_args()
    a.tree = tuple(int(x) for x in a.tree.split("x"))
    if a.inside:
        a.trovik_version = version([a.trovik, "--version"])
        a.rclone_version = version(["rclone", "version"])
        a.revision = version(["git", "-C", link_env.REPO, "describe", "--always", "--dirty"])
        a.cpu = next((line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo") if line.startswith("model name")),
                     "unknown CPU")
        return inside(a)
    if not os.access(a.trovik, os.X_OK):
        p.error("--trovik: not an executable: " + a.trovik)
    if not shutil.which("/usr/bin/time"):
        print("SKIP: /usr/bin/time not installed (Debian: time)")
        return 77
    cmd, why = link_env.namespace_command()
    if cmd is None:
        print("SKIP: " + why)
        return 77
    tmp = tempfile.mkdtemp(prefix="trovik-bigdir-")
    try:
        inner = [sys.executable, os.path.abspath(__file__), "--inside", "--tmp=" + tmp, "--trovik",
                 os.path.abspath(a.trovik), "--emulator", os.path.abspath(a.emulator), "--rounds", str(a.rounds),
                 "--tree-rounds", str(a.tree_rounds), "--tree", "%dx%d" % a.tree,
                 "--command", " ".join(["bench/bigdir/bench_bigdir.py"] + sys.argv[1:])]
        inner += ["--write-results", os.path.abspath(a.write_results)] if a.write_results else []
        rc = subprocess.run(cmd + inner, stdin=subprocess.DEVNULL).returncode
        if os.path.exists(os.path.join(tmp, "bigdir.json")):
            shutil.copy(os.path.join(tmp, "bigdir.json"), os.path.join(HERE, "results.json"))
        return rc
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

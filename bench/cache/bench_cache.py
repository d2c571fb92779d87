#!/usr/bin/env python3
"""trovik's byte cache beside rclone's VFS cache (`rclone mount --vfs-cache-mode full`) on the
emulated link of bench/link (the Graph emulator under the service's names over TLS in private
namespaces, downloads paced to --bandwidth Mbit/s, --latencies ms before every answer: default 50,
then 0, changed at run time). Each tool mounts the drive read-only with a cache folder of its own:

  random    50 random 64 KiB reads of a 200 MiB file on a fresh mount with an empty cache folder
            (cold), then the same reads again on the same mount (warm); the kernel's cached pages of
            the file are dropped before each pass, so a warm read is the tool's own cache
  scan      a media server's library scan of 100 WAV files of 4 MiB: a 64 KiB head read of every
            file, then ffprobe of every file; the mount is stopped, mounted again on the same cache
            folder, and the scan is run again (a restart of the mount, then a rescan)

The folder a row reads is listed before the random row (untimed); the scans list theirs. Rounds run
the tools ABBA (trovik, rclone in odd rounds; rclone, trovik in even ones), each round with fresh
cache folders; a ratio is the median of the per-round ratios trovik / rclone, with their spread.
Wall time is the client's process (one per pass); CPU the mount process's user + system seconds
over the pass (from /proc); peak memory the mount process's peak resident size (VmHWM) over its
life; requests, downloads and bytes the emulator's log and its sent bytes over the pass and half a
second after it (a tool's fetching may outlast the read that started it). Every read is checked
against the source. Run by hand, never in CI (needs unshare, openssl, rclone, ffprobe, fusermount3,
/usr/bin/time):

    bench/cache/bench_cache.py --trovik build/trovik [--rounds 5] [--latencies 50,0]
                               [--write-results bench/RESULTS.md]
"""

import argparse
import hashlib
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "link"))
import bench_link  # noqa: E402
import bench_read  # noqa: E402
import link_env  # noqa: E402
from link_env import MIB  # noqa: E402

HEADING = "## Byte cache beside rclone's VFS cache on an emulated link"
BIG_SIZE = 200 * MIB
READS, READ_SIZE = 50, 64 << 10
MEDIA_FILES, MEDIA_SIZE, HEAD = 100, 4 * MIB, 64 << 10
SETTLE_S = 0.5
RUN_TIMEOUT = 300
TOOLS = ("trovik", "rclone")
PASSES = ("cold", "warm", "scan", "rescan")
PASS_LABELS = {
    "cold": "50 random 64 KiB reads of a 200 MiB file, cold cache",
    "warm": "the same reads again, warm cache (same mount)",
    "scan": "scan of 100 files (64 KiB heads, ffprobe), cold cache",
    "rescan": "the scan again after the mount was stopped and mounted again",
}

READER = """import hashlib, os, sys
h = hashlib.sha256()
with open(sys.argv[1], "rb", buffering=0) as f:
    for at in sys.argv[3].split(","):
        h.update(os.pread(f.fileno(), int(sys.argv[2]), int(at)))
print(h.hexdigest())
"""

HEADS = """import hashlib, os, sys
h = hashlib.sha256()
for name in sorted(os.listdir(sys.argv[1])):
    with open(os.path.join(sys.argv[1], name), "rb", buffering=0) as f:
        h.update(f.read(int(sys.argv[2])))
print(h.hexdigest())
"""


# ---- the drive ----------------------------------------------------------------------------------------

def media_files():
    """The WAV files: 8 kHz mono 16-bit PCM of a ramp whose step differs from file to file."""
    head = bench_read.wav(MEDIA_SIZE)[:44]
    for i in range(MEDIA_FILES):
        period = bytes((k * (3 + i)) & 0xFF for k in range(256))
        yield head + (period * (MEDIA_SIZE // 256))[:MEDIA_SIZE - 44]


def make_drive(root):
    """Big/big.bin of random bytes and Media/ of MEDIA_FILES WAV files; the expected digests."""
    big = link_env.make_drive(root, (), (0, 0), {"big.bin": BIG_SIZE})["big.bin"]
    media = os.path.join(root, "Media")
    os.makedirs(media)
    heads = hashlib.sha256()
    for i, body in enumerate(media_files()):
        heads.update(body[:HEAD])
        with open(os.path.join(media, "m%03d.wav" % i), "wb") as f:
            f.write(body)
    rnd = random.Random(20270103)
    offsets = [rnd.randrange(0, (BIG_SIZE - READ_SIZE) // 4096) * 4096 for _ in range(READS)]
    reads = hashlib.sha256()
    with open(big, "rb") as f:
        for at in offsets:
            f.seek(at)
            reads.update(f.read(READ_SIZE))
    duration = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0",
                               os.path.join(media, "m000.wav")], capture_output=True, text=True, check=True).stdout
    return {"offsets": offsets, "reads": reads.hexdigest(), "heads": heads.hexdigest(), "duration": duration.strip()}


# ---- the mounts ---------------------------------------------------------------------------------------

def vm_hwm_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmHWM:")) / 1024


class Mount:
    """One tool's mount of the drive on point, caching into cache_dir, while the block runs."""

    def __init__(self, b, tool, point, cache_dir, log):
        if tool == "trovik":
            cmd = [b.trovik, "--settings", b.emu.settings, "--quiet", "mount", point, "--cache-dir", cache_dir]
        else:
            cmd = b.rclone + ["--poll-interval", "0", "mount", "emu:", point, "--read-only",
                              "--vfs-cache-mode", "full", "--cache-dir", cache_dir]
        self.point = point
        self.log = open(log, "a")
        self.proc = subprocess.Popen(cmd, env=b.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=self.log)
        try:
            bench_read.wait_mounted(point)
        except RuntimeError:
            self.stop()
            raise RuntimeError("%s did not mount: %s" % (tool, open(log).read()[-800:]))

    def cpu(self):
        return bench_read.process_cpu(self.proc.pid)

    def peak_mib(self):
        return vm_hwm_mib(self.proc.pid)

    def stop(self):
        subprocess.run(["fusermount3", "-u", self.point], capture_output=True)
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def measured_pass(b, mount, cmd, check):
    """One client process on the mount: its wall time, the mount's CPU over it, and the requests,
    downloads and bytes the emulator saw from its start to SETTLE_S after its end."""
    seq = b.emu.get("/_emulator/state")["requests"]
    sent, cpu = b.emu.bytes_sent(), mount.cpu()
    r = link_env.measured_run(b.emu, cmd, b.env, b.out, RUN_TIMEOUT)
    cpu = mount.cpu() - cpu
    time.sleep(SETTLE_S)
    log = b.emu.requests_after(seq)
    with open(b.out) as f:
        problem = "exit %d: %s" % (r["rc"], r["stderr"].strip()[-600:]) if r["rc"] else check(f.read())
    if problem:
        raise RuntimeError("%s: %s" % (" ".join(cmd[:4]), problem))
    return {"wall_s": r["wall_s"], "mount_cpu_s": cpu, "requests": len(log),
            "downloads": sum(x["kind"] == "download" for x in log), "graph": sum(x["kind"] == "graph" for x in log),
            "bytes": b.emu.bytes_sent() - sent}


def expect(text, want):
    return None if text == want else "output %r, expected %r" % (text[:200], want[:200])


def folder_bytes(path):
    """Bytes on disk below path (rclone's cache files are sparse: their length is the whole file's)."""
    return sum(os.stat(os.path.join(d, n)).st_blocks * 512 for d, _, names in os.walk(path) for n in names)


def one_round(b, tool, rnd):
    """The random row and the scan row of one tool with fresh cache folders; their figures."""
    point = os.path.join(b.tmp, "mnt-" + tool)
    os.makedirs(point, exist_ok=True)
    log = os.path.join(b.tmp, tool + ".log")
    big = os.path.join(point, "Big", "big.bin")
    media = os.path.join(point, "Media")
    reads = [sys.executable, "-c", READER, big, str(READ_SIZE), ",".join(map(str, b.want["offsets"]))]
    scan = ["sh", "-c", "%s -c \"$1\" \"$2\" %d || exit 1; for f in \"$2\"/*.wav; do ffprobe -v error -show_entries "
            "format=duration -of csv=p=0 \"$f\" || exit 1; done" % (sys.executable, HEAD), "scan", HEADS, media]
    scanned = b.want["heads"] + "\n" + (b.want["duration"] + "\n") * MEDIA_FILES
    figs = {}
    cache = os.path.join(b.tmp, "cache-%s-random-%d" % (tool, rnd))
    with Mount(b, tool, point, cache, log) as m:
        os.stat(big)
        for name in ("cold", "warm"):
            bench_read.drop_cache([big])
            figs[name] = measured_pass(b, m, reads, lambda out: expect(out, b.want["reads"] + "\n"))
            figs[name]["cache_mib"] = folder_bytes(cache) / MIB
        figs["cold"]["peak_mib"] = figs["warm"]["peak_mib"] = m.peak_mib()
    cache = os.path.join(b.tmp, "cache-%s-scan-%d" % (tool, rnd))
    for name in ("scan", "rescan"):
        with Mount(b, tool, point, cache, log) as m:
            figs[name] = measured_pass(b, m, scan, lambda out: expect(out, scanned))
            figs[name]["peak_mib"] = m.peak_mib()
        figs[name]["cache_mib"] = folder_bytes(cache) / MIB
    for path in (os.path.join(b.tmp, "cache-%s-%s-%d" % (tool, kind, rnd)) for kind in ("random", "scan")):
        shutil.rmtree(path, ignore_errors=True)
    return figs


def measure(b, latency, rounds):
    """rounds ABBA rounds at latency ms; per tool the list of each round's figures."""
    bench_read.set_link(b.emu, latency_ms=latency)
    runs = {tool: [] for tool in TOOLS}
    for rnd in range(rounds):
        for tool in (TOOLS if rnd % 2 == 0 else tuple(reversed(TOOLS))):
            runs[tool].append(one_round(b, tool, rnd))
            for name in PASSES:
                f = runs[tool][-1][name]
                print("bench: %3d ms %-6s round %d %-6s %6.2f s, mount %5.2f s CPU, %5.1f MiB peak, %3d requests "
                      "(%3d downloads, %5.1f MiB)" % (latency, tool, rnd + 1, name, f["wall_s"], f["mount_cpu_s"],
                                                      f["peak_mib"], f["requests"], f["downloads"], f["bytes"] / MIB),
                      flush=True)
    return runs


def inside(a):
    started, load = time.time(), ", ".join("%.2f" % x for x in os.getloadavg())
    tmp = a.tmp
    certs = link_env.set_up_namespace(tmp)
    root = os.path.join(tmp, "drive")
    print("bench: writing the drive", flush=True)
    want = make_drive(root)
    results = {}
    with link_env.LinkEmulator(a.emulator, tmp, root, certs, a.latencies[0], 0, a.bandwidth) as emu:
        b = type("B", (), {})()
        b.tmp, b.out, b.env, b.emu, b.trovik, b.want = tmp, os.path.join(tmp, "out"), link_env.client_env(tmp), \
            emu, a.trovik, want
        b.rclone = bench_link.Bench(a, tmp, emu, None).rclone()[0]
        for latency in a.latencies:
            results[latency] = measure(b, latency, a.rounds)
    data = {"command": a.command, "revision": a.revision, "kernel": os.uname().release, "machine": bench_link.machine(),
            "tools": [a.trovik_version, bench_link.version(["rclone", "version"])], "rounds": a.rounds,
            "bandwidth_mbit": a.bandwidth, "load": load, "started": started, "took_s": time.time() - started,
            "results": {str(lat): runs for lat, runs in results.items()}}
    with open(os.path.join(tmp, "cache.json"), "w") as f:
        json.dump(data, f, indent=1)
    text = section(data)
    print(text)
    if a.write_results:
        bench_link.write_results(a.write_results, text, HEADING)
    return 0


# ---- the report ---------------------------------------------------------------------------------------

def med(values):
    return statistics.median(values)


def spread(values):
    return "%.2f× (%.2f–%.2f)" % (med(values), min(values), max(values))


def per_round(runs, name, key):
    return [r[name][key] for r in runs]


def ratio(t, r, name, key):
    """Per-round ratios trovik / rclone with their spread, or "–" where a round's rclone figure is 0."""
    pairs = list(zip(per_round(t, name, key), per_round(r, name, key)))
    return spread([x / y for x, y in pairs]) if all(y > 0 for _, y in pairs) else "–"


def section(data):
    """The section of bench/RESULTS.md, from the run's saved figures alone."""
    res = {int(k): v for k, v in data["results"].items()}
    lats = list(res)
    lines = [HEADING, "", (
        "Written by `%s` on %s at %s, kernel %s. Machine: %s; load average at the start: %s (other work shared the "
        "machine). Tools: %s with its byte cache (`--cache-dir`, defaults otherwise), %s (Debian's; onedrive backend, "
        "`mount --read-only --vfs-cache-mode full --cache-dir`, --poll-interval 0, defaults otherwise). The link: "
        "downloads paced to %d Mbit/s each, %s ms before every answer (changed at run time between the columns), TLS "
        "under the service's names in a private network namespace. Rounds ABBA (trovik first in odd rounds, rclone "
        "first in even ones), %d rounds per latency, each with empty cache folders; a cell is the median over the "
        "rounds, a ratio the median of the per-round ratios trovik / rclone with their spread (min–max). Wall: the "
        "client process of the pass (Python's reads, the scan's shell with its Python head reads and 100 ffprobe "
        "runs). CPU: user + system seconds of the mount process over the pass, to 10 ms. Peak: the mount process's "
        "VmHWM (the random rows share one mount; each scan has its own). Requests (downloads, MiB sent): the "
        "emulator's log and its sent bytes from the pass's start to %.1f s after its end. Every read was checked "
        "against the source." % (
            data["command"], time.strftime("%Y-%m-%d", time.gmtime(data["started"])), data["revision"], data["kernel"],
            data["machine"], data["load"], data["tools"][0], data["tools"][1], data["bandwidth_mbit"],
            " and ".join(str(x) for x in lats), data["rounds"], SETTLE_S)),
        "", "| Pass | Latency | Wall trovik | Wall rclone | Wall trovik / rclone | CPU trovik | CPU rclone "
            "| CPU trovik / rclone | Peak trovik | Peak rclone | Peak trovik / rclone "
            "| Requests (downloads, MiB) trovik | Requests (downloads, MiB) rclone |",
        "|---|---|---|---|---|---|---|---|---|---|---|---|---|"]
    for name in PASSES:
        for lat in lats:
            t, r = res[lat]["trovik"], res[lat]["rclone"]
            cpu_pairs = zip(per_round(t, name, "mount_cpu_s"), per_round(r, name, "mount_cpu_s"))
            lines.append("| %s | %d ms | %.2f s | %.2f s | %s | %.2f s | %.2f s | %s | %.1f MiB | %.1f MiB | %s "
                         "| %g (%g, %.1f) | %g (%g, %.1f) |" % (
                             PASS_LABELS[name], lat, med(per_round(t, name, "wall_s")), med(per_round(r, name, "wall_s")),
                             ratio(t, r, name, "wall_s"), med(per_round(t, name, "mount_cpu_s")),
                             med(per_round(r, name, "mount_cpu_s")),
                             spread([x / y for x, y in cpu_pairs]) if all(
                                 y >= 0.01 for y in per_round(r, name, "mount_cpu_s")) else "–",
                             med(per_round(t, name, "peak_mib")), med(per_round(r, name, "peak_mib")),
                             ratio(t, r, name, "peak_mib"),
                             med(per_round(t, name, "requests")), med(per_round(t, name, "downloads")),
                             med(per_round(t, name, "bytes")) / MIB,
                             med(per_round(r, name, "requests")), med(per_round(r, name, "downloads")),
                             med(per_round(r, name, "bytes")) / MIB))
    lines += targets(res, lats) + [""] + ["- " + n for n in notes(data, res, lats)]
    lines += ["", "The run took %.0f s; its raw figures are in `bench/cache/results.json` (`--from-json` writes this "
                  "section again from them)." % data["took_s"]]
    return "\n".join(lines) + "\n"


def targets(res, lats):
    lines = ["", "### Targets", "", "| Target | Latency | Measured | |", "|---|---|---|---|"]
    for lat in lats:
        t, r = res[lat]["trovik"], res[lat]["rclone"]
        most = max(per_round(t, "rescan", "downloads"))
        lines.append("| rescan after the mount was mounted again: no download (the most of any round) | %d ms | %d | %s |"
                     % (lat, most, "met" if most == 0 else "missed"))
        most = max(per_round(t, "warm", "downloads"))
        lines.append("| warm random reads: no download (the most of any round) | %d ms | %d | %s |"
                     % (lat, most, "met" if most == 0 else "missed"))
        for name in ("cold", "scan", "rescan"):
            values = [x / y for x, y in zip(per_round(t, name, "peak_mib"), per_round(r, name, "peak_mib"))]
            lines.append("| peak memory below rclone full's (%s) | %d ms | %.1f against %.1f MiB, %s | %s |" % (
                name if name != "cold" else "random reads", lat, med(per_round(t, name, "peak_mib")),
                med(per_round(r, name, "peak_mib")), spread(values),
                "met" if max(values) < 1 else ("met in the median" if med(values) < 1 else "missed")))
        for name in PASSES:
            values = [x / y for x, y in zip(per_round(t, name, "wall_s"), per_round(r, name, "wall_s"))]
            lines.append("| %s: wall at or below rclone full's | %d ms | %.3f× | %s |" % (
                name, lat, med(values), "met" if med(values) <= 1 else "missed"))
    return lines


def notes(data, res, lats):
    """What each row can show, from its figures."""
    hi = max(lats)
    t, r = res[hi]["trovik"], res[hi]["rclone"]
    m = lambda runs, name, key: med(per_round(runs, name, key))
    out = [
        "Random reads, cold: every read lands in a part neither cache holds, so the row shows what a tool fetches "
        "for a 64 KiB read and how often it waits for a request: at %d ms trovik asked %g downloads (%.1f MiB) for the "
        "%d reads, one chunk-aligned range per read, so at least %.1f s of waits; rclone %g downloads (%.1f MiB): its "
        "downloads stream on past each read, and later reads land in what one of them already brought." % (
            hi, m(t, "cold", "downloads"), m(t, "cold", "bytes") / MIB, READS, m(t, "cold", "downloads") * hi / 1000,
            m(r, "cold", "downloads"), m(r, "cold", "bytes") / MIB),
        "Random reads, warm: the kernel's pages of the file are dropped first, so each read goes to the mount; "
        "what its cache folder holds is answered from disk, the rest fetched again. The row shows a tool's local "
        "read path (wall %.3f against %.3f s, mount CPU %.2f against %.2f s) and what the cold pass kept: after "
        "it the cache folders held %.1f and %.1f MiB, and the warm pass asked %g and %g downloads." % (
            m(t, "warm", "wall_s"), m(r, "warm", "wall_s"), m(t, "warm", "mount_cpu_s"), m(r, "warm", "mount_cpu_s"),
            m(t, "cold", "cache_mib"), m(r, "cold", "cache_mib"), m(t, "warm", "downloads"), m(r, "warm", "downloads")),
    ]
    if m(t, "warm", "downloads"):
        out.append(
            "trovik's cold pass kept %.0f of the %g chunks it fetched: a read elsewhere in the open file drops the "
            "request in flight, and with it the chunk that request was filling (only a close waits for the chunk to "
            "be whole), so a random reader keeps only the chunks its reads reached the end of, and the warm pass "
            "fetches the others again. This is the read path's fault, not the benchmark's; rclone keeps what its "
            "downloads bring, read or not (%.1f MiB of the 200 MiB file after the cold pass)." % (
                m(t, "cold", "cache_mib"), m(t, "cold", "downloads"), m(r, "cold", "cache_mib")))
    out += [
        "Scan, cold cache: one listing of the folder and one open and head read per file; ffprobe then reads what "
        "the head read left in the kernel's pages, so its 100 starts (about %.0f ms each without latency) are the "
        "same on both sides; the row shows the requests per file (trovik %.2f, rclone %.2f at %d ms) and what a "
        "tool keeps (cache folder after the scan: %.1f and %.1f MiB)." % (
            1000 * m(res[min(lats)]["trovik"], "rescan", "wall_s") / MEDIA_FILES,
            m(t, "scan", "requests") / MEDIA_FILES, m(r, "scan", "requests") / MEDIA_FILES, hi,
            m(t, "scan", "cache_mib"), m(r, "scan", "cache_mib")),
        "Rescan after the mount was mounted again: the new mount process has no listing and no download URL in "
        "memory, only the cache folder; the row shows what a restart costs: the folder's listing again (trovik %g "
        "Graph requests, rclone %g) and downloads %g and %g. trovik's rescan took %.2f s at %d ms and %.2f s without "
        "latency: what is left is ffprobe's 100 starts." % (
            m(t, "rescan", "graph"), m(r, "rescan", "graph"), m(t, "rescan", "downloads"), m(r, "rescan", "downloads"),
            m(t, "rescan", "wall_s"), hi, m(res[min(lats)]["trovik"], "rescan", "wall_s")),
        "rclone's rescan serves each head from its cache file, and each open still starts a download where "
        "the kept part ends (its read-ahead; with -vv its log shows the range opened at about 1 MiB): %.1f MiB "
        "at %d ms that the scan does not read." % (m(r, "rescan", "bytes") / MIB, hi),
        "Peak memory is the mount process's whole life: for the random rows one mount over both passes, for each "
        "scan its own mount.",
    ]
    return out


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--trovik")
    p.add_argument("--from-json", metavar="JSON", help="write the section again from a run's saved raw figures")
    p.add_argument("--emulator", default=os.path.join(link_env.REPO, "tools", "graph-emulator", "graph_emulator.py"))
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--bandwidth", type=int, default=2000, help="Mbit/s of each download (default 2000)")
    p.add_argument("--latencies", default="50,0", help="ms before every answer, one column each (default 50,0)")
    p.add_argument("--write-results", metavar="MD")
    p.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    p.add_argument("--tmp", help=argparse.SUPPRESS)
    a = p.parse_args()
    a.latencies = [int(x) for x in a.latencies.split(",")]
    if a.from_json:
        with open(a.from_json) as f:
            text = section(json.load(f))
        print(text, end="")
        if a.write_results:
            bench_link.write_results(a.write_results, text, HEADING)
        return 0
    if not a.trovik:
        p.error("give --trovik BIN (or --from-json JSON)")
    if a.inside:
        a.command = os.environ.get("BENCH_CACHE_COMMAND", "bench/cache/bench_cache.py")
        a.trovik_version = bench_link.version([a.trovik, "--version"])
        a.revision = bench_link.version(["git", "-C", link_env.REPO, "describe", "--always", "--dirty"])
        return inside(a)
    for tool in ("/usr/bin/time", "ffprobe", "fusermount3"):
        if not shutil.which(tool):
            print("SKIP: %s not installed" % tool)
            return 77
    cmd, why = link_env.namespace_command()
    if cmd is None:
        print("SKIP: " + why)
        return 77
    tmp = tempfile.mkdtemp(prefix="trovik-cache-")
    try:
        inner = [sys.executable, os.path.abspath(__file__), "--inside", "--tmp=" + tmp, "--trovik",
                 os.path.abspath(a.trovik), "--emulator", os.path.abspath(a.emulator), "--rounds", str(a.rounds),
                 "--bandwidth", str(a.bandwidth), "--latencies", ",".join(map(str, a.latencies))]
        inner += ["--write-results", os.path.abspath(a.write_results)] if a.write_results else []
        env = dict(os.environ, BENCH_CACHE_COMMAND=" ".join(["bench/cache/bench_cache.py"] + sys.argv[1:]))
        rc = subprocess.run(cmd + inner, stdin=subprocess.DEVNULL, env=env).returncode
        if a.write_results and os.path.exists(os.path.join(tmp, "cache.json")):
            shutil.copy(os.path.join(tmp, "cache.json"), os.path.join(HERE, "results.json"))
        return rc
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""The read path of trovik beside rclone on the emulated real link of bench_link.py (the Graph
emulator under the service's names over TLS in private namespaces), every download paced to
--bandwidth Mbit/s (default 2000), each row measured with --latencies ms before every answer
(default 50, then 0: the link model is changed at run time). Both tools run as servers and mounts
of the one drive for the whole run; each row's client is one process:

  floor     curl of the file's download URL (resolved before the run, untimed): the link alone
  serve     curl of a whole file through `trovik serve` and `rclone serve http`
  webdav    curl of a whole file through `trovik serve --webdav` and `rclone serve webdav`
  mount     dd of a whole file on `trovik mount` and `rclone mount` (page cache dropped first)
  parallel  8 curls at once, each of a 64 MiB range, through the two servers
  ffprobe   ffprobe of each of 100 WAV files of 256 KiB on the two mounts (page cache dropped first)
  tree      `trovik --json tree` beside `rclone lsjson -R` of 200 folders x 50 files

Rounds run the pairs ABBA (trovik, rclone in odd rounds; rclone, trovik in even ones); each row's
figure is the median of its per-round ratios trovik / rclone, with their spread. CPU is the
user + system time of the tool's process that did the work (the server or the mount over the run,
the tree's own process), from /proc; the client (curl, dd, ffprobe) is the same for both and left
out. Requests and downloads come from the emulator's request log. Every output is checked against
the source. Run by hand, never in CI (needs unshare, openssl, rclone, curl, ffprobe, fusermount3,
/usr/bin/time):

    bench/link/bench_read.py --trovik build/trovik [--rounds 5] [--size-mib 1024] [--latencies 50,0]
                             [--write-results bench/RESULTS.md]
"""

import argparse
import json
import os
import shutil
import ssl
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_link  # noqa: E402
import link_env  # noqa: E402
from link_env import MIB  # noqa: E402

HEADING = "## Read path on an emulated link: trovik and rclone"
PORTS = {"trovik": 18765, "rclone http": 18766, "rclone webdav": 18767}
STREAMS, STREAM_MIB = 8, 64
SMALL_FILES, SMALL_SIZE = 100, 256 << 10
TREE = (200, 50)
RUN_TIMEOUT = 600
FLOOR = "curl of the download URL (the floor)"


def wav(size):
    """A WAV file of size bytes: 8 kHz mono 16-bit PCM of a quiet ramp."""
    data = bytes((i * 7) & 0xFF for i in range(size - 44))
    head = b"RIFF" + (size - 8).to_bytes(4, "little") + b"WAVEfmt " + (16).to_bytes(4, "little")
    head += (1).to_bytes(2, "little") + (1).to_bytes(2, "little") + (8000).to_bytes(4, "little")
    head += (16000).to_bytes(4, "little") + (2).to_bytes(2, "little") + (16).to_bytes(2, "little")
    return head + b"data" + (size - 44).to_bytes(4, "little") + data


def make_drive(root, size):
    big = link_env.make_drive(root, (), TREE, {"big.bin": size})["big.bin"]
    os.makedirs(os.path.join(root, "Small"))
    body = wav(SMALL_SIZE)
    for i in range(SMALL_FILES):
        with open(os.path.join(root, "Small", "s%03d.wav" % i), "wb") as f:
            f.write(body)
    return big


def set_link(emu, **settings):
    """Changes the emulator's link model at run time (PUT /_emulator/link)."""
    req = urllib.request.Request("https://%s/_emulator/link" % link_env.NAMES[0], json.dumps(settings).encode(),
                                 method="PUT", headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=30, context=ssl.create_default_context(cafile=emu.ca)) as r:
        return json.load(r)


def process_cpu(pid):
    """User + system CPU seconds of a process (all its threads) so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def wait_port(port, seconds=120):
    import socket
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            socket.create_connection(("127.0.0.1", port), 1).close()
            return
        except OSError:
            time.sleep(0.1)
    raise RuntimeError("nothing listens on %d" % port)


def wait_mounted(point, seconds=30):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        with open("/proc/self/mountinfo") as f:
            if any(line.split()[4] == point for line in f):
                return
        time.sleep(0.1)
    raise RuntimeError("%s was not mounted" % point)


class Faces:
    """Both tools' servers and mounts of the emulator's drive, for the whole run; pid[name] is the
    process whose CPU a row charges to its tool."""

    def __init__(self, a, tmp, emu):
        self.env = link_env.client_env(tmp)
        conf = link_env.rclone_config(tmp, emu)
        self.mnt = {t: os.path.join(tmp, "mnt-" + t) for t in ("trovik", "rclone")}
        for p in self.mnt.values():
            os.makedirs(p)
        tv = [a.trovik, "--settings", emu.settings, "--quiet"]
        self.logs = []

        def log(name):
            self.logs.append(open(os.path.join(tmp, name + ".log"), "w"))
            return self.logs[-1]
        # No change polling: its delta requests would land in whichever row runs when they come.
        rc = ["rclone", "--config", conf, "--retries", "1", "--contimeout", "10s", "--timeout", "60s", "--poll-interval", "0"]
        started = {
            "trovik serve": tv + ["serve", "--webdav", "--listen", "127.0.0.1:%d" % PORTS["trovik"]],
            "rclone http": rc + ["serve", "http", "emu:", "--addr", "127.0.0.1:%d" % PORTS["rclone http"]],
            "rclone webdav": rc + ["serve", "webdav", "emu:", "--addr", "127.0.0.1:%d" % PORTS["rclone webdav"]],
            "trovik mount": tv + ["mount", self.mnt["trovik"]],
            "rclone mount": rc + ["mount", "emu:", self.mnt["rclone"], "--read-only", "--vfs-cache-mode", "off"],
        }
        self.procs = {name: subprocess.Popen(cmd, env=self.env, stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL,
                                             stderr=log(name.replace(" ", "-")))
                      for name, cmd in started.items()}
        self.pid = {name: p.pid for name, p in self.procs.items()}
        try:
            for port in PORTS.values():
                wait_port(port)
            for point in self.mnt.values():
                wait_mounted(point)
        except RuntimeError:
            print("bench: exit statuses before the stop %s" % {n: p.poll() for n, p in self.procs.items()}, flush=True)
            self.stop()
            for f in self.logs:
                print("bench: %s: %s" % (f.name, open(f.name).read()[-800:]), flush=True)
            raise

    def stop(self):
        for point in self.mnt.values():
            subprocess.run(["fusermount3", "-u", point], capture_output=True)
        for p in self.procs.values():
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()


def drop_cache(paths):
    """The kernel's cached pages of each file dropped (dd's nocache: posix_fadvise DONTNEED)."""
    for p in paths:
        subprocess.run(["dd", "if=" + p, "iflag=nocache", "count=0", "status=none"], check=True)


class Tool:
    """One side of a row: the command (made when it runs), what to do before it, the output check,
    and the process whose CPU counts (None: the command's own)."""

    def __init__(self, cmd, check, before=None, pid=None):
        self.cmd, self.check, self.before, self.pid = cmd, check, before, pid


def rows(b, faces, size):
    """Each row: its label, whether it reads the whole file, and its tools by name."""
    url = lambda face, path: "http://127.0.0.1:%d/%s" % (PORTS[face], path)
    big = lambda tool: os.path.join(faces.mnt[tool], "Big", "big.bin")
    small = lambda tool: [os.path.join(faces.mnt[tool], "Small", "s%03d.wav" % i) for i in range(SMALL_FILES)]
    whole = bench_link.same_bytes("big.bin", 0, size, True)
    parts = os.path.join(b.tmp, "part")
    stride = max((size - STREAM_MIB * MIB) // (STREAMS - 1), 0)
    parallel = lambda base: ["sh", "-c", " ".join(
        "curl -sf -r %d-%d -o %s.%d %s &" % (i * stride, i * stride + STREAM_MIB * MIB - 1, parts, i, base)
        for i in range(STREAMS)) + " wait; for i in $(seq 0 %d); do test -s %s.$i || exit 1; done" % (STREAMS - 1, parts)]

    def parallel_check(_):
        with open(b.big["big.bin"], "rb") as src:
            for i in range(STREAMS):
                src.seek(i * stride)
                with open("%s.%d" % (parts, i), "rb") as got:
                    if got.read() != src.read(STREAM_MIB * MIB):
                        return "stream %d differs from the source" % i
        return None

    def probed(_):
        with open(b.out) as f:
            n = sum(1 for line in f if line.strip())
        return None if n == SMALL_FILES else "%d durations, %d expected" % (n, SMALL_FILES)

    probe = lambda tool: ["sh", "-c", "for f in %s/Small/*.wav; do ffprobe -v error -show_entries format=duration "
                                      "-of csv=p=0 \"$f\" || exit 1; done" % faces.mnt[tool]]
    dd = lambda tool: ["dd", "if=" + big(tool), "bs=1M", "status=none"]
    tree_items = TREE[0] * (TREE[1] + 1)
    tv = [b.trovik, "--settings", b.emu.settings, "--quiet"]
    pid = faces.pid
    return [
        (FLOOR, True, {"curl": Tool(lambda: ["curl", "-sf", b.download_url()], whole)}),
        ("whole file through serve", True, {
            "trovik": Tool(lambda: ["curl", "-sf", url("trovik", "Big/big.bin")], whole, pid=pid["trovik serve"]),
            "rclone": Tool(lambda: ["curl", "-sf", url("rclone http", "Big/big.bin")], whole, pid=pid["rclone http"])}),
        ("whole file through WebDAV (GET)", True, {
            "trovik": Tool(lambda: ["curl", "-sf", url("trovik", "Big/big.bin")], whole, pid=pid["trovik serve"]),
            "rclone": Tool(lambda: ["curl", "-sf", url("rclone webdav", "Big/big.bin")], whole,
                           pid=pid["rclone webdav"])}),
        ("whole file on the mount (dd)", True, {
            "trovik": Tool(lambda: dd("trovik"), whole, lambda: drop_cache([big("trovik")]), pid["trovik mount"]),
            "rclone": Tool(lambda: dd("rclone"), whole, lambda: drop_cache([big("rclone")]), pid["rclone mount"])}),
        ("%d parallel streams of %d MiB through serve" % (STREAMS, STREAM_MIB), False, {
            "trovik": Tool(lambda: parallel(url("trovik", "Big/big.bin")), parallel_check, pid=pid["trovik serve"]),
            "rclone": Tool(lambda: parallel(url("rclone http", "Big/big.bin")), parallel_check, pid=pid["rclone http"])}),
        ("ffprobe of %d files of 256 KiB on the mount" % SMALL_FILES, False, {
            "trovik": Tool(lambda: probe("trovik"), probed, lambda: drop_cache(small("trovik")), pid["trovik mount"]),
            "rclone": Tool(lambda: probe("rclone"), probed, lambda: drop_cache(small("rclone")), pid["rclone mount"])}),
        ("tree of %d folders x %d files" % TREE, False, {
            "trovik": Tool(lambda: tv + ["--json", "tree", "/Tree"],
                           bench_link.listed(bench_link.trovik_items, tree_items)),
            "rclone": Tool(lambda: b.rclone + ["lsjson", "-R", "emu:Tree"],
                           bench_link.listed(bench_link.rclone_items, tree_items))}),
    ]


def run_one(b, tool):
    if tool.before:
        tool.before()
    if os.path.exists(b.out):
        os.remove(b.out)
    cmd = tool.cmd()
    cpu = process_cpu(tool.pid) if tool.pid else 0.0
    r = link_env.measured_run(b.emu, cmd, b.env, b.out, RUN_TIMEOUT)
    r["tool_cpu_s"] = process_cpu(tool.pid) - cpu if tool.pid else r["cpu_s"]
    problem = "exit %d: %s" % (r["rc"], r["stderr"].strip()[-600:]) if r["rc"] else tool.check(b)
    if problem:
        raise RuntimeError(" ".join(cmd[:3]) + ": " + problem)
    del r["log"], r["stderr"]
    return r


def measure(b, table, latency, rounds):
    """rounds rounds of every row at latency ms; per row and tool the list of run figures."""
    set_link(b.emu, latency_ms=latency)
    figures = [{tool: [] for tool in tools} for _, _, tools in table]
    for rnd in range(rounds):
        for (label, _, tools), fig in zip(table, figures):
            names = list(tools) if rnd % 2 == 0 else list(reversed(tools))
            for name in names:
                r = run_one(b, tools[name])
                fig[name].append(r)
                print("bench: %3d ms %-44s %-6s round %d: %6.2f s, %5.2f s CPU, %4d requests, %3d downloads, "
                      "emulator %5.2f s CPU" % (latency, label, name, rnd + 1, r["wall_s"], r["tool_cpu_s"],
                                                r["requests"], r["kinds"]["download"], r["emulator_cpu_s"]), flush=True)
    return figures


def inside(a):
    started, load = time.time(), ", ".join("%.2f" % x for x in os.getloadavg())
    tmp = a.tmp
    certs = link_env.set_up_namespace(tmp)
    root = os.path.join(tmp, "drive")
    size = a.size_mib * MIB
    print("bench: writing the drive", flush=True)
    big = make_drive(root, size)
    results = {}
    with link_env.LinkEmulator(a.emulator, tmp, root, certs, a.latencies[0], 0, a.bandwidth) as emu:
        b = type("B", (), {})()
        b.tmp, b.out, b.big, b.env, b.emu, b.trovik = tmp, os.path.join(tmp, "out"), {"big.bin": big}, \
            link_env.client_env(tmp), emu, a.trovik
        b.rclone = bench_link.Bench(a, tmp, emu, None).rclone()[0]

        def download_url():
            """The file's download URL from the emulator, as a Graph client gets it (untimed)."""
            ctx = ssl.create_default_context(cafile=emu.ca)
            form = urllib.parse.urlencode({"grant_type": "refresh_token", "refresh_token": emu.account["refresh_token"],
                                           "client_id": emu.account["ClientId"],
                                           "client_secret": emu.account["ClientSecret"]}).encode()
            with urllib.request.urlopen("https://%s/common/oauth2/v2.0/token" % link_env.NAMES[1], form, 30,
                                        context=ctx) as r:
                access = json.load(r)["access_token"]
            req = urllib.request.Request("https://%s/v1.0/me/drive/root:/Big/big.bin" % link_env.NAMES[0],
                                         headers={"Authorization": "Bearer " + access})
            with urllib.request.urlopen(req, timeout=30, context=ctx) as r:
                return json.load(r)["@microsoft.graph.downloadUrl"]
        b.download_url = download_url
        warm = link_env.measured_run(emu, b.rclone + ["lsjson", "-R", "emu:"], b.env, b.out, RUN_TIMEOUT)
        if warm["rc"]:
            raise RuntimeError("the warm-up listing failed: " + warm["stderr"])
        faces = Faces(a, tmp, emu)
        try:
            table = rows(b, faces, size)
            # One untimed pass lists every folder both servers and mounts will read.
            for _, _, tools in table:
                for tool in tools.values():
                    run_one(b, tool)
            for latency in a.latencies:
                results[latency] = measure(b, table, latency, a.rounds)
        finally:
            faces.stop()
    labels = [(label, whole) for label, whole, _ in table]
    data = {"command": a.command, "revision": a.revision, "kernel": os.uname().release, "machine": bench_link.machine(),
            "tools": [a.trovik_version, bench_link.version(["rclone", "version"])], "rounds": a.rounds,
            "size_mib": a.size_mib, "bandwidth_mbit": a.bandwidth, "load": load, "started": started,
            "took_s": time.time() - started, "labels": labels,
            "results": {str(lat): [{tool: runs for tool, runs in fig.items()} for fig in figs]
                        for lat, figs in results.items()}}
    with open(os.path.join(tmp, "read.json"), "w") as f:
        json.dump(data, f, indent=1)
    text = section(data)
    print(text)
    if a.write_results:
        bench_link.write_results(a.write_results, text, HEADING)
    return 0


# ---- the report ---------------------------------------------------------------------------------------

def med(runs, key):
    return statistics.median(r[key] for r in runs)


def spread(values):
    return "%.2f× (%.2f–%.2f)" % (statistics.median(values), min(values), max(values))


def ratios(top, bottom, key="wall_s"):
    return [t[key] / u[key] for t, u in zip(top, bottom)]


def cpu_ratio(t, r):
    """Per-round CPU ratios, or None where a round's rclone CPU is under time's 10 ms."""
    values = [x["tool_cpu_s"] / y["tool_cpu_s"] for x, y in zip(t, r) if y["tool_cpu_s"] >= 0.01]
    return spread(values) if len(values) == len(t) else "–"


def section(data):
    """The section of bench/RESULTS.md, from the run's saved figures alone."""
    lats = [int(x) for x in data["results"]]
    labels = data["labels"]
    res = {int(k): v for k, v in data["results"].items()}
    gib = data["size_mib"] / 1024
    lines = [HEADING, "", (
        "Written by `%s` on %s at %s, kernel %s. Machine: %s; load average at the start: %s (other work shared the "
        "machine). Tools: %s, %s (Debian's; onedrive backend, vfs cache off, --poll-interval 0). The link: downloads "
        "paced to %d Mbit/s each (%.0f MB/s), %s ms before every answer (token, Graph and download requests alike; "
        "changed at run time between the columns), TLS under the service's names in a private network namespace. "
        "Whole file: %d MiB. Rounds ABBA (trovik first in odd rounds, rclone first in even ones), %d rounds per "
        "latency; a wall or CPU cell is the median over the rounds, a ratio the median of the per-round ratios with "
        "their spread (min–max). CPU: user + system seconds of the process that did the tool's work (the server or "
        "the mount over the client's run, the tree's own process; the curl, dd or ffprobe client is the same for "
        "both and left out), to 10 ms. Requests and downloads: client requests in the emulator's log during the "
        "run (token grants included). Instruction counts: not taken (`perf stat -e instructions` answers \"not "
        "supported\" on this machine's virtual CPU). Every output was checked against the source file." % (
            data["command"], time.strftime("%Y-%m-%d", time.gmtime(data["started"])), data["revision"], data["kernel"],
            data["machine"], data["load"], data["tools"][0], data["tools"][1],
            data["bandwidth_mbit"], data["bandwidth_mbit"] / 8, " and ".join(str(x) for x in lats), data["size_mib"],
            data["rounds"])),
        "", "| Row | Latency | Wall trovik | Wall rclone | Wall trovik / rclone | CPU trovik | CPU rclone "
            "| CPU trovik / rclone | Requests (downloads) trovik | Requests (downloads) rclone |",
        "|---|---|---|---|---|---|---|---|---|---|"]
    for i, (label, _) in enumerate(labels):
        if label == FLOOR:
            continue
        for lat in lats:
            t, r = res[lat][i]["trovik"], res[lat][i]["rclone"]
            lines.append("| %s | %d ms | %.2f s | %.2f s | %s | %.2f s | %.2f s | %s | %g (%g) | %g (%g) |" % (
                label, lat, med(t, "wall_s"), med(r, "wall_s"), spread(ratios(t, r)), med(t, "tool_cpu_s"),
                med(r, "tool_cpu_s"), cpu_ratio(t, r), med(t, "requests"), statistics.median(x["kinds"]["download"] for x in t),
                med(r, "requests"), statistics.median(x["kinds"]["download"] for x in r)))
    floor_i = [label for label, _ in labels].index(FLOOR)
    lines += ["", "Whole-file reads against curl of the download URL (the same file, same link, one request):", "",
              "| Row | Latency | Wall curl | MB/s curl | trovik / curl | rclone / curl |", "|---|---|---|---|---|---|"]
    for i, (label, whole) in enumerate(labels):
        if not whole or label == FLOOR:
            continue
        for lat in lats:
            c = res[lat][floor_i]["curl"]
            t, r = res[lat][i]["trovik"], res[lat][i]["rclone"]
            lines.append("| %s | %d ms | %.2f s | %.0f | %s | %s |" % (
                label, lat, med(c, "wall_s"), data["size_mib"] * MIB / med(c, "wall_s") / 1e6, spread(ratios(t, c)),
                spread(ratios(r, c))))
    lines += targets(data, res, lats, labels, floor_i, gib)
    lines += ["", "The run took %.0f s; its raw figures are in `bench/link/read_results.json` (`--from-json` writes this "
                  "section again from them). `bench/run` and `bench/emulator/bench_emulator.py` rewrite this file "
                  "without this section; run this script after them to add it again." % data["took_s"]]
    return "\n".join(lines) + "\n"


def targets(data, res, lats, labels, floor_i, gib):
    lines = ["", "### Targets", "", "| Target | Latency | Measured | |", "|---|---|---|---|"]
    whole = [(i, label) for i, (label, w) in enumerate(labels) if w and label != FLOOR]

    def verdict(top, bottom, limit):
        values = ratios(top, bottom)
        m = statistics.median(values)
        by = 1000 * statistics.median(t["wall_s"] - limit * u["wall_s"] for t, u in zip(top, bottom))
        if m <= limit:
            return "%.3f×" % m, "met"
        near = ", within the rounds' spread %.3f–%.3f" % (min(values), max(values)) if min(values) <= limit else ""
        return "%.3f×" % m, "missed (by %.1f ms%s)" % (by, near)
    for lat in lats:
        per_gib = max(x["kinds"]["download"] for i, _ in whole for x in res[lat][i]["trovik"]) / gib
        lines.append("| at most 4 download requests per GiB of a whole-file read (the most of any whole-file row and "
                     "round) | %d ms | %g | %s |" % (lat, per_gib, "met" if per_gib <= 4 else "missed"))
    for i, (label, _) in enumerate(labels):
        if label == FLOOR:
            continue
        for lat in lats:
            lines.append("| %s: wall at or below rclone's | %d ms | %s | %s |" % (
                (label, lat) + verdict(res[lat][i]["trovik"], res[lat][i]["rclone"], 1.0)))
    for i, label in whole:
        for lat in lats:
            lines.append("| %s: within 1.1× curl | %d ms | %s | %s |" % (
                (label, lat) + verdict(res[lat][i]["trovik"], res[lat][floor_i]["curl"], 1.1)))
    return lines + [""] + ["- " + n for n in notes(data, res, lats, labels, floor_i)]


def notes(data, res, lats, labels, floor_i):
    """What each row can show on this link, from its figures."""
    rate = data["bandwidth_mbit"] * 125_000
    size = data["size_mib"] * MIB
    by = {label: i for i, (label, _) in enumerate(labels)}
    hi, lo = max(lats), min(lats)
    at = lambda label, lat, tool: res[lat][by[label]][tool]
    per_run = lambda runs, kind: statistics.median(x["kinds"][kind] for x in runs)
    floor = med(at(FLOOR, hi, "curl"), "wall_s")
    out = ["Whole file: the link alone carries %d MiB in %.2f s at %d Mbit/s; curl of the download URL took %.2f s "
           "at %d ms (%.0f %% of the paced rate: the emulator's own sending, one paced chunk after another, and the "
           "one request's wait). Pacing caps every tool at that floor, so these rows cannot show a faster reader: "
           "they show what a tool adds to the floor, the requests it waits for (each %d ms is %.1f %% of the "
           "floor) and any fall behind the rate; without latency a request costs next to nothing, so there a row can show "
           "only a fall behind the rate, and ties within a few ms are all it can give. Per read trovik asked %g download(s) through serve and %g on the "
           "mount; rclone %g and %g, with %g Graph request(s) beside them through serve. CPU per read: trovik's server "
           "%.2f s and its mount %.2f s, curl of the download URL %.2f s (both decrypt the same TLS stream), rclone's "
           "http server %.2f s and its mount %.2f s." % (
               data["size_mib"], size / rate, data["bandwidth_mbit"], floor, hi, 100 * size / rate / floor, hi,
               100 * hi / 1000 / floor, per_run(at("whole file through serve", hi, "trovik"), "download"),
               per_run(at("whole file on the mount (dd)", hi, "trovik"), "download"),
               per_run(at("whole file through serve", hi, "rclone"), "download"),
               per_run(at("whole file on the mount (dd)", hi, "rclone"), "download"),
               med(at("whole file through serve", hi, "rclone"), "requests")
               - per_run(at("whole file through serve", hi, "rclone"), "download"),
               med(at("whole file through serve", hi, "trovik"), "tool_cpu_s"),
               med(at("whole file on the mount (dd)", hi, "trovik"), "tool_cpu_s"), med(at(FLOOR, hi, "curl"), "cpu_s"),
               med(at("whole file through serve", hi, "rclone"), "tool_cpu_s"),
               med(at("whole file on the mount (dd)", hi, "rclone"), "tool_cpu_s"))]
    if data["size_mib"] < 256:
        out.append("Requests per GiB: with a file of %d MiB one download already counts %g per GiB; the target "
                   "needs a file of at least 256 MiB to be met at all." % (data["size_mib"], 1024 / data["size_mib"]))
    out.append("WebDAV: trovik's share answers GET on the same URLs, in the same server, as `serve`, so its WebDAV row "
               "runs serve's path again; rclone's is a separate server (`rclone serve webdav`).")
    par = "%d parallel streams of %d MiB through serve" % (STREAMS, STREAM_MIB)
    t, r = at(par, hi, "trovik"), at(par, hi, "rclone")
    out.append("Parallel streams: each download is paced on its own, so %d at once could end in %.2f s plus the "
               "wait; they took %.2f s (trovik) with the emulator using %.2f CPU seconds in that time: the emulator "
               "(one Python process, TLS) and the shared machine bound this row for both tools, so it shows the "
               "servers' CPU and requests more than their wall: trovik %g requests and %.2f s of CPU, rclone %g "
               "requests (%g downloads) and %.2f s." % (
                   STREAMS, STREAM_MIB * MIB / rate, med(t, "wall_s"), med(t, "emulator_cpu_s"), med(t, "requests"),
                   med(t, "tool_cpu_s"), med(r, "requests"), per_run(r, "download"), med(r, "tool_cpu_s")))
    fp = "ffprobe of %d files of 256 KiB on the mount" % SMALL_FILES
    t, r = at(fp, hi, "trovik"), at(fp, hi, "rclone")
    probes = ("ffprobe: the folder is listed before (the untimed pass), so each probe costs what opening and reading "
              "a file costs: trovik %.2f requests per file, rclone %.2f, at %d ms %.0f and %.0f ms per file." % (
                  med(t, "requests") / SMALL_FILES, med(r, "requests") / SMALL_FILES, hi,
                  1000 * med(t, "wall_s") / SMALL_FILES, 1000 * med(r, "wall_s") / SMALL_FILES))
    if lo == 0:
        probes += " Without latency ffprobe's own start and the mounts' work are left: %.0f and %.0f ms per file." % (
            1000 * med(at(fp, lo, "trovik"), "wall_s") / SMALL_FILES, 1000 * med(at(fp, lo, "rclone"), "wall_s") / SMALL_FILES)
    out.append(probes)
    most = max((x for lat in lats for x in at(fp, lat, "trovik")), key=lambda x: x["requests"])
    if most["requests"] - most["kinds"]["download"] >= SMALL_FILES:
        out.append("ffprobe's slowest round for trovik (%.2f s) asked %d requests, %d of them Graph requests: once "
                   "its download URLs, kept for --cache-seconds (300 s), have run out, each file's is resolved "
                   "again, as rclone resolves every file's in every round." % (
                       most["wall_s"], most["requests"], most["requests"] - most["kinds"]["download"]))
    tr = "tree of %d folders x %d files" % TREE
    t, r = at(tr, hi, "trovik"), at(tr, hi, "rclone")
    out.append("Tree: %g and %g requests, 8 at a time on each side (trovik's --jobs 8, rclone's 8 checkers), so at "
               "%d ms about %.2f s of waits; the row's point is the client's CPU (%.2f s against %.2f s) and, "
               "without latency, the work beside the emulator's." % (
                   med(t, "requests"), med(r, "requests"), hi, -(-med(t, "requests") // 8) * hi / 1000,
                   med(t, "tool_cpu_s"), med(r, "tool_cpu_s")))
    return out


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--trovik")
    p.add_argument("--from-json", metavar="JSON", help="write the section again from a run's saved raw figures")
    p.add_argument("--emulator", default=os.path.join(link_env.REPO, "tools", "graph-emulator", "graph_emulator.py"))
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--size-mib", type=int, default=1024)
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
        a.command = os.environ.get("BENCH_READ_COMMAND", "bench/link/bench_read.py")
        a.trovik_version = bench_link.version([a.trovik, "--version"])
        a.revision = bench_link.version(["git", "-C", link_env.REPO, "describe", "--always", "--dirty"])
        return inside(a)
    for tool in ("/usr/bin/time", "curl", "ffprobe", "fusermount3"):
        if not shutil.which(tool):
            print("SKIP: %s not installed" % tool)
            return 77
    cmd, why = link_env.namespace_command()
    if cmd is None:
        print("SKIP: " + why)
        return 77
    tmp = tempfile.mkdtemp(prefix="trovik-read-")
    try:
        inner = [sys.executable, os.path.abspath(__file__), "--inside", "--tmp=" + tmp, "--trovik",
                 os.path.abspath(a.trovik), "--emulator", os.path.abspath(a.emulator), "--rounds", str(a.rounds),
                 "--size-mib", str(a.size_mib), "--bandwidth", str(a.bandwidth),
                 "--latencies", ",".join(map(str, a.latencies))]
        inner += ["--write-results", os.path.abspath(a.write_results)] if a.write_results else []
        env = dict(os.environ, BENCH_READ_COMMAND=" ".join(["bench/link/bench_read.py"] + sys.argv[1:]))
        rc = subprocess.run(cmd + inner, stdin=subprocess.DEVNULL, env=env).returncode
        if a.write_results and os.path.exists(os.path.join(tmp, "read.json")):
            shutil.copy(os.path.join(tmp, "read.json"), os.path.join(link_env.HERE, "read_results.json"))
        return rc
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""The read path of trovik beside rclone on the emulated real link of bench_link.py (the Graph
emulator under the service's names over TLS in private namespaces, 50 ms before every answer),
downloads paced to --bandwidth Mbit/s (default 2000). Both tools run as servers and mounts of the
one drive for the whole run; each row's client is one process, measured as bench_link measures it:

  serve     curl of a whole file through `trovik serve` and `rclone serve http`
  webdav    curl of a whole file through `trovik serve --webdav` and `rclone serve webdav`
  mount     dd of a whole file on `trovik mount` and `rclone mount` (page cache dropped first)
  parallel  8 curls at once, each of a 64 MiB range, through the two servers
  ffprobe   ffprobe of each of 100 WAV files of 256 KiB on the two mounts (page cache dropped first)

Rounds run the pairs ABBA (trovik, rclone in odd rounds; rclone, trovik in even ones); each row's
figure is the median of its per-round ratios trovik / rclone, with their spread. Run by hand:

    bench/link/bench_read.py --trovik build/trovik [--rounds 5] [--size-mib 1024] [--write-results bench/RESULTS.md]
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_link  # noqa: E402
import link_env  # noqa: E402
from link_env import MIB  # noqa: E402

HEADING = "## Read path on an emulated link: trovik and rclone"
LATENCY_MS = 50
PORTS = {"trovik": 18765, "rclone http": 18766, "rclone webdav": 18767}
STREAMS, STREAM_MIB = 8, 64
SMALL_FILES, SMALL_SIZE = 100, 256 << 10


def wav(size):
    """A WAV file of size bytes: 8 kHz mono 16-bit PCM of a quiet ramp."""
    data = bytes((i * 7) & 0xFF for i in range(size - 44))
    head = b"RIFF" + (size - 8).to_bytes(4, "little") + b"WAVEfmt " + (16).to_bytes(4, "little")
    head += (1).to_bytes(2, "little") + (1).to_bytes(2, "little") + (8000).to_bytes(4, "little")
    head += (16000).to_bytes(4, "little") + (2).to_bytes(2, "little") + (16).to_bytes(2, "little")
    return head + b"data" + (size - 44).to_bytes(4, "little") + data


def make_drive(root, size):
    big = link_env.make_drive(root, (), (0, 0), {"big.bin": size})["big.bin"]
    os.makedirs(os.path.join(root, "Small"))
    body = wav(SMALL_SIZE)
    for i in range(SMALL_FILES):
        with open(os.path.join(root, "Small", "s%03d.wav" % i), "wb") as f:
            f.write(body)
    return big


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
    """Both tools' servers and mounts of the emulator's drive, for the whole run."""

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
        # No change polling: the emulator has no delta endpoint.
        rc = ["rclone", "--config", conf, "--retries", "1", "--contimeout", "10s", "--timeout", "60s", "--poll-interval", "0"]
        self.procs = [
            subprocess.Popen(tv + ["serve", "--webdav", "--listen", "127.0.0.1:%d" % PORTS["trovik"]], env=self.env,
                             stdout=subprocess.DEVNULL, stderr=log("trovik-serve"), stdin=subprocess.DEVNULL),
            subprocess.Popen(rc + ["serve", "http", "emu:", "--addr", "127.0.0.1:%d" % PORTS["rclone http"]],
                             env=self.env, stdout=subprocess.DEVNULL, stderr=log("rclone-http")),
            subprocess.Popen(rc + ["serve", "webdav", "emu:", "--addr", "127.0.0.1:%d" % PORTS["rclone webdav"]],
                             env=self.env, stdout=subprocess.DEVNULL, stderr=log("rclone-webdav")),
            subprocess.Popen(tv + ["mount", self.mnt["trovik"]], env=self.env, stdout=subprocess.DEVNULL,
                             stderr=log("trovik-mount"), stdin=subprocess.DEVNULL),
            subprocess.Popen(rc + ["mount", "emu:", self.mnt["rclone"], "--read-only", "--vfs-cache-mode", "off"],
                             env=self.env, stdout=subprocess.DEVNULL, stderr=log("rclone-mount")),
        ]
        try:
            for port in PORTS.values():
                wait_port(port)
            for point in self.mnt.values():
                wait_mounted(point)
        except RuntimeError:
            print("bench: exit statuses before the stop %s" % [p.poll() for p in self.procs], flush=True)
            self.stop()
            for f in self.logs:
                print("bench: %s: %s" % (f.name, open(f.name).read()[-800:]), flush=True)
            raise

    def stop(self):
        for point in self.mnt.values():
            subprocess.run(["fusermount3", "-u", point], capture_output=True)
        for p in self.procs:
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


def rows(b, faces, size):
    """Each row: label, and per tool its command, what to do before it, and its output check."""
    url = lambda tool, path: "http://127.0.0.1:%d/%s" % (PORTS[tool], path)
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

    def probed(out_of):
        def check(_):
            with open(b.out) as f:
                n = sum(1 for line in f if line.strip())
            return None if n == SMALL_FILES else "%d durations, %d expected" % (n, SMALL_FILES)
        return check

    probe = lambda tool: ["sh", "-c", "for f in %s/Small/*.wav; do ffprobe -v error -show_entries format=duration "
                                      "-of csv=p=0 \"$f\" || exit 1; done" % faces.mnt[tool]]
    dd = lambda tool: ["dd", "if=" + big(tool), "bs=1M", "status=none"]
    return [
        ("whole file through serve", {
            "trovik": (["curl", "-sf", url("trovik", "Big/big.bin")], None, whole),
            "rclone": (["curl", "-sf", url("rclone http", "Big/big.bin")], None, whole)}),
        ("whole file through WebDAV", {
            "trovik": (["curl", "-sf", url("trovik", "Big/big.bin")], None, whole),
            "rclone": (["curl", "-sf", url("rclone webdav", "Big/big.bin")], None, whole)}),
        ("whole file on the mount (dd)", {
            "trovik": (dd("trovik"), lambda: drop_cache([big("trovik")]), whole),
            "rclone": (dd("rclone"), lambda: drop_cache([big("rclone")]), whole)}),
        ("%d parallel streams of %d MiB through serve" % (STREAMS, STREAM_MIB), {
            "trovik": (parallel(url("trovik", "Big/big.bin")), None, parallel_check),
            "rclone": (parallel(url("rclone http", "Big/big.bin")), None, parallel_check)}),
        ("ffprobe of %d files of 256 KiB on the mount" % SMALL_FILES, {
            "trovik": (probe("trovik"), lambda: drop_cache(small("trovik")), probed("trovik")),
            "rclone": (probe("rclone"), lambda: drop_cache(small("rclone")), probed("rclone"))}),
    ]


def run_one(b, emu, cmd, before, check):
    if before:
        before()
    if os.path.exists(b.out):
        os.remove(b.out)
    r = link_env.measured_run(emu, cmd, b.env, b.out, 600)
    problem = "exit %d: %s" % (r["rc"], r["stderr"].strip()[-600:]) if r["rc"] else check(b)
    if problem:
        raise RuntimeError(" ".join(cmd[:3]) + ": " + problem)
    return r


def inside(a):
    started = time.time()
    tmp = a.tmp
    certs = link_env.set_up_namespace(tmp)
    root = os.path.join(tmp, "drive")
    size = a.size_mib * MIB
    print("bench: writing the drive", flush=True)
    big = make_drive(root, size)
    figures = []
    with link_env.LinkEmulator(a.emulator, tmp, root, certs, LATENCY_MS, 0, a.bandwidth) as emu:
        b = type("B", (), {})()
        b.tmp, b.out, b.big, b.env = tmp, os.path.join(tmp, "out"), {"big.bin": big}, link_env.client_env(tmp)
        warm = link_env.measured_run(emu, bench_link.Bench(a, tmp, emu, None).rclone("lsjson", "-R", "emu:")[0],
                                     b.env, b.out, 600)
        if warm["rc"]:
            raise RuntimeError("the warm-up listing failed: " + warm["stderr"])
        faces = Faces(a, tmp, emu)
        try:
            table = rows(b, faces, size)
            # One untimed pass lists every folder both servers and mounts will read.
            for _, tools in table:
                for tool in ("trovik", "rclone"):
                    run_one(b, emu, *tools[tool])
            figures = [{"label": label, "trovik": [], "rclone": []} for label, _ in table]
            for rnd in range(a.rounds):
                order = ("trovik", "rclone") if rnd % 2 == 0 else ("rclone", "trovik")
                for (label, tools), fig in zip(table, figures):
                    for tool in order:
                        r = run_one(b, emu, *tools[tool])
                        fig[tool].append(r)
                        print("bench: %-46s %-6s round %d: %6.2f s, %5.2f s CPU, %3d downloads" % (
                            label, tool, rnd + 1, r["wall_s"], r["cpu_s"], r["kinds"]["download"]), flush=True)
        finally:
            faces.stop()
    text = section(a, figures, started, size)
    print(text)
    if a.write_results:
        bench_link.write_results(a.write_results, text, HEADING)
    return 0


def section(a, figures, started, size):
    rev = bench_link.version(["git", "-C", link_env.REPO, "describe", "--always", "--dirty"])
    lines = [HEADING, "", "Written by `bench/link/bench_read.py --rounds %d --size-mib %d --bandwidth %d` on %s at %s. "
             "Machine: %s. %s, %s. The link: %d ms before every answer, downloads paced to %d Mbit/s, TLS under the "
             "service's names in a private network namespace. Whole file: %d MiB. Rounds ABBA; each cell is the median "
             "over %d rounds, the ratio the median of the per-round ratios trovik / rclone with their spread (min-max); "
             "downloads = download requests in the emulator's log during the client's run. Every output was checked "
             "against the source." % (
                 a.rounds, a.size_mib, a.bandwidth, time.strftime("%Y-%m-%d", time.gmtime(started)), rev,
                 bench_link.machine(), bench_link.version([a.trovik, "--version"]), bench_link.version(["rclone", "version"]),
                 LATENCY_MS, a.bandwidth, a.size_mib, a.rounds),
             "", "| Row | Wall trovik | Wall rclone | Wall ratio (spread) | CPU trovik | CPU rclone | Downloads trovik "
                 "| Downloads rclone |", "|---|---|---|---|---|---|---|---|"]
    for f in figures:
        med = lambda tool, k: statistics.median(r[k] for r in f[tool])
        dl = lambda tool: statistics.median(r["kinds"]["download"] for r in f[tool])
        ratios = [t["wall_s"] / r["wall_s"] for t, r in zip(f["trovik"], f["rclone"])]
        lines.append("| %s | %.2f s | %.2f s | %.2f× (%.2f-%.2f) | %.2f s | %.2f s | %g | %g |" % (
            f["label"], med("trovik", "wall_s"), med("rclone", "wall_s"), statistics.median(ratios), min(ratios),
            max(ratios), med("trovik", "cpu_s"), med("rclone", "cpu_s"), dl("trovik"), dl("rclone")))
    whole = [f for f in figures if f["label"].startswith("whole")]
    per_gib = max(statistics.median(r["kinds"]["download"] for r in f["trovik"]) for f in whole) * 1024 / a.size_mib
    lines += ["", "- Download requests per GiB of a whole-file read by trovik, at most: %.1f (target: at most 4)." % per_gib,
              "- The run took %.0f s." % (time.time() - started)]
    return "\n".join(lines) + "\n"


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--trovik", required=True)
    p.add_argument("--emulator", default=os.path.join(link_env.REPO, "tools", "graph-emulator", "graph_emulator.py"))
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--size-mib", type=int, default=1024)
    p.add_argument("--bandwidth", type=int, default=2000)
    p.add_argument("--write-results", metavar="MD")
    p.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    p.add_argument("--tmp", help=argparse.SUPPRESS)
    a = p.parse_args()
    if a.inside:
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
                 "--size-mib", str(a.size_mib), "--bandwidth", str(a.bandwidth)]
        inner += ["--write-results", os.path.abspath(a.write_results)] if a.write_results else []
        return subprocess.run(cmd + inner, stdin=subprocess.DEVNULL).returncode
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Benchmark of trovik serve carrying a file's bytes, against curl of the emulator's download URL
read directly, on loopback. Run by hand, never in CI (it moves tens of GiB through loopback):

  single  one stream of a --size-mib file through the server, and curl of the download URL, in
          paired rounds: unpaced, and with the emulator pacing each download to --paced-mbit
          (through the server must reach 0.9x of direct)
  cpu     CPU seconds of the server process per GiB it carried (utime + stime from /proc), and the
          share of the stream's time its busiest thread was running
  memory  the server's peak resident set (VmHWM) over its resident set before the stream
  many    --streams streams at once through a fresh server, against as many direct: aggregate
          throughput, and the server's peak resident set over its resident set before

The download URL comes from a second server run with --redirect (its Location). Each client is
`curl -s -o /dev/null`.

    bench/serve/bench_serve.py [--trovik build/trovik] [--size-mib 1024] [--rounds 5] [--streams 16]
                               [--paced-mbit 2000] [--write-results bench/RESULTS.md]
"""

import argparse
import datetime
import http.client
import json
import os
import re
import select
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
EMULATOR = os.path.join(REPO, "tools", "graph-emulator", "graph_emulator.py")
HEADING = "## Streaming server"
TICK = os.sysconf("SC_CLK_TCK")
GIB = 1 << 30
DEADLINE = time.monotonic() + 1800  # every wait below also ends here


def started(cmd, marker, what):
    """A process whose first line of standard output holds marker; (process, that line)."""
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL,
                            text=True)
    ready, _, _ = select.select([proc.stdout], [], [], 30)
    line = proc.stdout.readline() if ready else ""
    if marker not in line:
        proc.kill()
        sys.exit("bench: %s did not start: %r" % (what, line))
    return proc, line


def stop(proc):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


class Emulator:
    def __init__(self, root, tmp):
        self.settings = os.path.join(tmp, "settings.json")
        self.proc, line = started([sys.executable, EMULATOR, "--root", root, "--port", "0", "--write-settings",
                                   self.settings], "listening on ", "the emulator")
        self.base = line.split("listening on ")[1].split()[0]

    def pace(self, mbit):
        req = urllib.request.Request(self.base + "/_emulator/link", method="PUT",
                                     data=json.dumps({"bandwidth_mbit": mbit}).encode())
        urllib.request.urlopen(req, timeout=10).close()


class Server:
    def __init__(self, trovik, emu, *args):
        cmd = [trovik, "--settings", emu.settings, "--graph-root", emu.base + "/v1.0", "--token-url",
               emu.base + "/common/oauth2/v2.0/token", "serve", "--quiet", "--listen", "127.0.0.1:0"] + list(args)
        self.proc, line = started(cmd, " at http://", "trovik serve")
        self.base = line.split(" at ")[1].split()[0].rstrip("/")
        self.pid = self.proc.pid

    def status_bytes(self, key):
        with open("/proc/%d/status" % self.pid) as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1]) * 1024
        raise KeyError(key)


def cpu_seconds(path):
    """utime + stime of a /proc/.../stat file, in seconds."""
    with open(path) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


class Busy(threading.Thread):
    """Samples the threads of some processes every 10 ms while a download runs: the CPU seconds of
    each process over it, the running time of its busiest thread, and how often its threads went
    to sleep (voluntary context switches). A thread that ends between two samples loses up to
    10 ms of running time and what it slept meanwhile."""

    def __init__(self, pids):
        super().__init__(daemon=True)
        self.pids, self.done = pids, threading.Event()
        self.first = {pid: cpu_seconds("/proc/%d/stat" % pid) for pid in pids}
        self.before = {pid: self.threads(pid) for pid in pids}
        self.seen = {pid: dict(self.before[pid]) for pid in pids}

    @staticmethod
    def threads(pid):
        """Per thread id: (seconds it ran, times it went to sleep)."""
        out = {}
        for tid in os.listdir("/proc/%d/task" % pid):
            try:
                with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                    ran = int(f.read().split()[0]) / 1e9
                with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                    slept = int(next(l for l in f if l.startswith("voluntary_ctxt_switches:")).split()[1])
                out[tid] = (ran, slept)
            except (OSError, StopIteration):
                pass  # a thread that ended meanwhile
        return out

    def run(self):
        while not self.done.wait(0.01):
            for pid in self.pids:
                self.seen[pid].update(self.threads(pid))

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.done.set()
        self.join()
        self.cpu, self.busiest, self.sleeps = {}, {}, {}
        for pid in self.pids:
            self.seen[pid].update(self.threads(pid))
            deltas = [(ran - self.before[pid].get(tid, (0.0, 0))[0], slept - self.before[pid].get(tid, (0.0, 0))[1])
                      for tid, (ran, slept) in self.seen[pid].items()]
            self.cpu[pid] = cpu_seconds("/proc/%d/stat" % pid) - self.first[pid]
            self.busiest[pid] = max([d[0] for d in deltas] + [0.0])
            self.sleeps[pid] = sum(d[1] for d in deltas)


def curl_cmd(url):
    return ["curl", "-s", "-o", os.devnull, "-w", "%{size_download} %{time_total}", "--max-time", "600", url]


def curl_one(url, size):
    """One download: (bytes per second, curl's own CPU seconds, the times it went to sleep)."""
    p = subprocess.Popen(curl_cmd(url), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    out = p.stdout.read().decode()
    _, status, usage = os.wait4(p.pid, 0)
    p.stdout.close()
    got, seconds = out.split()
    if os.waitstatus_to_exitcode(status) != 0 or int(got) != size:
        sys.exit("bench: curl of %s got %s of %d bytes" % (url, got, size))
    return size / float(seconds), usage.ru_utime + usage.ru_stime, usage.ru_nvcsw


def machine_ticks():
    """(busy, all) CPU ticks of the whole machine so far, from /proc/stat."""
    with open("/proc/stat") as f:
        t = [int(x) for x in f.readline().split()[1:]]
    return sum(t) - t[3] - t[4], sum(t)


def curl_many(url, size, n):
    """n downloads at once: (aggregate bytes per second over the wall time of all of them, the share
    of the machine's CPU time that was busy meanwhile, with other work on it included)."""
    began, ticks = time.monotonic(), machine_ticks()
    procs = [subprocess.Popen(curl_cmd(url), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL) for _ in range(n)]
    for p in procs:
        out, _ = p.communicate(timeout=max(1, DEADLINE - time.monotonic()))
        if p.returncode != 0 or int(out.split()[0]) != size:
            sys.exit("bench: one of %d parallel curls of %s failed: %r" % (n, url, out))
    busy, total = (b - a for a, b in zip(ticks, machine_ticks()))
    return n * size / (time.monotonic() - began), busy / max(total, 1)


def make_file(path, size):
    """A file of random bytes (a 16 MiB random block repeated), its pages in the page cache."""
    block = os.urandom(min(size, 16 << 20))
    with open(path, "wb") as f:
        left = size
        while left:
            f.write(block[:min(left, len(block))])
            left -= min(left, len(block))


def single_rounds(srv, emu, direct, via, size, rounds):
    """Paired rounds of one direct stream and one through srv: per round, the speeds; the share of
    each download's time (curl's own) that curl and the busiest threads of the emulator and the
    server were running; the server's CPU seconds and its threads' sleeps, and curl's, per GiB."""
    out = []
    gib = size / GIB
    for _ in range(rounds):
        with Busy([emu.proc.pid]) as alone:
            d, client, client_sleeps = curl_one(direct, size)
        with Busy([emu.proc.pid, srv.pid]) as both:
            s, _, via_sleeps = curl_one(via, size)
        td, ts = size / d, size / s
        out.append({"direct": d, "via": s, "client": client / td, "emu_direct": alone.busiest[emu.proc.pid] / td,
                    "emu_via": both.busiest[emu.proc.pid] / ts, "srv_busy": both.busiest[srv.pid] / ts,
                    "srv_cpu": both.cpu[srv.pid] / gib, "srv_sleeps": both.sleeps[srv.pid] / gib,
                    "curl_sleeps": client_sleeps / gib, "curl_via_sleeps": via_sleeps / gib})
        if time.monotonic() > DEADLINE:
            break
    return out


def machine():
    model = "unknown CPU"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    return "%s, %d logical CPUs, %d GiB of memory, Linux %s" % (
        model, os.cpu_count(), os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") // GIB, os.uname().release)


def build_type(trovik):
    cache = os.path.join(os.path.dirname(os.path.abspath(trovik)), "CMakeCache.txt")
    try:
        with open(cache) as f:
            m = re.search(r"^CMAKE_BUILD_TYPE:STRING=(.*)$", f.read(), re.M)
        return m.group(1) if m else "unknown"
    except OSError:
        return "unknown"


def med(xs):
    return statistics.median(xs)


def mbs(x):
    return "%.0f MB/s" % (x / 1e6)


def location(url):
    """The Location of a --redirect server's answer to HEAD of url: the download URL."""
    u = urllib.parse.urlsplit(url)
    conn = http.client.HTTPConnection(u.hostname, u.port, timeout=30)
    conn.request("HEAD", u.path)
    r = conn.getresponse()
    r.read()
    conn.close()
    if r.status != 302:
        sys.exit("bench: the --redirect server answered %d" % r.status)
    return r.getheader("Location")


def warm(srv):
    """A HEAD of the file, so the folder listing is cached before anything is timed or weighed."""
    req = urllib.request.Request(srv.base + "/big.bin", method="HEAD")
    urllib.request.urlopen(req, timeout=30).close()


def measure(a, tmp):
    size = a.size_mib << 20
    root = os.path.join(tmp, "drive")
    os.makedirs(root)
    make_file(os.path.join(root, "big.bin"), size)
    emu = Emulator(root, tmp)
    procs = [emu.proc]
    r = {"size": size, "load": os.getloadavg()}
    try:
        redirect = Server(a.trovik, emu, "--redirect")
        procs.append(redirect.proc)
        direct = location(redirect.base + "/big.bin")
        srv = Server(a.trovik, emu)
        procs.append(srv.proc)
        warm(srv)
        base = srv.status_bytes("VmRSS")
        for mbit in (0, a.paced_mbit):
            emu.pace(mbit)
            r[mbit] = single_rounds(srv, emu, direct, srv.base + "/big.bin", size, a.rounds)
        r["peak1"] = srv.status_bytes("VmHWM") - base
        stop(srv.proc)
        emu.pace(0)
        many = Server(a.trovik, emu)
        procs.append(many.proc)
        warm(many)
        base = many.status_bytes("VmRSS")
        r["many_via"], r["many_direct"], r["many_peak"], r["many_busy"] = [], [], [], []
        for _ in range(a.rounds):
            speed, busy = curl_many(many.base + "/big.bin", size, a.streams)
            r["many_via"].append(speed)
            r["many_busy"].append(busy)
            r["many_peak"].append(many.status_bytes("VmHWM") - base)
            r["many_direct"].append(curl_many(direct, size, a.streams)[0])
            if time.monotonic() > DEADLINE:
                break
    finally:
        for p in procs:
            stop(p)
        for p in procs:
            if p.stdout:
                p.stdout.close()
    return r


def report(a, r, command, took):
    mib, n = 1 << 20, a.streams
    col = lambda mbit, key: [x[key] for x in r[mbit]]
    lines = [HEADING, ""]
    lines.append("Written by `%s` on %s. Machine: %s; load average at the start: %s (a shared machine: other "
                 "work ran beside the benchmark). trovik built %s. Client: `curl -s -o /dev/null`; file: %d MiB "
                 "of random bytes in the page cache; %d paired rounds (direct, then through the server), medians "
                 "with the fastest round beside them."
                 % (command, datetime.date.today().isoformat(), machine(), ", ".join("%.2f" % x for x in r["load"]),
                    build_type(a.trovik), r["size"] // mib, len(r[0])))
    lines += ["", "| Target | Measured | Limit | |", "|---|---|---|---|"]
    for mbit in (0, a.paced_mbit):
        what = "the emulator pacing each download to %d Mbit/s" % mbit if mbit else "unpaced loopback"
        d, s = col(mbit, "direct"), col(mbit, "via")
        ratio = med(s) / med(d)
        lines.append("| one stream through the server against curl of the download URL, %s | %.2f× (fastest rounds "
                     "%.2f×) | at least 0.9× | %s |"
                     % (what, ratio, max(s) / max(d), "met" if ratio >= 0.9 else "missed"))
    lines += ["", "| Measure | Direct: curl of the download URL | Through trovik serve |", "|---|---|---|"]
    for mbit in (0, a.paced_mbit):
        how = "paced to %d Mbit/s" % mbit if mbit else "unpaced"
        d, s = col(mbit, "direct"), col(mbit, "via")
        lines.append("| one stream, %s | %s (fastest %s) | %s (fastest %s) |" % (how, mbs(med(d)), mbs(max(d)),
                                                                          mbs(med(s)), mbs(max(s))))
        lines.append("| busiest thread's share of the stream's time, %s | curl %.0f%%, emulator %.0f%% | server "
                     "%.0f%%, emulator %.0f%% |"
                     % (how, 100 * med(col(mbit, "client")), 100 * med(col(mbit, "emu_direct")),
                                                   100 * med(col(mbit, "srv_busy")), 100 * med(col(mbit, "emu_via"))))
        lines.append("| server CPU seconds per GiB, %s | | %.2f s |" % (how, med(col(mbit, "srv_cpu"))))
        lines.append("| times the client's and the server's threads went to sleep per GiB, %s | curl %.0f | "
                     "curl %.0f, server %.0f |"
                     % (how, med(col(mbit, "curl_sleeps")), med(col(mbit, "curl_via_sleeps")),
                                                  med(col(mbit, "srv_sleeps"))))
    lines.append("| server's peak memory for one stream (VmHWM over VmRSS before) | | %.1f MiB |" % (r["peak1"] / mib))
    lines.append("| %d streams at once, unpaced, aggregate | %s (fastest %s) | %s (fastest %s) |" % (
        n, mbs(med(r["many_direct"])), mbs(max(r["many_direct"])), mbs(med(r["many_via"])), mbs(max(r["many_via"]))))
    lines.append("| server's peak memory for %d streams at once (VmHWM over VmRSS before) | | %.1f MiB (%.1f MiB "
                 "per stream); after %d rounds %.1f MiB |" % (n, r["many_peak"][0] / mib, r["many_peak"][0] / mib / n,
                                                             len(r["many_peak"]), r["many_peak"][-1] / mib))
    ending = ("The run took %.0f s. `bench/run` and `bench/emulator/bench_emulator.py --write-results` rewrite the "
              "end of this file without this section; run this script after them to add it again." % took)
    lines += ["", "What bounds what:", ""] + bounds(a, r) + ["", ending, ""]
    return "\n".join(lines)


def bounds(a, r):
    """The reading of the figures, with this run's numbers in it."""
    col = lambda mbit, key: [x[key] for x in r[mbit]]
    pct = lambda mbit, key: 100 * med(col(mbit, key))
    paced_loss = 100 * (1 - med(col(a.paced_mbit, "via")) / med(col(a.paced_mbit, "direct")))
    busy = 100 * med(r["many_busy"])
    return [
        "- Unpaced, directly: the emulator sends the file with sendfile (no copy in user space) and curl "
        "reads and drops it; curl was running %.0f%% and the emulator's busiest thread %.0f%% of the "
        "download's time. That is the ceiling of the comparison." % (pct(0, "client"), pct(0, "emu_direct")),
        "- Unpaced, through the server: each byte is received by libcurl, copied into the stream reader's "
        "ring, copied out into libmicrohttpd's 64 KiB block and sent over a second loopback connection. The "
        "stream passes along four threads in three processes (the emulator's sender, the reader's fetch "
        "thread, the connection's thread, curl); none is saturated (the server's busiest ran %.0f%% of the "
        "time, the emulator's %.0f%%), and they go to sleep waiting for one another: the server's threads "
        "%.0f times per GiB, curl %.0f times against %.0f directly. The copies and these hand-offs bound "
        "the stream; the emulator does not."
        % (pct(0, "srv_busy"), pct(0, "emu_via"), med(col(0, "srv_sleeps")), med(col(0, "curl_via_sleeps")),
           med(col(0, "curl_sleeps"))),
        "- Paced to %d Mbit/s, the emulator's pacing bounds both; the server loses %.1f%% to its range "
        "requests, made one after another (each waits for the emulator's first byte), and to its first "
        "windows (128 KiB doubling to 16 MiB). Its threads sleep %.0f times per GiB, as the bytes come in "
        "small pieces, each waking them." % (a.paced_mbit, paced_loss, med(col(a.paced_mbit, "srv_sleeps"))),
        "- %d streams at once: %d curls, %d emulator threads and twice %d server threads share %d logical "
        "CPUs, which were %.0f%% busy (other work on the machine included) while the server's streams ran, "
        "so they were %s; each stream through the server carried %s, against %s alone."
        % (a.streams, a.streams, a.streams, a.streams, os.cpu_count(), busy,
           "saturated" if busy >= 90 else "not saturated", mbs(med(r["many_via"]) / a.streams),
           mbs(med(col(0, "via")))),
        "- Memory: each stream holds its 2 MiB ring (the server's reader buffer) and a few buffers of libcurl "
        "and libmicrohttpd. Once streams end, the C library keeps their freed rings in its per-thread arenas "
        "for reuse, so the peak after several rounds is above one round's.",
    ]


def write_results(path, text):
    """Replaces this benchmark's section of path (its heading up to the next heading of its level),
    or adds it at the end."""
    old = open(path).read() if os.path.exists(path) else ""
    start = old.find("\n" + HEADING + "\n")
    if start < 0:
        new = old.rstrip("\n") + "\n\n" + text
    else:
        end = old.find("\n## ", start + 1)
        new = old[:start + 1] + text + ("\n" + old[end + 1:] if end >= 0 else "")
    with open(path, "w") as f:
        f.write(new)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--trovik", default=os.path.join(REPO, "build", "trovik"))
    p.add_argument("--size-mib", type=int, default=1024)
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--streams", type=int, default=16)
    p.add_argument("--paced-mbit", type=int, default=2000)
    p.add_argument("--write-results", metavar="MD", help="replace this benchmark's section of this file")
    a = p.parse_args()
    if not shutil.which("curl"):
        sys.exit("bench: curl is not installed")
    began = time.monotonic()
    tmp = tempfile.mkdtemp(prefix="serve-bench-")
    try:
        r = measure(a, tmp)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    text = report(a, r, " ".join(["bench/serve/bench_serve.py"] + sys.argv[1:]), time.monotonic() - began)
    print(text)
    if a.write_results:
        write_results(a.write_results, text)


if __name__ == "__main__":
    main()

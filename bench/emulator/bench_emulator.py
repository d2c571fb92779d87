#!/usr/bin/env python3
"""Benchmarks of the Graph emulator's own costs, measured from a client on loopback:

  listing   a folder of 10,000 and of 100,000 items listed by pages of 200 on one kept-alive
            connection: time per page (it must not grow with the folder: 100k within 1.2x of 10k)
  keepalive small answers one after another on one reused connection against a fresh connection
            per request (a reused one must pay no stall: within 1.2x of a fresh one)
  range     a one-byte range of a 200 MiB file against one of a 1 MiB file (within 2x)

Each figure is taken in paired rounds (the two sides of a ratio one after the other) and the ratio of
medians is reported, with the fastest rounds beside it. With --before REV the emulator of that git
revision is measured the same way (its 100,000-item listing on its first pages only), for comparison.

    bench/emulator/bench_emulator.py [--rounds N] [--before REV] [--write-results bench/RESULTS.md]
"""

import argparse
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
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
EMULATOR = os.path.join(REPO, "tools", "graph-emulator", "graph_emulator.py")
SECRET, RT = "bench-secret", "bench-refresh-token"
PAGE = 200
HEADING = "## Graph emulator"
NEXT_LINK = re.compile(rb'"@odata\.nextLink":"([^"]+)"')
STARTED = time.monotonic()
DEADLINE = STARTED + 1500  # every loop below also stops at this point


class Emu:
    """An emulator process on a free loopback port, and an access token for it."""

    def __init__(self, script, root):
        self.proc = subprocess.Popen([sys.executable, script, "--root", root, "--port", "0", "--client-secret",
                                      SECRET, "--refresh-token", RT, "--no-rotate"],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        ready, _, _ = select.select([self.proc.stdout], [], [], 20)
        line = self.proc.stdout.readline() if ready else ""
        if "listening on " not in line:
            self.stop()
            sys.exit("bench: the emulator did not start: %r" % line)
        self.netloc = urllib.parse.urlsplit(line.split("listening on ")[1].split()[0]).netloc
        form = urllib.parse.urlencode({"grant_type": "refresh_token", "client_id": "00000000-0000-4000-8000-"
                                       "00000000e301", "client_secret": SECRET, "refresh_token": RT})
        conn = self.connect()
        status, body = self.fetch(conn, "POST", "/common/oauth2/v2.0/token", form,
                                  {"Content-Type": "application/x-www-form-urlencoded"})
        conn.close()
        self.auth = {"Authorization": "Bearer " + json.loads(body)["access_token"]}

    def connect(self):
        return http.client.HTTPConnection(self.netloc, timeout=120)

    @staticmethod
    def fetch(conn, method, path, body=None, headers=None):
        conn.request(method, path, body=body, headers=headers or {})
        answer = conn.getresponse()
        return answer.status, answer.read()

    def graph(self, conn, path, headers=None):
        status, body = self.fetch(conn, "GET", path if path.startswith("/v1.0") else "/v1.0" + path,
                                  headers=dict(self.auth, **(headers or {})))
        if status not in (200, 206):
            sys.exit("bench: %s answered %d: %s" % (path, status, body[:200]))
        return body

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)
        self.proc.stdout.close()


def make_drive(root):
    for n in (10_000, 100_000):
        folder = os.path.join(root, "L%d" % n)
        os.makedirs(folder)
        for i in range(n):
            open(os.path.join(folder, "item%06d.dat" % i), "wb").close()
    os.makedirs(os.path.join(root, "S"))
    with open(os.path.join(root, "S", "small.dat"), "wb") as f:
        f.write(b"x" * 100)
    with open(os.path.join(root, "S", "one.bin"), "wb") as f:
        f.write(os.urandom(1 << 20))
    with open(os.path.join(root, "S", "big.bin"), "wb") as f:
        f.truncate(200 << 20)  # sparse: the disk holds nothing, the emulator still serves 200 MiB
        f.seek(100 << 20)
        f.write(b"y")
    past = time.time() - 3600  # listings of folders changed long ago are kept
    for dirpath, dirnames, _ in os.walk(root):
        for d in dirnames:
            os.utime(os.path.join(dirpath, d), (past, past))


def list_pages(emu, folder, max_pages=None):
    """Lists a folder page by page on one connection; (pages, seconds)."""
    conn = emu.connect()
    path, pages = "/me/drive/root:/%s:/children?$top=%d" % (folder, PAGE), 0
    began = time.perf_counter()
    while path and (max_pages is None or pages < max_pages) and time.monotonic() < DEADLINE:
        body = emu.graph(conn, path, {"Accept-Encoding": "identity"})
        pages += 1
        m = NEXT_LINK.search(body, max(0, len(body) - 2000))
        path = m.group(1).decode().split("/v1.0", 1)[1] if m else None
    elapsed = time.perf_counter() - began
    conn.close()
    return pages, elapsed


def bench_listing(emu, rounds, max_pages_100k=None):
    list_pages(emu, "L10000")
    list_pages(emu, "L100000", max_pages_100k)  # warm: ids, listings and hashes made once
    per_page = {10_000: [], 100_000: []}
    for _ in range(rounds):
        for n, limit in ((10_000, None), (100_000, max_pages_100k)):
            pages, secs = list_pages(emu, "L%d" % n, limit)
            per_page[n].append(secs / pages)
    return per_page


def timed_requests(emu, reuse, count, path):
    conn = emu.connect() if reuse else None
    times = []
    for _ in range(count):
        if time.monotonic() >= DEADLINE:
            break
        c = conn or emu.connect()
        began = time.perf_counter()
        emu.graph(c, path)
        times.append(time.perf_counter() - began)
        if not reuse:
            c.close()
    if conn:
        conn.close()
    return statistics.median(times)


def bench_keepalive(emu, rounds, count=50):
    out = {"reused": [], "fresh": []}
    for _ in range(rounds):
        out["reused"].append(timed_requests(emu, True, count, "/me/drive/root:/S/small.dat"))
        out["fresh"].append(timed_requests(emu, False, count, "/me/drive/root:/S/small.dat"))
    return out


def bench_range(emu, rounds, count=20):
    urls, conn = {}, emu.connect()
    for name in ("one.bin", "big.bin"):
        item = json.loads(emu.graph(conn, "/me/drive/root:/S/%s" % name))  # hashes made here
        urls[name] = item["@microsoft.graph.downloadUrl"].split(emu.netloc, 1)[1]
    conn.close()
    out = {"one.bin": [], "big.bin": []}
    for _ in range(rounds):
        for name in out:
            conn = emu.connect()
            times = []
            for i in range(count):
                began = time.perf_counter()
                status, body = emu.fetch(conn, "GET", urls[name], headers={"Range": "bytes=%d-%d" % (i, i)})
                times.append(time.perf_counter() - began)
                assert status == 206 and len(body) == 1, (status, len(body))
            conn.close()
            out[name].append(statistics.median(times))
    return out


def run_all(script, root, rounds, before):
    emu = Emu(script, root)
    try:
        limit = 20 if before else None  # an emulator that lists the whole folder per page: a few pages
        return {"listing": bench_listing(emu, rounds, limit), "keepalive": bench_keepalive(emu, rounds),
                "range": bench_range(emu, rounds)}
    finally:
        emu.stop()


def ratio(a, b):
    return statistics.median(a) / statistics.median(b), min(a) / min(b)


def ms(values):
    return "%.2f ms" % (statistics.median(values) * 1000)


def section(now, before, rev, rounds, command):
    cpu = next((l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo") if l.startswith("model name")), "?")
    lines = [HEADING, "",
             "Written by `%s` on %s. CPU: %s (%d logical CPUs); load average at the start: %s. %d paired rounds; "
             "each figure is the median of the rounds (the fastest rounds' ratio beside it). The client is Python's "
             "http.client on loopback, reading each answer whole (no compression asked for)."
             % (command, time.strftime("%Y-%m-%d"), cpu, os.cpu_count(), open("/proc/loadavg").read().split(" ")[0],
                rounds), "",
             "| Target | Measured | Limit | |", "|---|---|---|---|"]
    targets = [("time per page of 200, 100,000-item folder against 10,000-item",
                ratio(now["listing"][100_000], now["listing"][10_000]), 1.2),
               ("time per small answer, reused connection against a fresh one",
                ratio(now["keepalive"]["reused"], now["keepalive"]["fresh"]), 1.2),
               ("one-byte range, 200 MiB file against 1 MiB file",
                ratio(now["range"]["big.bin"], now["range"]["one.bin"]), 2.0)]
    for what, (med, fastest), limit in targets:
        lines.append("| %s | %.3f× (fastest rounds %.3f×) | %.1f× | %s |"
                     % (what, med, fastest, limit, "met" if med <= limit else "NOT met"))
    rows = [("page of 200, 10,000-item folder", "listing", 10_000),
            ("page of 200, 100,000-item folder", "listing", 100_000),
            ("small answer, reused connection", "keepalive", "reused"),
            ("small answer, fresh connection", "keepalive", "fresh"),
            ("one-byte range of a 1 MiB file", "range", "one.bin"),
            ("one-byte range of a 200 MiB file", "range", "big.bin")]
    lines += ["", "| Request | This emulator |" + (" Emulator of %s |" % rev if before else ""),
              "|---|---|" + ("---|" if before else "")]
    for what, group, key in rows:
        lines.append("| %s | %s |" % (what, ms(now[group][key])) + (" %s |" % ms(before[group][key]) if before else ""))
    if before:
        lines += ["", "The earlier emulator's 100,000-item listing was timed on its first 20 pages only: it lists and "
                      "sorts the whole folder for every page, so a full listing costs the square of the folder's size. "
                      "Its other answers pay a scan of every download URL it issued before them (the listings measured "
                      "first issue tens of thousands), its answers on a reused connection the client's delayed "
                      "acknowledgement of the header write (about 40 ms) before the body goes out, and its ranges a "
                      "read of the whole file."]
    lines += ["", "The run took %.0f s. `bench/run` rewrites this file from its own results without this section; "
                  "run this script after it to add the section again." % (time.monotonic() - STARTED)]
    return "\n".join(lines) + "\n"


def write_results(path, text):
    old = open(path).read() if os.path.exists(path) else ""
    cut = old.find("\n" + HEADING + "\n")
    kept = old if cut < 0 else old[:cut + 1]
    with open(path, "w") as f:
        f.write(kept.rstrip("\n") + "\n\n" + text)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--before", metavar="REV", help="also measure the emulator of this git revision")
    p.add_argument("--write-results", metavar="MD", help="replace the emulator section at the end of this file")
    a = p.parse_args()
    tmp = tempfile.mkdtemp(prefix="emu-bench-")
    try:
        root = os.path.join(tmp, "drive")
        make_drive(root)
        old = None
        if a.before:
            old_dir = os.path.join(tmp, "before")
            os.makedirs(old_dir)
            files = subprocess.run(["git", "-C", REPO, "ls-tree", "--name-only", a.before, "tools/graph-emulator/"],
                                   capture_output=True, text=True, check=True).stdout.split()
            for f in files:
                with open(os.path.join(old_dir, os.path.basename(f)), "wb") as out:
                    out.write(subprocess.run(["git", "-C", REPO, "show", "%s:%s" % (a.before, f)],
                                             capture_output=True, check=True).stdout)
            old = run_all(os.path.join(old_dir, "graph_emulator.py"), root, a.rounds, True)
        now = run_all(EMULATOR, root, a.rounds, False)
        command = " ".join(["bench/emulator/bench_emulator.py"] + sys.argv[1:])
        text = section(now, old, a.before, a.rounds, command)
        print(text)
        if a.write_results:
            write_results(a.write_results, text)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

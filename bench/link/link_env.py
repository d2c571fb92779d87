"""The emulated real link of the link benchmark: the Graph emulator on 127.0.0.1:443 under the
service's names with a modelled link (latency per request, cost per listed item, download
bandwidth), inside private mount and network namespaces set up as tests/e2e/peer_rclone.py sets
them up (its helpers are imported from there); the drive it serves; and one measured client run
(wall time, CPU seconds, peak memory, requests and bytes the emulator sent)."""

import json
import os
import random
import select
import ssl
import subprocess
import sys
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
sys.dont_write_bytecode = True
import peer_rclone  # noqa: E402
from peer_rclone import NAMES, client_env, namespace_command, rclone_config, set_up_namespace  # noqa: E402,F401

MIB = 1 << 20


# ---- the drive --------------------------------------------------------------------------------------

def make_drive(root, flat_sizes, tree_shape, big_files):
    """Folders Flat<N>/ of N empty files for each N in flat_sizes, Tree/ of folders x files (empty),
    and Big/ with one file of random bytes per {name: size}. Returns {name: path} of the big files."""
    for n in flat_sizes:
        folder = os.path.join(root, "Flat%d" % n)
        os.makedirs(folder)
        for i in range(n):
            open(os.path.join(folder, "f%06d.dat" % i), "wb").close()
    folders, files = tree_shape
    for d in range(folders):
        folder = os.path.join(root, "Tree", "d%03d" % d)
        os.makedirs(folder)
        for i in range(files):
            open(os.path.join(folder, "f%02d.dat" % i), "wb").close()
    os.makedirs(os.path.join(root, "Big"))
    rnd = random.Random(20261224)
    paths = {}
    for name, size in big_files.items():
        paths[name] = os.path.join(root, "Big", name)
        with open(paths[name], "wb") as f:
            for left in range(size, 0, -8 * MIB):
                f.write(rnd.randbytes(min(left, 8 * MIB)))
    return paths


# ---- the emulator -----------------------------------------------------------------------------------

class LinkEmulator:
    """The emulator on 127.0.0.1:443 with the namespace's certificate and the link model. Refresh
    tokens are not rotated, so that trovik's settings and rclone's configuration, both made from
    the one account, stay valid side by side."""

    def __init__(self, emulator, tmp, root, certs, latency_ms, item_cost_us, bandwidth_mbit):
        self.settings = os.path.join(tmp, "settings.json")
        self.ca = certs[0]
        cmd = [sys.executable, emulator, "--root", root, "--port", "443", "--tls-cert", certs[1],
               "--tls-key", certs[2], "--write-settings", self.settings, "--no-rotate",
               "--latency", str(latency_ms), "--item-cost", str(item_cost_us), "--bandwidth", str(bandwidth_mbit)]
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        ready, _, _ = select.select([self.proc.stdout], [], [], 30)
        line = self.proc.stdout.readline() if ready else ""
        if "listening on https://127.0.0.1:443" not in line:
            self.stop()
            raise RuntimeError("the emulator did not start: %r %s" % (line, self.proc.stderr.read()))
        with open(self.settings) as f:
            self.account = json.load(f)
        self.context = ssl.create_default_context(cafile=self.ca)

    def get(self, path):
        with urllib.request.urlopen("https://%s%s" % (NAMES[0], path), timeout=60, context=self.context) as r:
            return json.load(r)

    def requests_after(self, seq):
        """The logged client requests (control calls left out) after the request numbered seq."""
        return [r for r in self.get("/_emulator/requests") if r["seq"] > seq and r["kind"] != "control"]

    def bytes_sent(self):
        """Bytes the emulator process has written so far: with TLS every answer goes out through
        write(2) on its socket, and the emulator writes nothing else while it serves (no --verbose),
        so the difference over a client run is what that client received (TLS records included)."""
        with open("/proc/%d/io" % self.proc.pid) as f:
            return next(int(line.split()[1]) for line in f if line.startswith("wchar:"))

    def cpu_seconds(self):
        """User + system CPU seconds the emulator process has used so far."""
        with open("/proc/%d/stat" % self.proc.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


# ---- one measured run -------------------------------------------------------------------------------

def loopback_bytes():
    """Bytes that crossed the namespace's loopback, both ways, TCP/IP framing included."""
    with open("/proc/net/dev") as f:
        for line in f:
            name, _, counters = line.partition(":")
            if name.strip() == "lo":
                return int(counters.split()[0])
    return 0


def measured_run(emu, cmd, env, out_path, timeout):
    """Runs cmd with standard output into out_path; its exit status, wall seconds, user+system CPU
    seconds and peak resident memory, the client requests the emulator logged during it, the bytes
    it sent and the CPU time it spent. CPU and memory are the kernel's accounting of the reaped child as
    /usr/bin/time reports it: a child forked from this Python process would carry the parent's
    resident size into its peak (the kernel keeps the larger of the image before exec and after),
    one forked from time carries only time's own."""
    seq = emu.get("/_emulator/state")["requests"]
    sent, wire, emu_cpu = emu.bytes_sent(), loopback_bytes(), emu.cpu_seconds()
    stats = out_path + ".time"
    with open(out_path, "wb") as out, open(out_path + ".err", "wb") as err:
        began = time.monotonic()
        proc = subprocess.Popen(["/usr/bin/time", "-f", "%U %S %M", "-o", stats] + cmd, stdout=out, stderr=err,
                                stdin=subprocess.DEVNULL, env=env)
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        wall = time.monotonic() - began
    sent, wire, emu_cpu = emu.bytes_sent() - sent, loopback_bytes() - wire, emu.cpu_seconds() - emu_cpu
    log = emu.requests_after(seq)
    with open(out_path + ".err", "rb") as f:
        stderr = f.read().decode("utf-8", "replace")
    with open(stats) as f:
        user, system, peak_kib = f.read().split("\n")[-2].split()
    return {"rc": proc.returncode, "wall_s": wall, "cpu_s": float(user) + float(system),
            "peak_mib": int(peak_kib) / 1024.0, "requests": len(log),
            "kinds": {k: sum(r["kind"] == k for r in log) for k in ("token", "graph", "download")},
            "gzip": sum(r.get("encoding") == "gzip" for r in log), "bytes": sent, "wire_bytes": wire, "emulator_cpu_s": emu_cpu,
            "stderr": stderr[-2000:], "log": log}

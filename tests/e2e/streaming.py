#!/usr/bin/env python3
"""End-to-end tests of the host's own streaming: trovik serve carrying a file's bytes to players
(slow readers, ranges and seeks, ffmpeg, many connections) and trovik stream -o writing them,
against the Graph emulator over loopback while its download URLs expire, its downloads are cut and
answer 503. Each case starts its own emulator on a free port and stops it.

    streaming.py --trovik PATH --emulator PATH CASE...   run cases (all of them with --all)
    streaming.py --list                                  print the case names
"""

import hashlib
import http.client
import json
import os
import random
import re
import shutil
import socket
import subprocess
import sys
import threading
import time
import urllib.request

from _common import *  # noqa: F401,F403

MIB = 1 << 20
ACCESS_TOKEN = re.compile(r"EwA[A-Za-z0-9_-]{20,}")  # the emulator's access tokens


def random_file(path, size):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    data = os.urandom(size)
    with open(path, "wb") as f:
        f.write(data)
    return data


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(MIB), b""):
            h.update(block)
    return h.hexdigest()


def faults(emu, *armed):
    """Disarms the emulator's faults and arms the ones given (JSON objects); returns the length of
    its request log at that point, for faults_met."""
    urllib.request.urlopen(urllib.request.Request(emu.base + "/_emulator/faults", method="DELETE"), timeout=10).close()
    if armed:
        req = urllib.request.Request(emu.base + "/_emulator/faults", method="POST", data=json.dumps(armed).encode())
        urllib.request.urlopen(req, timeout=10).close()
    return len(emu.get("/_emulator/requests"))


MET = {"expired": lambda r: r.get("tempauth") == "expired", "cut": lambda r: r.get("fault") == "cut_downloads",
       "503": lambda r: r.get("fault") == "unavailable"}


def faults_met(emu, mark, what, *kinds):
    """The downloads after the log's first mark entries met each of the faults named (keys of MET)."""
    seen = [r for r in emu.get("/_emulator/requests")[mark:] if r["kind"] == "download"]
    missed = [k for k in kinds if not any(MET[k](r) for r in seen)]
    check(not missed, "%s: the reads never met %s" % (what, ", ".join(missed)), seen[-20:])


def nothing_secret(emu, texts):
    """No token, secret or download URL's tempauth in texts, and none leaked to the emulator."""
    texts = [t.decode("latin-1") if isinstance(t, bytes) else t for t in texts]
    for text in texts:
        check(not ACCESS_TOKEN.search(text), "an access token was handed out", text[:400])
        check(not re.search(r"tempauth=(?!\*\*\*)", text), "a download URL's tempauth was handed out", text[:400])
    no_leaks(emu, texts)


def nothing_upstream(emu, texts):
    """What the player saw names no download URL at all, and nothing secret."""
    for text in texts:
        text = text.decode("latin-1") if isinstance(text, bytes) else text
        for bad in ("tempauth", "/download/", emu.base, "Location:"):
            check(bad.lower() not in text.lower(), "the player saw %r" % bad, text[:400])
    nothing_secret(emu, texts)


def header_text(status, headers):
    return "%d\n" % status + "".join("%s: %s\n" % kv for kv in headers.items())


class SlowSocket:
    """One GET on a socket with a small receive buffer, so the server cannot run far ahead of what
    was read; the body is read in steps."""

    def __init__(self, srv, target):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 << 10)
        self.sock.settimeout(30)
        self.sock.connect(("127.0.0.1", srv.port))
        self.sock.sendall(b"GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % (target.encode(), srv.port))
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = self.sock.recv(4096)
            check(chunk, "the server closed the connection before its headers", data)
            data += chunk
        self.status, self.headers, body = parse_response(data)
        self.body = bytearray(body)
        self.head_text = data.split(b"\r\n\r\n")[0].decode("latin-1")

    def read_to(self, total, step=64 << 10, pause=0.0, what="the answer"):
        while len(self.body) < total:
            chunk = self.sock.recv(min(step, total - len(self.body)))
            check(chunk, "%s was cut after %d of %d bytes" % (what, len(self.body), total))
            self.body += chunk
            if pause:
                time.sleep(pause)

    def read_until_closed(self):
        """Reads until the server closes the connection (a hang fails on the socket's time-out)."""
        for chunk in iter(lambda: self.sock.recv(1 << 16), b""):
            self.body += chunk

    def close(self):
        self.sock.close()


def get(srv, target, headers=(), method="GET", conn=None, limit=None):
    """A request on an http.client connection (a new one unless given): (status, headers in lower
    case, body or its first limit bytes)."""
    c = conn or http.client.HTTPConnection("127.0.0.1", srv.port, timeout=30)
    try:
        c.request(method, target, headers=dict(headers))
        r = c.getresponse()
        body = r.read(limit) if limit is not None else r.read()
        return r.status, {k.lower(): v for k, v in r.getheaders()}, body
    finally:
        if conn is None or limit is not None:
            c.close()


# ---- cases ----------------------------------------------------------------------------------------

@case
def stream_survives_faults(tmp):
    """A player reading slowly, first one whole answer and then a run of ranges on one connection,
    meets mid-stream an expiring download URL, a download cut short and one answering 503: the
    server resolves the file again and goes on, so every answer is whole and its bytes are the
    source's; no header, body or log line the player could see holds the download URL or a token."""
    root = os.path.join(tmp, "drive")
    size = 12 * MIB
    data = random_file(os.path.join(root, "Media", "blob.bin"), size)
    seen = []
    with Emulator(tmp, root) as emu, Serve(emu, "--cache-max-size", "0") as srv:
        # One answer of the whole file, read slowly; the faults come after its first half MiB.
        player = SlowSocket(srv, "/Media/blob.bin")
        try:
            check(player.status == 200 and player.headers.get("content-length") == str(size),
                  "the whole file", player.status, player.headers)
            seen.append(player.head_text)
            player.read_to(MIB // 2, pause=0.01)
            mark = faults(emu, {"kind": "expire_downloads", "lifetime": 1}, {"kind": "cut_downloads", "after": 100000},
                          {"kind": "unavailable", "on": "download", "retry_after": 1})
            time.sleep(1.5)  # a paused player: the URL the server holds has expired meanwhile
            player.read_to(size, pause=0.002)
        finally:
            player.close()
        check(player.body == data, "the slow whole answer differs from the source")
        faults_met(emu, mark, "one whole answer", "expired", "cut", "503")

        # A run of 1 MiB ranges on one kept-alive connection, with pauses longer than a URL lives.
        faults(emu)
        conn = http.client.HTTPConnection("127.0.0.1", srv.port, timeout=30)
        got = b""
        step = MIB
        for first in range(0, size, step):
            if first == 3 * step:
                mark = faults(emu, {"kind": "expire_downloads", "lifetime": 0.5},
                              {"kind": "cut_downloads", "after": 200000},
                              {"kind": "unavailable", "on": "download", "retry_after": 1})
            last = min(first + step, size) - 1
            status, headers, body = get(srv, "/Media/blob.bin", [("Range", "bytes=%d-%d" % (first, last))], conn=conn)
            check(status == 206 and headers.get("content-range") == "bytes %d-%d/%d" % (first, last, size)
                  and len(body) == last - first + 1, "range %d-%d" % (first, last), status, headers, len(body))
            seen.append(header_text(status, headers))
            got += body
            time.sleep(0.3)
        conn.close()
        check(got == data, "the ranges differ from the source")
        faults_met(emu, mark, "a run of ranges", "expired", "cut", "503")
        seen.append("".join(srv.err))
        nothing_upstream(emu, seen)


@case
def stream_resolves_through_graph_errors(tmp):
    """Mid-stream, when the download URL has expired and Graph answers the new resolution once with
    an error that passes (a 503 with or without Retry-After, a 429, an expired access token), the
    server tries again and the player's answer goes on whole."""
    root = os.path.join(tmp, "drive")
    size = 12 * MIB
    table = [
        # the fault on the Graph call that resolves the file again, the status that call meets
        ({"kind": "unavailable", "retry_after": 1}, 503),
        ({"kind": "throttle", "retry_after": 1}, 429),
        ({"kind": "expire"}, 401),
        ({"kind": "unavailable"}, 503),
    ]
    data = [random_file(os.path.join(root, "Media", "%d.bin" % i), size) for i in range(len(table))]
    with Emulator(tmp, root) as emu, Serve(emu) as srv:
        for i, (fault, status) in enumerate(table):
            player = SlowSocket(srv, "/Media/%d.bin" % i)
            try:
                player.read_to(MIB)
                mark = faults(emu, {"kind": "expire_downloads", "lifetime": 1}, fault)
                time.sleep(1.5)  # a paused player: the URL the server holds has expired meanwhile
                player.read_to(size, what="with %s on Graph, the answer" % fault)
            finally:
                player.close()
            faults_met(emu, mark, "%s" % fault, "expired")
            graph = [r["status"] for r in emu.get("/_emulator/requests")[mark:] if r["kind"] == "graph"]
            check(status in graph, "%s: no Graph call met it" % fault, graph)
            check(player.body == data[i], "%s: the answer differs from the source" % fault)


OUTAGE_BOUND = 6  # the no-progress limit of the outage cases, in seconds
# The emulator of the outage cases: refresh tokens kept across its restart, downloads paced below the
# player's pace, so that little is on its way in socket buffers when the emulator is killed.
OUTAGE_EMULATOR = ["--no-rotate", "--bandwidth", "80"]


@case
def stream_rides_out_an_outage(tmp):
    """With --stall-timeout 6, the emulator killed while a player reads a file slowly: started again
    on its port 2 s later, the answer goes on whole (the refused connection is tried again and the
    file resolved anew); gone for good, the answer is cut once the refusals have lasted the limit,
    the bytes before the cut right."""
    root = os.path.join(tmp, "drive")
    size = 16 * MIB
    data = random_file(os.path.join(root, "Media", "blob.bin"), size)
    for down_s in (2, None):
        with Emulator(tmp, root, extra=OUTAGE_EMULATOR) as emu, \
                Serve(emu, "--stall-timeout", str(OUTAGE_BOUND)) as srv:
            player = SlowSocket(srv, "/Media/blob.bin")
            outage = None
            try:
                player.read_to(2 * MIB)
                outage = Outage(emu, tmp, root, down_s, OUTAGE_EMULATOR)
                if down_s:
                    player.read_to(size, what="after a %d s outage, the answer" % down_s)
                else:
                    player.read_until_closed()
                took = time.monotonic() - outage.began
                resumed = outage.resumed()
            finally:
                player.close()
                if outage:
                    outage.stop()
            if down_s:
                check(hashlib.sha256(player.body).digest() == hashlib.sha256(data).digest(),
                      "the answer after the outage differs from the source")
                check(resumed, "the restarted emulator sent no download: the outage was not met")
            else:
                check(len(player.body) < size and player.body == data[:len(player.body)],
                      "the answer was not cut short, or its bytes are wrong", len(player.body))
                check(OUTAGE_BOUND - 1 <= took < OUTAGE_BOUND + 15, "the answer was cut %.1f s into the outage" % took)


HANG_BOUND = 4  # the no-progress limit of the case where Graph hangs, in seconds


@case
def stream_ends_when_graph_hangs(tmp):
    """With --stall-timeout 4, mid-stream, the download URL expired and Graph holding the request that
    resolves it again without an answer: the answer is cut once the limit has passed (not after the
    JSON requests' 120 s time-out), the bytes before the cut right, and the server goes on serving
    once Graph answers again."""
    root = os.path.join(tmp, "drive")
    size = 12 * MIB
    data = random_file(os.path.join(root, "Media", "blob.bin"), size)
    with Emulator(tmp, root) as emu, Serve(emu, "--stall-timeout", str(HANG_BOUND)) as srv:
        player = SlowSocket(srv, "/Media/blob.bin")
        try:
            player.read_to(MIB)
            mark = faults(emu, {"kind": "expire_downloads", "lifetime": 1},
                          {"kind": "slow", "delay": 300, "count": -1, "on": "graph"})
            time.sleep(1.5)  # a paused player: the URL the server holds has expired meanwhile
            began = time.monotonic()
            player.read_until_closed()
            took = time.monotonic() - began
        finally:
            player.close()
        check(MIB <= len(player.body) < size and player.body == data[:len(player.body)],
              "the answer was not cut short, or its bytes are wrong", len(player.body))
        faults_met(emu, mark, "the hang", "expired")
        check(HANG_BOUND - 1 <= took < HANG_BOUND + 5, "the answer was cut %.1f s after the player read on" % took)
        faults(emu)
        status, _, body = get(srv, "/Media/blob.bin", [("Range", "bytes=0-99")])
        check(status == 206 and body == data[:100], "the server stopped serving after the hang", status)


MEDIA = [
    # name, ffmpeg arguments that make it from lavfi sources
    ("Tone.flac", ["-f", "lavfi", "-i", "sine=frequency=440:duration=4", "-c:a", "flac"]),
    ("Tone.mp3", ["-f", "lavfi", "-i", "sine=frequency=330:duration=3", "-c:a", "libmp3lame", "-b:a", "64k"]),
    # MP4 keeps its index at the end by default, so a reader must seek to the end and back; every
    # frame a key frame makes it about 1 MiB.
    ("Clip.mp4", ["-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=4", "-f", "lavfi", "-i",
                  "sine=frequency=550:duration=4", "-c:v", "mpeg4", "-q:v", "2", "-g", "1", "-c:a", "aac",
                  "-shortest"]),
]


def ffprobe_facts(src):
    p = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration:stream=codec_name,duration",
                        "-of", "json", src], capture_output=True, text=True, timeout=60)
    check(p.returncode == 0, "ffprobe %s failed" % src, p.stderr)
    facts = json.loads(p.stdout)
    return facts["format"]["duration"], [(s["codec_name"], s.get("duration")) for s in facts["streams"]]


def ffmpeg_md5(src):
    p = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", src, "-map", "0", "-f", "md5", "-"],
                       capture_output=True, text=True, timeout=60)
    check(p.returncode == 0 and p.stdout.startswith("MD5="), "ffmpeg -f md5 of %s failed" % src, p.stderr)
    return p.stdout.strip()


@case
def stream_plays_in_ffmpeg(tmp):
    """ffprobe through the server reads each file's duration and codecs as from the file itself, and
    the frames ffmpeg decodes through it (an MP4 whose index is at its end included, and with its
    downloads cut every 100,000 bytes) have the md5 of the frames decoded from the file."""
    if not (shutil.which("ffmpeg") and shutil.which("ffprobe")):
        raise Skip("ffmpeg and ffprobe are not installed")
    root = os.path.join(tmp, "drive")
    os.makedirs(os.path.join(root, "Media"))
    for name, args in MEDIA:
        p = subprocess.run(["ffmpeg", "-nostdin", "-v", "error"] + args + [os.path.join(root, "Media", name)],
                           capture_output=True, text=True, timeout=60)
        if p.returncode != 0:
            raise Skip("this ffmpeg cannot make %s: %s" % (name, p.stderr.strip()[-200:]))
    with Emulator(tmp, root) as emu, Serve(emu, "--cache-max-size", "0") as srv:
        for name, _ in MEDIA:
            local, url = os.path.join(root, "Media", name), srv.base + "/Media/" + name
            check(ffprobe_facts(url) == ffprobe_facts(local), "ffprobe of %s through the server" % name,
                  ffprobe_facts(url), ffprobe_facts(local))
            check(ffmpeg_md5(url) == ffmpeg_md5(local), "the frames of %s through the server" % name)
        mark = faults(emu, {"kind": "cut_downloads", "after": 100000, "count": -1})
        check(ffmpeg_md5(srv.base + "/Media/Clip.mp4") == ffmpeg_md5(os.path.join(root, "Media", "Clip.mp4")),
              "the frames of Clip.mp4 through cut downloads")
        faults_met(emu, mark, "ffmpeg", "cut")
        log = "".join(srv.err)
        check(re.search(r"GET /Media/Clip\.mp4 206 ", log), "ffmpeg did not seek in the MP4", log[-800:])
        nothing_upstream(emu, [log])


@case
def stream_seeks_and_conditions(tmp):
    """A player seeking to 20 random places, by A-B, A- (dropped after a few KiB, as a player drops a
    stream it seeks away from) and -N, gets the right bytes each time; HEAD has GET's headers and no
    body; If-Range with the current ETag or date gets the part and with a stale or weak one the whole
    file; a range past the end answers 416 with bytes */SIZE; several ranges get the whole file."""
    root = os.path.join(tmp, "drive")
    size = 3 * MIB + 12345
    data = random_file(os.path.join(root, "Media", "seek.bin"), size)
    seed = int.from_bytes(os.urandom(4), "big")
    rng = random.Random(seed)
    target = "/Media/seek.bin"
    with Emulator(tmp, root) as emu, Serve(emu) as srv:
        conn = http.client.HTTPConnection("127.0.0.1", srv.port, timeout=30)
        for i in range(20):
            first = rng.randrange(size)
            form = ("A-B", "A-", "-N")[i % 3]
            if form == "A-B":
                last = min(size - 1, first + rng.randrange(1, 400 << 10))
                asked, expect, limit = "%d-%d" % (first, last), data[first:last + 1], None
            elif form == "A-":
                last, asked, limit = size - 1, "%d-" % first, 16 << 10
                expect = data[first:first + limit]
            else:
                n = rng.randrange(1, 400 << 10)
                first, last, asked, limit = max(0, size - n), size - 1, "-%d" % n, None
                expect = data[first:]
            status, headers, body = get(srv, target, [("Range", "bytes=" + asked)], conn=conn, limit=limit)
            check(status == 206 and headers.get("content-range") == "bytes %d-%d/%d" % (first, last, size)
                  and headers.get("content-length") == str(last - first + 1) and body == expect,
                  "seek %d (seed %d): bytes=%s" % (i, seed, asked), status, headers, len(body))
            if limit is not None:  # the connection was dropped mid-answer; the player opens another
                conn = http.client.HTTPConnection("127.0.0.1", srv.port, timeout=30)
        conn.close()

        status, whole, body = get(srv, target)
        check(status == 200 and body == data and whole.get("accept-ranges") == "bytes", "GET", status, whole)
        etag, modified = whole.get("etag", ""), whole.get("last-modified", "")
        check(etag.startswith('"') and modified.endswith("GMT"), "no ETag or Last-Modified", whole)
        same = ("content-length", "content-type", "etag", "last-modified", "accept-ranges")
        status, headers, body = get(srv, target, method="HEAD")
        check(status == 200 and body == b"" and all(headers.get(k) == whole.get(k) for k in same),
              "HEAD has other headers than GET", headers, whole)
        status, headers, body = get(srv, target, [("Range", "bytes=10-19")], method="HEAD")
        check((status, body, headers.get("content-range"), headers.get("content-length")) ==
              (206, b"", "bytes 10-19/%d" % size, "10"), "HEAD of a range", status, headers)

        part = (206, data[100:200])
        for headers, expect in (
                ([("Range", "bytes=100-199"), ("If-Range", etag)], part),
                ([("Range", "bytes=100-199"), ("If-Range", modified)], part),
                ([("Range", "bytes=100-199"), ("If-Range", '"an-older-version"')], (200, data)),
                ([("Range", "bytes=100-199"), ("If-Range", "W/" + etag)], (200, data)),
                ([("Range", "bytes=100-199"), ("If-Range", "Mon, 01 Jan 2001 00:00:00 GMT")], (200, data)),
                ([("Range", "bytes=0-9,20-29")], (200, data)),
                ([("Range", "bytes=-5,0-0")], (200, data)),
                ([("Range", "bytes=%d-%d" % (size - 10, size + 1000))], (206, data[-10:])),
        ):
            status, _, body = get(srv, target, headers)
            check((status, body) == expect, "%s: %d, %d bytes" % (headers, status, len(body)))
        for asked in ("%d-" % size, "%d-%d" % (size + 5, size + 10)):
            status, headers, body = get(srv, target, [("Range", "bytes=" + asked)])
            check(status == 416 and headers.get("content-range") == "bytes */%d" % size,
                  "bytes=%s past the end" % asked, status, headers)
        status, _, body = get(srv, target, [("Range", "bytes=%d-" % size), ("If-Range", '"an-older-version"')])
        check((status, body) == (200, data), "a range past the end of a version the player no longer has", status)


def threads_and_fds(pid, upstream_port=None):
    """The threads and open descriptors of a process; with upstream_port, its connections to that
    port are not counted: the transport keeps connections to the service alive for the next request,
    as it should, and they say nothing of what a player left behind."""
    with open("/proc/%d/status" % pid) as f:
        threads = next(int(l.split()[1]) for l in f if l.startswith("Threads:"))
    fds = []
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            fds.append(os.readlink("/proc/%d/fd/%s" % (pid, fd)))
        except OSError:  # closed meanwhile
            pass
    if upstream_port is not None:
        upstream = set()
        for table in ("tcp", "tcp6"):
            with open("/proc/%d/net/%s" % (pid, table)) as f:
                for row in list(f)[1:]:
                    cols = row.split()
                    if int(cols[2].rsplit(":", 1)[1], 16) == upstream_port:
                        upstream.add("socket:[%s]" % cols[9])
        fds = [fd for fd in fds if fd not in upstream]
    return threads, len(fds)


@case
def stream_many_connections(tmp):
    """With 200 idle connections open (one with a request head never finished), 8 players streaming
    at once over a paced link, half of them whole files and half in ranges, all get the source's
    bytes; 40 players that drop their answers early leave no thread or descriptor behind; the server
    then still answers and stops at once."""
    root = os.path.join(tmp, "drive")
    size = 4 * MIB
    data = {n: random_file(os.path.join(root, "Media", n), size) for n in ("one.bin", "two.bin")}
    with Emulator(tmp, root, extra=["--bandwidth", "80"]) as emu:  # 10 MB/s per download: they overlap
        srv = Serve(emu)
        idle = []
        alone = threads_and_fds(srv.proc.pid)
        try:
            for _ in range(200):
                idle.append(socket.create_connection(("127.0.0.1", srv.port), timeout=10))
            idle[0].sendall(b"GET /Media/one.bin HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n" % srv.port)
            for _ in range(100):  # until the server has taken in every idle connection (a thread each)
                if threads_and_fds(srv.proc.pid)[0] >= alone[0] + 200:
                    break
                time.sleep(0.1)
            upstream = int(emu.base.rsplit(":", 1)[1])
            before = threads_and_fds(srv.proc.pid, upstream)
            start = threading.Barrier(8)
            results = [None] * 8

            def play(i):
                name = ("one.bin", "two.bin")[i % 2]
                try:
                    start.wait(30)
                    began = time.monotonic()
                    if i < 4:
                        status, _, got = get(srv, "/Media/" + name)
                    else:
                        conn = http.client.HTTPConnection("127.0.0.1", srv.port, timeout=30)
                        got = b""
                        for first in range(0, size, MIB):
                            status, _, body = get(srv, "/Media/" + name,
                                                  [("Range", "bytes=%d-%d" % (first, first + MIB - 1))], conn=conn)
                            got += body if status == 206 else b""
                        conn.close()
                    results[i] = (got == data[name], began, time.monotonic())
                except Exception as exc:  # reported with the others below
                    results[i] = (repr(exc), 0, 0)

            players = [threading.Thread(target=play, args=(i,)) for i in range(8)]
            for t in players:
                t.start()
            for t in players:
                t.join(50)
            check([r and r[0] for r in results] == [True] * 8, "players beside 200 idle connections", results)
            # Each player takes at least 0.4 s on the paced link: served at once, they were all in
            # flight together at some moment.
            check(max(r[1] for r in results) < min(r[2] for r in results), "the players were not served at once",
                  results)
            # Players that drop their answer after 64 KiB leave no thread or descriptor behind.
            for _ in range(40):
                dropped = SlowSocket(srv, "/Media/one.bin")
                dropped.read_to(64 << 10)
                dropped.close()
            settled = lambda: all(now <= then for now, then in zip(threads_and_fds(srv.proc.pid, upstream), before))
            for _ in range(100):
                if settled():
                    break
                time.sleep(0.1)
            check(settled(), "players left threads or descriptors behind", before,
                  threads_and_fds(srv.proc.pid, upstream))
            status, _, body = srv.raw("/Media", method="HEAD")
            check(status == 200 and body == b"", "a HEAD after the players", status)
            stopped = time.monotonic()
            srv.stop()
            check(time.monotonic() - stopped < 6, "the server waited for its idle connections to stop")
        finally:
            for s in idle:
                s.close()
            if srv.proc.poll() is None:
                srv.proc.kill()
                srv.proc.wait()
        nothing_upstream(emu, ["".join(srv.err)])


def spoil(emu, path, how):
    """Makes a file's bytes unobtainable: gone from the drive, rewritten with another size, or its
    downloads answering 503 (with a Retry-After past the server's bound, or none) until disarmed."""
    if how == "deleted":
        os.remove(path)
    elif how == "resized":
        with open(path, "ab") as f:
            f.write(b"more")
    else:
        fault = {"kind": "unavailable", "on": "download", "count": -1}
        faults(emu, dict(fault, retry_after=60) if how == "503 wait 60 s" else fault)
    if how in ("deleted", "resized"):
        faults(emu, {"kind": "expire_downloads", "lifetime": 0})  # the server must ask Graph again


@case
def stream_gives_up_cleanly(tmp):
    """When a file's bytes cannot be had any more, mid-stream, the server closes the connection short
    of the promised length after the bytes it had, all of them right (never padded, never a clean end);
    before the first byte it answers 404, 502 or 503 instead. Each answer names no download URL,
    and the server goes on serving."""
    root = os.path.join(tmp, "drive")
    size = 12 * MIB
    ways = ("deleted", "resized", "503", "503 wait 60 s")
    data = {how: random_file(os.path.join(root, "Media", "%d.bin" % i), size) for i, how in enumerate(ways)}
    random_file(os.path.join(root, "Media", "late.bin"), MIB)  # listed, and gone before its first read
    with Emulator(tmp, root) as emu, Serve(emu, "--cache-max-size", "0") as srv:
        seen = []
        for i, how in enumerate(ways):
            faults(emu)
            player = SlowSocket(srv, "/Media/%d.bin" % i)
            try:
                check(player.status == 200, "%s: %d" % (how, player.status))
                player.read_to(MIB)
                spoil(emu, os.path.join(root, "Media", "%d.bin" % i), how)
                time.sleep(1.5)  # a paused player: the server's download has ended, the next one meets the change
                player.read_until_closed()
            finally:
                player.close()
            check(MIB <= len(player.body) < size, "%s: the answer was not cut short" % how, len(player.body))
            check(player.body == data[how][:len(player.body)], "%s: the bytes before the cut are wrong" % how)
            seen.append(player.head_text)

        faults(emu)
        status, headers, _ = get(srv, "/Media", method="HEAD")
        check(status == 200, "the server stopped answering after the cuts", status)
        for name, how, code in (("late.bin", "deleted", 404), ("2.bin", "503", 502), ("3.bin", "503 wait 60 s", 503)):
            faults(emu)
            spoil(emu, os.path.join(root, "Media", name), how)
            status, headers, body = get(srv, "/Media/" + name)
            check(status == code, "%s before the first byte: %d" % (how, status), body[:300])
            seen += [header_text(status, headers), body]
        log = "".join(srv.err)
        for i in range(len(ways)):
            check(re.search(r"GET /Media/%d\.bin 200 (\d+) B" % i, log) and
                  "GET /Media/%d.bin 200 %d B" % (i, size) not in log, "the log reports a cut answer as whole", log)
        nothing_upstream(emu, seen + [log])


def vm_hwm(pid):
    """The peak resident set of a running process in bytes (VmHWM); 0 once it has ended."""
    try:
        with open("/proc/%d/status" % pid) as f:
            return next((int(l.split()[1]) * 1024 for l in f if l.startswith("VmHWM:")), 0)
    except OSError:
        return 0


def trovik_peak(emu, tmp, *args):
    """Runs the host against emu; (rc, stdout, stderr, peak resident set in bytes), the peak polled
    from /proc every 10 ms while it runs. (wait4's ru_maxrss would count the forked Python too.)"""
    out_path, err_path = os.path.join(tmp, "trovik.out"), os.path.join(tmp, "trovik.err")
    with open(out_path, "wb") as out, open(err_path, "wb") as err:
        p = subprocess.Popen([trovik_path(), "--settings", emu.settings] + endpoints(emu) + list(args),
                             stdout=out, stderr=err, stdin=subprocess.DEVNULL)
    peak, deadline = 0, time.monotonic() + 50
    while p.poll() is None:
        if time.monotonic() > deadline:
            p.kill()
            p.wait()
            raise Failure("trovik %s did not finish in 50 s" % " ".join(args))
        peak = max(peak, vm_hwm(p.pid))
        time.sleep(0.01)
    with open(out_path, encoding="utf-8", errors="replace") as f, open(err_path, encoding="utf-8",
                                                                     errors="replace") as g:
        return p.returncode, f.read(), g.read(), peak


@case
def stream_command_constant_memory(tmp):
    """trovik stream -o of a 64 MiB file, 16 times the reader's buffer, over a paced link whose download
    URLs live 1 s and whose download is cut after the first URL expired: the file is written whole and right, and
    the process's peak memory is that of an 8 MiB file's run, far below the file's size; --range over
    a cut connection writes exactly the part asked for."""
    root = os.path.join(tmp, "drive")
    sizes = {"small.bin": 8 * MIB, "large.bin": 64 * MIB}
    for name, size in sizes.items():
        random_file(os.path.join(root, "Media", name), size)
    peaks = {}
    with Emulator(tmp, root, extra=["--bandwidth", "200"]) as emu:  # 25 MB/s: 64 MiB take 2.7 s
        for name in sizes:
            # The copy asks for the whole file in one range; it is cut after 3 MB of the small file,
            # and after 40 MB (1.6 s) of the large one, when its first URL has expired: the copy goes on
            # with a freshly resolved one from the byte it had reached.
            cut = 40000000 if name == "large.bin" else 3000000
            mark = faults(emu, {"kind": "expire_downloads", "lifetime": 1}, {"kind": "cut_downloads", "after": cut})
            out = os.path.join(tmp, name)
            rc, stdout, stderr, peaks[name] = trovik_peak(emu, tmp, "--quiet", "stream", "--cache-max-size", "0", "/Media/" + name, "-o", out)
            check(rc == 0, "trovik stream -o of %s: rc %d" % (name, rc), stderr, stdout)
            check(sha256_file(out) == sha256_file(os.path.join(root, "Media", name)),
                  "trovik stream -o wrote other bytes than %s's" % name)
            faults_met(emu, mark, name, "cut")
            nothing_secret(emu, [stdout, stderr])
            os.remove(out)
        # The reader holds 4 MiB and the copy loop 1 MiB whatever the file's size. AddressSanitizer
        # keeps freed memory in quarantine, so its figures grow with the bytes that passed: the build
        # for release judges them.
        print("peak memory: %.1f MiB for 8 MiB, %.1f MiB for 64 MiB" % (peaks["small.bin"] / MIB, peaks["large.bin"] / MIB))
        if not os.environ.get("ASAN_OPTIONS"):
            check(peaks["large.bin"] < peaks["small.bin"] + 2 * MIB and peaks["large.bin"] < 48 * MIB,
                  "the peak memory grows with the file: %.1f MiB for 8 MiB, %.1f MiB for 64 MiB" % (
                      peaks["small.bin"] / MIB, peaks["large.bin"] / MIB))

        mark = faults(emu, {"kind": "cut_downloads", "after": 300000})
        part = os.path.join(tmp, "part")
        first, last = 1000, 2999999
        out, err = run_ok(emu, "--quiet", "stream", "--cache-max-size", "0", "/Media/small.bin", "--range", "%d-%d" % (first, last), "-o", part)
        with open(part, "rb") as f, open(os.path.join(root, "Media", "small.bin"), "rb") as g:
            g.seek(first)
            check(f.read() == g.read(last - first + 1), "--range wrote other bytes than the part's")
        check("HTTP 206, Content-Range: bytes %d-%d/%d, %d bytes" % (first, last, 8 * MIB, last - first + 1) in out,
              "--range reported another part", out)
        faults_met(emu, mark, "--range", "cut")
        nothing_secret(emu, [out, err])


if __name__ == "__main__":
    sys.exit(main(__doc__))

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


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(MIB), b""):
            h.update(block)
    return h.hexdigest()


def faults(emu, *armed):
    """Arms the faults given (JSON objects) at run time, or with none disarms them all."""
    req = urllib.request.Request(emu.base + "/_emulator/faults", method="POST" if armed else "DELETE",
                                 data=json.dumps(list(armed)).encode() if armed else None)
    urllib.request.urlopen(req, timeout=10).close()


def downloads_since(emu, mark):
    """The download requests of the emulator's log after the first mark entries of it."""
    return [r for r in emu.get("/_emulator/requests")[mark:] if r["kind"] == "download"]


def check_faults_met(emu, mark, what):
    """The server's reads met every fault armed at mark: an expired URL, a cut download, a 503."""
    seen = downloads_since(emu, mark)
    met = {"expired": any(r.get("tempauth") == "expired" for r in seen),
           "cut": any(r.get("fault") == "cut_downloads" for r in seen),
           "503": any(r.get("fault") == "unavailable" for r in seen)}
    check(all(met.values()), "%s: the reads did not meet every fault" % what, met, seen[-20:])


def nothing_upstream(emu, texts):
    """What the player saw names neither the download URL nor a token, and nothing secret leaked."""
    for text in texts:
        text = text.decode("latin-1") if isinstance(text, bytes) else text
        for bad in ("tempauth", "/download/", emu.base, "Location:"):
            check(bad.lower() not in text.lower(), "the player saw %r" % bad, text[:400])
        check(not ACCESS_TOKEN.search(text), "the player saw an access token", text[:400])
    no_leaks(emu, texts)


def header_text(status, headers):
    return "%d\n" % status + "".join("%s: %s\n" % kv for kv in headers.items())


class SlowSocket:
    """One GET on a socket with a small receive buffer, so the server cannot run far ahead of what
    was read; the body is read in steps."""

    def __init__(self, srv, target, headers=()):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 << 10)
        self.sock.settimeout(30)
        self.sock.connect(("127.0.0.1", srv.port))
        head = "GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n%s\r\n" % (
            target, srv.port, "".join("%s: %s\r\n" % h for h in headers))
        self.sock.sendall(head.encode())
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = self.sock.recv(4096)
            check(chunk, "the server closed the connection before its headers", data)
            data += chunk
        self.status, self.headers, self.body = parse_response(data)
        self.head_text = data.split(b"\r\n\r\n")[0].decode("latin-1")

    def read_to(self, total, step=64 << 10, pause=0.0):
        while len(self.body) < total:
            chunk = self.sock.recv(min(step, total - len(self.body)))
            check(chunk, "the answer was cut after %d of %d bytes" % (len(self.body), total))
            self.body += chunk
            if pause:
                time.sleep(pause)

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
    with Emulator(tmp, root) as emu, Serve(emu) as srv:
        # One answer of the whole file, read slowly; the faults come after its first half MiB.
        player = SlowSocket(srv, "/Media/blob.bin")
        try:
            check(player.status == 200 and player.headers.get("content-length") == str(size),
                  "the whole file", player.status, player.headers)
            seen.append(player.head_text)
            player.read_to(MIB // 2, pause=0.01)
            mark = len(emu.get("/_emulator/requests"))
            faults(emu, {"kind": "expire_downloads", "lifetime": 1}, {"kind": "cut_downloads", "after": 100000},
                   {"kind": "unavailable", "on": "download", "retry_after": 1})
            time.sleep(1.5)  # a paused player: the URL the server holds has expired meanwhile
            player.read_to(size, pause=0.002)
        finally:
            player.close()
        check(sha256(player.body) == sha256(data), "the slow whole answer differs from the source")
        check_faults_met(emu, mark, "one whole answer")

        # A run of 1 MiB ranges on one kept-alive connection, with pauses longer than a URL lives.
        faults(emu)
        conn = http.client.HTTPConnection("127.0.0.1", srv.port, timeout=30)
        got = b""
        step = MIB
        for first in range(0, size, step):
            if first == 3 * step:
                mark = len(emu.get("/_emulator/requests"))
                faults(emu, {"kind": "expire_downloads", "lifetime": 0.5},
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
        check(sha256(got) == sha256(data), "the ranges differ from the source")
        check_faults_met(emu, mark, "a run of ranges")
        seen.append("".join(srv.err))
        nothing_upstream(emu, seen)


MEDIA = [
    # name, ffmpeg arguments that make it from lavfi sources
    ("Tone.flac", ["-f", "lavfi", "-i", "sine=frequency=440:duration=4", "-c:a", "flac"]),
    ("Tone.mp3", ["-f", "lavfi", "-i", "sine=frequency=330:duration=3", "-c:a", "libmp3lame", "-b:a", "64k"]),
    # MP4 keeps its index at the end by default, so a reader must seek to the end and back; every
    # frame a key frame makes it about 1 MiB.
    ("Clip.mp4", ["-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=4", "-f", "lavfi", "-i",
                  "sine=frequency=550:duration=4", "-c:v", "mpeg4", "-q:v", "2", "-g", "1", "-c:a", "aac", "-shortest"]),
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
    with Emulator(tmp, root) as emu, Serve(emu) as srv:
        for name, _ in MEDIA:
            local, url = os.path.join(root, "Media", name), srv.base + "/Media/" + name
            check(ffprobe_facts(url) == ffprobe_facts(local), "ffprobe of %s through the server" % name,
                  ffprobe_facts(url), ffprobe_facts(local))
            check(ffmpeg_md5(url) == ffmpeg_md5(local), "the frames of %s through the server" % name)
        faults(emu, {"kind": "cut_downloads", "after": 100000, "count": -1})
        mark = len(emu.get("/_emulator/requests"))
        check(ffmpeg_md5(srv.base + "/Media/Clip.mp4") == ffmpeg_md5(os.path.join(root, "Media", "Clip.mp4")),
              "the frames of Clip.mp4 through cut downloads")
        check(any(r.get("fault") == "cut_downloads" for r in downloads_since(emu, mark)), "no download was cut")
        log = "".join(srv.err)
        check(re.search(r"GET /Media/Clip\.mp4 206 ", log), "ffmpeg did not seek in the MP4", log[-800:])
        nothing_upstream(emu, [log])


if __name__ == "__main__":
    sys.exit(main(__doc__))

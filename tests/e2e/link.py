#!/usr/bin/env python3
"""End-to-end tests of the host's transport limits on a bad link: an answer larger than the JSON cap,
a download that stalls, and a slow download that takes longer than the request time-out.

The oversized answer and the download that stalls after its headers come from a tiny Graph server
of the test's own on loopback (a token endpoint, an item, a download URL); the stall before any
answer and the paced download come from the Graph emulator.

    link.py --trovik PATH --emulator PATH CASE...   run cases (all of them with --all)
    link.py --list                                   print the case names
"""

import gzip
import hashlib
import http.server
import json
import os
import subprocess
import sys
import threading
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _common import *  # noqa: E402,F401,F403

MIB = 1 << 20
CAP_MIB = 64  # the transport's cap on a JSON answer
HUGE = 96 * MIB  # well past the cap and past what socket buffers hold beyond it
STALL_SECONDS = 2
STALL_BOUND = 40  # five tries of a range, each ending in a stall, with the back-off between them
FILE_SIZE = 100_000


def run_trovik(args, timeout=90):
    """trovik with args; (rc, stderr text, seconds taken)."""
    began = time.monotonic()
    p = subprocess.run([trovik_path()] + args, capture_output=True, timeout=timeout, stdin=subprocess.DEVNULL)
    return p.returncode, p.stderr.decode("utf-8", "replace"), time.monotonic() - began


# ---- a tiny Graph server ------------------------------------------------------------------------------

def huge_page(encoding):
    """A children page of HUGE bytes, as chunks: the item list is empty and a string of spaces fills it.
    With gzip the body on the wire is small and only its decoded form is huge."""
    head, tail = b'{"value":[],"padding":"', b'"}'
    chunk = b" " * MIB
    chunks = [head] + [chunk] * ((HUGE - len(head) - len(tail)) // MIB) + [tail]
    if encoding == "gzip":
        return [gzip.compress(b"".join(chunks), 6)]
    return chunks


class TinyGraph(http.server.ThreadingHTTPServer):
    """Answers the token grant, every Graph GET with one item (a file whose download URL is on this
    server) or with a huge children page, and the download URL with its headers and then nothing."""

    daemon_threads = True

    def __init__(self, mode):
        super().__init__(("127.0.0.1", 0), TinyHandler)
        self.mode = mode
        self.release = threading.Event()  # ends the stalled downloads
        self.sent = 0
        self.thread = threading.Thread(target=self.serve_forever, args=(0.05,), daemon=True)
        self.thread.start()

    @property
    def base(self):
        return "http://127.0.0.1:%d" % self.server_address[1]

    def settings(self, tmp):
        path = os.path.join(tmp, "settings.json")
        with open(path, "w") as f:
            json.dump({"RuntimeType": "ONEDRIVE", "ClientId": "00000000-0000-4000-8000-00000000e301",
                       "ClientSecret": "tiny-secret", "refresh_token": "tiny-refresh-token"}, f)
        os.chmod(path, 0o600)
        return ["--settings", path, "--graph-root", self.base + "/v1.0",
                "--token-url", self.base + "/common/oauth2/v2.0/token"]

    def handle_error(self, request, client_address):
        pass  # a client that hung up on an answer it refused is what these cases expect

    def stop(self):
        self.release.set()
        self.shutdown()
        self.server_close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class TinyHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body, headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length") or 0))
        self.answer(200, json.dumps({"access_token": "tiny-access-token", "token_type": "Bearer",
                                     "expires_in": 3600, "scope": "Files.Read offline_access"}).encode(),
                    [("Content-Type", "application/json")])

    def do_GET(self):
        mode = self.server.mode
        if self.path.startswith("/dl/"):
            return self.stall()
        if mode.startswith("huge"):
            return self.huge(mode.split("-")[1])
        item = {"id": "F1LE", "name": "file.bin", "size": FILE_SIZE, "file": {"mimeType": "application/octet-stream"},
                "lastModifiedDateTime": "2024-01-02T03:04:05.678Z", "parentReference": {"id": "R00T", "path": "/drive/root:"},
                "@microsoft.graph.downloadUrl": self.server.base + "/dl/file.bin?tempauth=tiny"}
        self.answer(200, json.dumps(item).encode(), [("Content-Type", "application/json")])

    def huge(self, encoding):
        chunks = huge_page(encoding)
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        if encoding == "gzip":
            self.send_header("Content-Encoding", "gzip")
        self.send_header("Content-Length", str(sum(len(c) for c in chunks)))
        self.end_headers()
        try:
            for c in chunks:
                self.wfile.write(c)
                self.server.sent += len(c)
        except OSError:  # the client gave up on the answer
            self.close_connection = True

    def stall(self):
        self.send_response(206)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Range", "bytes 0-%d/%d" % (FILE_SIZE - 1, FILE_SIZE))
        self.send_header("Content-Length", str(FILE_SIZE))
        self.end_headers()
        self.wfile.flush()
        self.server.release.wait(STALL_BOUND + 20)
        self.close_connection = True


# ---- cases --------------------------------------------------------------------------------------------

@case
def oversized_answer(tmp):
    """A children page over the JSON cap, plain and gzip-compressed (small on the wire, huge decoded),
    is refused with the network or protocol exit code and a message that names the cap; trovik
    neither crashes nor holds the whole answer."""
    for encoding in ("identity", "gzip"):
        with TinyGraph("huge-" + encoding) as srv:
            rc, err, _ = run_trovik(srv.settings(tmp) + ["ls", "/"])
            print("  %s: rc %d: %s" % (encoding, rc, err.strip()))
            check(rc in (7, 8), "%s: rc %d for an answer over the cap" % (encoding, rc), err)
            check("larger than %d MiB" % CAP_MIB in err, "%s: the message does not name the cap" % encoding, err)
            if encoding == "identity":
                check(srv.sent < HUGE, "the whole oversized answer was read: %d bytes sent" % srv.sent)


@case
def stalled_download(tmp):
    """A download that stalls, before its answer (the emulator's slow fault) or after its headers (a
    server that sends them and then nothing), fails stream -o with the network exit code and a
    message naming the no-progress limit, within a bound."""
    root = os.path.join(tmp, "drive")
    make_drive(root)
    runs = []
    with Emulator(tmp, root, faults=["slow:delay=%d,count=-1,on=download" % (STALL_BOUND + 20)]) as emu:
        runs.append(("before the answer",) + run_trovik(
            ["--settings", emu.settings] + endpoints(emu) + ["--stall-timeout", str(STALL_SECONDS), "stream",
                                                            "/Music/Aria.wav", "-o", os.path.join(tmp, "a.out")]))
    with TinyGraph("item") as srv:
        runs.append(("after the headers",) + run_trovik(srv.settings(tmp) + [
            "--stall-timeout", str(STALL_SECONDS), "stream", "/file.bin", "-o", os.path.join(tmp, "b.out")]))
    for where, rc, err, took in runs:
        print("  stalled %s: rc %d after %.1f s: %s" % (where, rc, took, err.strip()))
        check(rc == 7, "stalled %s: rc %d" % (where, rc), err)
        check("stalled: no bytes for %d s" % STALL_SECONDS in err, "stalled %s: no time-out in the message" % where, err)
        check(STALL_SECONDS <= took < STALL_BOUND, "stalled %s: failed after %.1f s" % (where, took), err)


@case
def slow_download_outlasts_timeout(tmp):
    """A download paced to take about four seconds succeeds under --timeout 2: the request time-out
    bounds Graph requests only, never a transfer that keeps making progress."""
    root = os.path.join(tmp, "drive")
    os.makedirs(os.path.join(root, "Big"))
    data = os.urandom(MIB)
    with open(os.path.join(root, "Big", "paced.bin"), "wb") as f:
        f.write(data)
    out = os.path.join(tmp, "paced.out")
    with Emulator(tmp, root, extra=["--bandwidth", "2"]) as emu:  # 1 MiB at 2 Mbit/s: about 4.2 s
        rc, err, took = run_trovik(["--settings", emu.settings] + endpoints(emu) + [
            "--timeout", "2", "stream", "/Big/paced.bin", "-o", out])
    print("  paced download: rc %d after %.1f s" % (rc, took))
    check(rc == 0, "the paced download failed: rc %d" % rc, err)
    with open(out, "rb") as f:
        check(hashlib.sha256(f.read()).digest() == hashlib.sha256(data).digest(), "the paced download differs")
    check(took >= 3.5, "the download took %.1f s: it was not paced past the time-out" % took)


if __name__ == "__main__":
    sys.exit(main(__doc__))

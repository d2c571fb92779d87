#!/usr/bin/env python3
"""A loopback HTTP server of one file's bytes with single byte ranges, and the misbehaviours a
download server shows: connections cut after some bytes, stalls, error answers with Retry-After,
a trickle of bytes. For the stream reader's host tests.

    range_server.py --file PATH [--cut-after N --cut-count K] [--stall-after N]
                    [--status CODE --status-count K [--retry-after S]] [--rate BYTES_PER_S]

Any path but /_log answers the file. GET /_log answers the requests seen so far as JSON:
[{"path", "range", "status", "sent"}], "sent" counting the body bytes written until now.
The first line on standard output is "listening on PORT".
"""

import argparse
import http.server
import json
import re
import threading
import time

STALL_LIMIT_S = 60  # a stalled answer gives up after this long, so the server never hangs for good


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        srv = self.server
        if self.path == "/_log":
            with srv.lock:
                body = json.dumps(srv.log).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        entry = {"path": self.path, "range": self.headers.get("Range"), "status": None, "sent": 0}
        with srv.lock:
            srv.log.append(entry)
            fail = srv.status_left > 0
            srv.status_left -= 1 if fail else 0
            cut = srv.cut_left > 0
            srv.cut_left -= 1 if cut else 0
        if fail:
            entry["status"] = srv.args.status
            self.send_response(srv.args.status)
            if srv.args.retry_after is not None:
                self.send_header("Retry-After", str(srv.args.retry_after))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        data, size = srv.data, len(srv.data)
        start, end, status = 0, size - 1, 200
        m = re.fullmatch(r"bytes=(\d*)-(\d*)", self.headers.get("Range") or "")
        if m and (m.group(1) or m.group(2)):
            if m.group(1):
                start = int(m.group(1))
                end = min(int(m.group(2)), size - 1) if m.group(2) else size - 1
            else:
                start = max(0, size - int(m.group(2)))
            if start >= size or end < start:
                entry["status"] = 416
                self.send_response(416)
                self.send_header("Content-Range", "bytes */%d" % size)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            status = 206
        entry["status"] = status
        self.send_response(status)
        if status == 206:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, end, size))
        self.send_header("Accept-Ranges", "bytes")
        self.send_header("Content-Length", str(end - start + 1))
        self.end_headers()
        self.body(entry, data, start, end + 1, cut)

    def body(self, entry, data, start, stop, cut):
        args = self.server.args
        limit = stop
        if cut:
            limit = min(stop, start + args.cut_after)
        if args.stall_after is not None:
            limit = min(limit, start + args.stall_after)
        block = 65536 if not args.rate else max(1, args.rate // 20)
        at = start
        try:
            while at < limit:
                n = min(block, limit - at)
                self.wfile.write(data[at:at + n])
                self.wfile.flush()
                at += n
                entry["sent"] = at - start
                if args.rate:
                    time.sleep(n / args.rate)
            if at < stop and args.stall_after is not None and not cut:
                time.sleep(STALL_LIMIT_S)
        except (BrokenPipeError, ConnectionResetError):
            pass
        if at < stop:
            self.close_connection = True


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--file", required=True)
    p.add_argument("--cut-after", type=int, default=0)
    p.add_argument("--cut-count", type=int, default=0)
    p.add_argument("--stall-after", type=int, default=None)
    p.add_argument("--status", type=int, default=0)
    p.add_argument("--status-count", type=int, default=0)
    p.add_argument("--retry-after", type=int, default=None)
    p.add_argument("--rate", type=int, default=0, help="body bytes per second (0: as fast as possible)")
    p.add_argument("--port", type=int, default=0, help="the port to listen on (0: a free one)")
    args = p.parse_args()
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    srv.daemon_threads = True
    srv.args = args
    srv.lock = threading.Lock()
    srv.log = []
    srv.cut_left = args.cut_count
    srv.status_left = args.status_count
    with open(args.file, "rb") as f:
        srv.data = f.read()
    print("listening on %d" % srv.server_address[1], flush=True)
    srv.serve_forever()


if __name__ == "__main__":
    main()

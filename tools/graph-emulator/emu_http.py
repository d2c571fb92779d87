"""HTTP plumbing of the emulator's request handler: each answer goes out in one write on a socket
without Nagle's delay (a header write and a body write on a kept-alive connection would otherwise
wait for the client's delayed acknowledgement, about 40 ms), JSON answers are compressed for a
client that accepts gzip, the TLS handshake runs on the handler's own thread, and every request is
logged and checked for leaked secrets."""

import http.server
import json
import re
import ssl
import sys
import time
import traceback

from emu_state import client_of
from emu_wire import GZIP_MIN_BYTES, accepts_gzip, graph_error, gzip_body

HANDSHAKE_SECONDS = 10
HOST_HEADER = re.compile(r"[A-Za-z0-9.\-]+(:\d{1,5})?|\[[0-9A-Fa-f:.]+\](:\d{1,5})?")


class Plumbing(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "graph-emulator/1.0"
    disable_nagle_algorithm = True  # TCP_NODELAY on every connection

    def setup(self):
        self.st.count_connection()
        if isinstance(self.request, ssl.SSLSocket):
            self.request.settimeout(HANDSHAKE_SECONDS)
            self.request.do_handshake()
            self.request.settimeout(None)
        super().setup()

    @property
    def st(self):
        return self.server.state

    def log_message(self, fmt, *args):
        if self.server.verbose:
            sys.stderr.write("graph-emulator: " + (fmt % args) + "\n")

    def read_body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n > 0 else b""

    @property
    def base_url(self):
        """Where clients reach the emulator: by the Host they asked for (the real service's names
        when a hosts file maps them here), else by the listening address."""
        scheme = "https" if self.server.tls else "http"
        host = self.headers.get("Host") or ""
        if not HOST_HEADER.fullmatch(host):
            addr, port = self.server.server_address[:2]
            host = ("[%s]:%d" if ":" in addr else "%s:%d") % (addr, port)
        return scheme + "://" + host

    # ---- answers -----------------------------------------------------------------------------------

    def head_bytes(self, status, ctype, headers, length):
        self.log_request(status)
        self.entry["status"] = status
        lines = ["%s %d %s" % (self.protocol_version, status, self.responses.get(status, ("",))[0]),
                 "Server: " + self.version_string(), "Date: " + self.date_time_string()]
        if ctype:
            lines.append("Content-Type: " + ctype)
        lines.extend("%s: %s" % (k, v) for k, v in headers.items())
        lines.append("Content-Length: %d" % length)
        self.answered = True
        return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")

    def write(self, data):
        """Writes to the client; a client gone away closes the connection instead of raising."""
        try:
            self.wfile.write(data)
            return True
        except OSError:
            self.close_connection = True
            return False

    def respond(self, status, body=b"", ctype="application/json", headers=None):
        """One whole answer in one write: JSON (from a dict or list), text or bytes."""
        if isinstance(body, (dict, list)):
            body = json.dumps(body, separators=(",", ":")).encode()
        elif isinstance(body, str):
            body = body.encode()
        headers = dict(headers or {})
        if ctype == "application/json" and body:
            headers["Vary"] = "Accept-Encoding"
            if len(body) >= GZIP_MIN_BYTES and accepts_gzip(self.headers.get("Accept-Encoding")):
                body = gzip_body(body)
                headers["Content-Encoding"] = "gzip"
                self.entry["encoding"] = "gzip"
        head = self.head_bytes(status, ctype if (body or ctype) else None, headers, len(body))
        self.write(head if self.command == "HEAD" else head + body)

    # ---- dispatch ----------------------------------------------------------------------------------

    def do_GET(self):
        self.dispatch(b"")

    def do_HEAD(self):
        self.dispatch(b"")

    def do_POST(self):
        self.dispatch(self.read_body())

    def do_PUT(self):
        self.dispatch(self.read_body())

    def do_DELETE(self):
        self.dispatch(self.read_body())

    def dispatch(self, body):
        self.answered = False
        self.entry = {"seq": 0, "status": None}
        try:
            self.route(body)
        except Exception:  # a fault of the emulator itself: say so, keep serving
            traceback.print_exc(file=sys.stderr)
            if not self.answered:
                self.respond(500, graph_error("generalException", "The emulator failed on this request."))
            self.close_connection = True

    def record(self, kind, body):
        """Logs the request (a download's tempauth masked) and records what it leaks."""
        line = self.requestline
        shown = line.split("?", 1)[0] + "?tempauth=***" if kind == "download" else line
        self.entry = {
            "method": self.command,
            "kind": kind,
            "path": shown.split(" ")[1] if " " in shown else shown,
            "auth": bool(self.headers.get("Authorization")),
            "client": client_of(self.headers.get("User-Agent")),
            "status": None,
        }
        self.st.log_request(self.entry)
        problems = self.st.leak_problems(kind, line, self.headers, body)
        if problems:
            self.st.record_leaks(self.entry, problems)
        latency = self.st.link_now()["latency_ms"]
        if latency and kind != "control":
            time.sleep(latency / 1000.0)

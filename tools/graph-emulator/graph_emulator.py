#!/usr/bin/env python3
"""A local emulator of the OneDrive part of Microsoft Graph v1.0 and of the identity platform's
token endpoint, serving a folder of this machine as a personal drive on loopback, over HTTP or TLS.

Standard library only. It serves:

  POST /<tenant>/oauth2/v2.0/token       refresh-token and authorization-code grants; the client
                                         authenticates by HTTP Basic or in the form
  GET  /<tenant>/oauth2/v2.0/authorize   redirects straight back to a loopback redirect_uri with a code
  GET  /v1.0/me/drive, /v1.0/drive, /v1.0/drives/<drive-id>   the drive; /v1.0/me/drives lists it
  GET  <drive>/root[:/<path>[:]][/children | :/children | /content | :/content]
  GET  <drive>/items/<id>[:/<path>[:]][/children | :/children | /content | :/content]
  GET  <drive>/root/delta, <drive>/items/<id>/delta ([?token=latest | ?token=T])   changes, paged
  GET  /download/<id>?tempauth=...        the file's bytes, with HTTP Range (206 and Content-Range)
  GET  /_emulator/state                   counters (connections accepted too), recorded leaks (per
                                          client), faults, link model
  GET  /_emulator/requests                the request log (no secrets in it; a request of an item
                                          names its drive path as "item", by path or by id)
  POST /_emulator/faults                  arm faults (a JSON object or a list of them)
  DELETE /_emulator/faults                disarm every fault
  GET, PUT /_emulator/link                the link model: {"latency_ms", "item_cost_us", "bandwidth_mbit"}

Children are paged with $top (at most 1000) and $skiptoken; $select keeps the named properties (and
id); JSON answers are gzip-compressed for a client that accepts it; /content answers 302 to the
download URL. /delta gives a folder and everything below it in pages of $top, the last with a
@odata.deltaLink whose token asks for the items changed since (by modification and status-change
time); token=latest gives no items and a deltaLink. Next links are written under the real Graph service root
(https://graph.microsoft.com/v1.0), as the service writes them; a client either rewrites that prefix
to the emulator's address or, with a hosts file that maps the service's names to the loopback and
the emulator on port 443 with --tls-cert/--tls-key, reaches the emulator under them. Download URLs
are written under the Host the request named.

It prints where it listens, then the endpoints (and with --write-settings the settings file) as
shell export lines of the variables trovik reads. With --state FILE the client, its secret and the
valid tokens are kept in FILE, so a restarted emulator accepts what its clients hold.

Every Graph call must carry "Authorization: Bearer <access token>". A request whose request line,
other headers or body (outside the token endpoint's form) carries an access token, a refresh token,
the client secret or the bearer marker is recorded as a leak, as is a bearer sent to the download or
token endpoints; each leak names the client (by its User-Agent) that sent it.

Fault switches, KIND[:key=value,key=value] (--fault, or POST /_emulator/faults {"kind": ..., ...}):
  expire         after=N: the access token presented on the (N+1)-th authorised Graph call from now
                 has expired (401); one shot
  invalid_grant  count=N (default: until disarmed): refresh-token grants answer invalid_grant
  throttle       status=429, retry_after=1, count=1, on=graph: answer with that status and Retry-After
  unavailable    status=503, count=1, on=graph: answer 503 (Retry-After only when retry_after= is set)
  slow           delay=SECONDS (1), count=1, on=graph: wait before answering
  expire_downloads  lifetime=SECONDS (default 1): while armed, download URLs are valid for that long
                 after they were issued (URLs issued earlier included); until disarmed
  cut_downloads  after=BYTES, count=1: close the connection of a download whose body is longer than
                 BYTES after sending that many bytes of it
"on" is one of graph, token, download or any; count=-1 keeps a fault armed until disarmed. A
malformed fault is refused: exit status 2 on the command line, 400 with a JSON message at run time.
"""

import argparse
import http.server
import json
import os
import secrets
import shlex
import socket
import socketserver
import ssl
import sys
import threading

sys.dont_write_bytecode = True  # no __pycache__ beside the sources
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from emu_drive import Drive  # noqa: E402
from emu_faults import FaultError, parse_fault  # noqa: E402,F401
from emu_handler import Handler  # noqa: E402
from emu_state import State, load_identity  # noqa: E402
from emu_wire import DRIVE_ID, GRAPH_SERVICE_ROOT  # noqa: E402,F401


DEFAULT_CLIENT_ID = "00000000-0000-4000-8000-00000000e301"


class Server(http.server.ThreadingHTTPServer):
    """A threading HTTP server, with TLS when given a context; the handshake runs in the handler's
    thread, so a slow client does not hold up the others."""

    daemon_threads = True
    # socketserver's backlog of 5 drops the connections of a client that opens many at once, which
    # then wait for the kernel's retransmission (a second or more each).
    request_queue_size = 128

    def __init__(self, address, tls_context, verbose):
        self.address_family = socket.AF_INET6 if ":" in address[0] else socket.AF_INET
        self.tls_context = tls_context
        self.tls = tls_context is not None
        self.verbose = verbose
        super().__init__(address, Handler)

    def server_bind(self):
        socketserver.TCPServer.server_bind(self)  # no name lookup of the address
        self.server_name, self.server_port = self.server_address[:2]

    def get_request(self):
        sock, addr = super().get_request()
        if self.tls_context is not None:
            sock = self.tls_context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        return sock, addr

    def handle_error(self, request, client_address):
        exc = sys.exc_info()[1]
        if isinstance(exc, OSError):  # a client gone away or a failed TLS handshake
            if self.verbose:
                sys.stderr.write("graph-emulator: connection from %s: %s\n" % (client_address[0], exc))
            return
        super().handle_error(request, client_address)


def tls_context(cert, key):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    ctx.set_alpn_protocols(["http/1.1"])
    return ctx


class Emulator:
    """The server and its state; start() serves on a background thread (used by the self-test)."""

    def __init__(self, args, kept=None):
        context = tls_context(args.tls_cert, args.tls_key) if args.tls_cert else None
        self.httpd = Server((args.host, args.port), context, args.verbose)
        self.httpd.state = State(args, kept)
        self.httpd.drive = Drive(args.root)
        host, port = self.httpd.server_address[:2]
        self.base_url = "%s://%s:%d" % ("https" if context else "http", "[%s]" % host if ":" in host else host, port)
        self.thread = None

    def start(self):
        self.thread = threading.Thread(target=self.httpd.serve_forever, args=(0.05,), daemon=True)
        self.thread.start()
        return self

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def fault_arg(text):
    try:
        return parse_fault(text)
    except FaultError as exc:
        raise argparse.ArgumentTypeError(str(exc)) from None


def amount(text):
    try:
        value = float(text)
    except ValueError:
        value = -1.0
    if not 0 <= value < float("inf"):
        raise argparse.ArgumentTypeError("%r is not a number of at least 0" % text)
    return value


def build_parser():
    p = argparse.ArgumentParser(description="Serve a local folder as a OneDrive drive over Microsoft Graph v1.0 "
                                            "on loopback, with an OAuth2 token endpoint and fault switches.")
    p.add_argument("--root", required=True, help="folder served as the drive root")
    p.add_argument("--host", default="127.0.0.1", help="address to listen on (loopback only; default 127.0.0.1)")
    p.add_argument("--port", type=int, default=0, help="port (default 0: a free port)")
    p.add_argument("--port-file", help="write the chosen port into this file")
    p.add_argument("--tls-cert", metavar="PEM", help="serve TLS with this certificate (chain) file")
    p.add_argument("--tls-key", metavar="PEM", help="the private key of --tls-cert")
    p.add_argument("--client-id", default=None, help="default: " + DEFAULT_CLIENT_ID)
    p.add_argument("--client-secret", default=None, help="default: a random secret")
    p.add_argument("--refresh-token", default=None, help="the first valid refresh token (default: random)")
    p.add_argument("--state", metavar="FILE",
                   help="keep the client, its secret and the valid tokens in FILE (mode 0600), written at start and "
                        "at each grant; a FILE that exists gives them at start, so a restarted emulator accepts "
                        "the settings of its clients")
    p.add_argument("--token-lifetime", type=int, default=3600, help="access token lifetime in seconds")
    p.add_argument("--no-rotate", action="store_true", help="keep refresh tokens instead of rotating them")
    p.add_argument("--download-lifetime", type=float, default=3600.0, metavar="SEC",
                   help="how long a download URL is valid after it was issued (default 3600)")
    p.add_argument("--fault", action="append", type=fault_arg, metavar="KIND[:key=value,key=value]",
                   help="arm a fault switch (repeatable)")
    p.add_argument("--latency", type=amount, default=0.0, metavar="MS",
                   help="wait this many milliseconds before answering each request (default 0)")
    p.add_argument("--item-cost", type=amount, default=0.0, metavar="US",
                   help="wait this many microseconds per item of a children page (default 0)")
    p.add_argument("--bandwidth", type=amount, default=0.0, metavar="MBIT",
                   help="pace each download's body to this many megabits per second (default 0: unpaced)")
    p.add_argument("--write-settings", metavar="FILE", help="write a settings file (mode 0600) for this account")
    p.add_argument("--runtime-type", default="ONEDRIVE", choices=("ONEDRIVE", "ONEDRIVEB"),
                   help="RuntimeType of the written settings (ONEDRIVEB writes RefreshToken)")
    p.add_argument("--verbose", action="store_true", help="log every request on standard error")
    return p


def write_settings(path, args, state):
    data = {"RuntimeType": args.runtime_type, "ClientId": state.client_id, "ClientSecret": state.client_secret,
            ("RefreshToken" if args.runtime_type == "ONEDRIVEB" else "refresh_token"): state.newest_refresh_token()}
    tmp = path + ".tmp"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        json.dump(data, f, indent=2)
        f.write("\n")
        f.flush()
        os.fsync(f.fileno())
    os.replace(tmp, path)


def main(argv=None):
    parser = build_parser()
    args = parser.parse_args(argv)
    if args.host not in ("127.0.0.1", "localhost", "::1"):
        parser.error("listens on loopback only")
    if not os.path.isdir(args.root):
        parser.error("%s is not a folder" % args.root)
    if bool(args.tls_cert) != bool(args.tls_key):
        parser.error("--tls-cert and --tls-key go together")
    try:
        kept = load_identity(args.state) if args.state else None
    except ValueError as exc:
        parser.error(str(exc))
    if kept:
        for name in ("client_id", "client_secret"):
            given = getattr(args, name)
            if given is not None and given != kept[name]:
                parser.error("--%s differs from the one kept in %s" % (name.replace("_", "-"), args.state))
    else:
        args.client_id = args.client_id or DEFAULT_CLIENT_ID
        args.client_secret = args.client_secret or secrets.token_urlsafe(24)
        args.refresh_token = args.refresh_token or "M.C5" + secrets.token_urlsafe(64)
    try:
        emu = Emulator(args, kept)
    except (OSError, ValueError) as exc:
        sys.exit("graph-emulator: %s" % exc)
    emu.httpd.state.save()
    if args.write_settings:
        write_settings(args.write_settings, args, emu.httpd.state)
    if args.port_file:
        with open(args.port_file, "w") as f:
            f.write("%d\n" % emu.httpd.server_address[1])
    graph_root, token_url = emu.base_url + "/v1.0", emu.base_url + "/common/oauth2/v2.0/token"
    lines = ["graph-emulator: listening on %s (graph root %s, token URL %s)" % (emu.base_url, graph_root, token_url)]
    # Lines a shell takes as they are (pasted, or eval'ed), after which trovik needs no endpoint options.
    exports = {"TROVIK_GRAPH_ROOT": graph_root, "TROVIK_TOKEN_URL": token_url}
    if args.write_settings:
        exports["TROVIK_SETTINGS"] = os.path.abspath(args.write_settings)
    lines += ["export %s=%s" % (name, shlex.quote(value)) for name, value in exports.items()]
    # One write: a reader that closes the pipe after the first line has had them all.
    sys.stdout.write("".join(line + "\n" for line in lines))
    sys.stdout.flush()
    try:
        emu.httpd.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        emu.httpd.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())

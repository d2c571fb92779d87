#!/usr/bin/env python3
"""End-to-end tests of `trovik serve --webdav`: the drive of the Graph emulator as a read-only WebDAV
share, checked with real clients (litmus, rclone, cadaver) and with hostile PROPFIND bodies. Each case
starts its own emulator and server on free loopback ports and stops them.

    webdav.py --trovik PATH --emulator PATH CASE...   run cases (all of them with --all)
    webdav.py --list                                  print the case names

A case whose client is not installed prints "SKIP: reason" and exits 77.
"""

import datetime
import http.client
import http.server
import json
import os
import re
import select
import shutil
import socket
import subprocess
import sys
import threading
import time
import urllib.parse
import urllib.request

from _common import *  # noqa: F401,F403


def need(tool):
    """The path of an installed client, or the case is skipped."""
    path = shutil.which(tool)
    if not path:
        raise Skip("%s is not installed" % tool)
    return path


# ---- the sample drive -------------------------------------------------------------------------------

# Relative path -> content; folders are made on the way. Names carry what escaping must get right.
FILES = {
    "Music/Aria.wav": b"RIFF" + bytes(range(256)) * 40,
    "Music/a & b <c>.mp3": b"ampersand and angle brackets",
    "Music/Ça m'étonne \"live\".flac": os.urandom(300 * 1024),
    "Music/Live Sets/Encore 100%.wav": b"percent",
    "Music/Live Sets/日本語の曲.ogg": b"non-ASCII beyond Latin",
    "notes.txt": b"top level\n",
    "litmus/prop": b"litmus reads the properties of this one",
}
FOLDERS = ("Music", "Music/Live Sets", "Empty", "litmus")


def make_dav_drive(root):
    """The files and folders above, every one with a whole-second modification time of its own."""
    for rel, data in FILES.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    for rel in FOLDERS:
        os.makedirs(os.path.join(root, rel), exist_ok=True)
    entries = sorted(list(FILES) + list(FOLDERS), key=lambda r: -r.count("/"))  # children before parents
    for i, rel in enumerate(entries):
        t = 1_600_000_000 + 86400 * i + 17
        os.utime(os.path.join(root, rel), (t, t))


def source_tree(root, below=""):
    """{relative path: (is folder, size or -1, mtime in whole seconds)} of the local tree under below."""
    top = os.path.join(root, below)
    out = {}
    for dirpath, dirs, files in os.walk(top):
        for name in dirs + files:
            full = os.path.join(dirpath, name)
            st = os.stat(full)
            rel = os.path.relpath(full, top)
            out[rel] = (name in dirs, -1 if name in dirs else st.st_size, int(st.st_mtime))
    return out


# ---- the server -----------------------------------------------------------------------------------------

class DavServe(Serve):
    """trovik serve --webdav against emu on a free loopback port, stopped with SIGTERM."""

    def __init__(self, emu, *args):
        super().__init__(emu, "--webdav", *args)

    def request(self, method, path, body=b"", headers=None):
        """(status, headers in lower case, body); status 0 when the server cut the connection."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        try:
            conn.request(method, urllib.parse.quote(path), body=body, headers=headers or {})
            r = conn.getresponse()
            return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read()
        except (ConnectionResetError, BrokenPipeError):
            return 0, {}, b""
        finally:
            conn.close()

    def memory_kib(self):
        """(resident set, its peak) of the server process in KiB, from /proc."""
        with open("/proc/%d/status" % self.proc.pid) as f:
            fields = dict(line.split(":", 1) for line in f if ":" in line)
        return int(fields["VmRSS"].split()[0]), int(fields["VmHWM"].split()[0])


def serving(tmp, *args):
    """An emulator over a fresh sample drive and the server in front of it: (root, emulator, server)."""
    root = os.path.join(tmp, "drive")
    make_dav_drive(root)
    emu = Emulator(tmp, root)
    try:
        return root, emu, DavServe(emu, *args)
    except BaseException:
        emu.stop()
        raise


def run(cmd, tmp, stdin=None, env=None, timeout=120):
    """A client run in tmp with its own HOME and configuration there, plus env: (rc, stdout bytes,
    stderr text)."""
    env = dict(os.environ, HOME=tmp, RCLONE_CONFIG=os.path.join(tmp, "rclone.conf"), **(env or {}))
    p = subprocess.run(cmd, input=stdin or b"", capture_output=True, timeout=timeout, cwd=tmp, env=env)
    return p.returncode, p.stdout, p.stderr.decode("utf-8", "replace")


# ---- litmus -------------------------------------------------------------------------------------------

# What each litmus check of the two suites does against a read-only share: (outcome, text its report
# holds, why). A check that writes fails with the server's 405; one that needs what a failed write
# would have made is skipped by litmus itself.
WRITE = "writes, and the share is read-only: 405"
NEEDS = "needs the resource a failed write would have made"
LITMUS = {
    "basic": {
        "init": ("pass", "", "connects"),
        "begin": ("pass", "", "MKCOL of litmus/, answered by the proxy"),
        "options": ("pass", "Class 2", "OPTIONS has DAV: 1; litmus warns that it lacks class 2 (locks)"),
        "put_get": ("FAIL", "405", "PUT " + WRITE),
        "put_get_utf8_segment": ("FAIL", "405", "PUT " + WRITE),
        "put_no_parent": ("pass", "405", "PUT below a missing folder is refused; litmus would like 409"),
        "mkcol_over_plain": ("SKIPPED", "", NEEDS),
        "delete": ("SKIPPED", "", NEEDS),
        "delete_null": ("pass", "405", "DELETE of nothing is refused; litmus would like 404"),
        "delete_fragment": ("FAIL", "could not create collection", "MKCOL " + WRITE),
        "mkcol": ("FAIL", "405", "MKCOL " + WRITE),
        "mkcol_again": ("SKIPPED", "", NEEDS),
        "delete_coll": ("SKIPPED", "", NEEDS),
        "mkcol_no_parent": ("pass", "405", "MKCOL below a missing folder is refused; litmus would like 409"),
        "mkcol_with_body": ("FAIL", "415", "MKCOL " + WRITE + ", before its body is looked at (415)"),
        "finish": ("pass", "", "DELETE of litmus/, answered by the proxy"),
    },
    "props": {
        "init": ("pass", "", "connects"),
        "begin": ("pass", "", "MKCOL of litmus/, answered by the proxy"),
        "propfind_invalid": ("pass", "", "a body that is not well-formed answers 400"),
        "propfind_invalid2": ("pass", "", "an empty namespace prefix answers 400"),
        "propfind_d0": ("pass", "", "Depth 0 of the folder answers 207 with its properties"),
        "propinit": ("FAIL", "405", "PUT of the resource to set properties on " + WRITE),
        "propset": ("SKIPPED", "", NEEDS), "propget": ("SKIPPED", "", NEEDS),
        "propextended": ("pass", "", "a PROPFIND of litmus/prop with an extension element beside allprop: 207"),
        "propmove": ("SKIPPED", "", NEEDS), "propdeletes": ("SKIPPED", "", NEEDS),
        "propreplace": ("SKIPPED", "", NEEDS), "propnullns": ("SKIPPED", "", NEEDS),
        "prophighunicode": ("SKIPPED", "", NEEDS), "propremoveset": ("SKIPPED", "", NEEDS),
        "propsetremove": ("SKIPPED", "", NEEDS), "propvalnspace": ("SKIPPED", "", NEEDS),
        "propwformed": ("pass", "", "a PROPFIND of a property in litmus' namespace: 207 with it in 404"),
        "propmanyns": ("FAIL", "405", "PROPPATCH " + WRITE),
        "propcleanup": ("pass", "", "DELETE of litmus/prop, whose answer litmus does not check"),
        "finish": ("pass", "", "DELETE of litmus/, answered by the proxy"),
    },
}


def litmus_results(text):
    """[(number, name, outcome, report)] from a litmus suite's output. Each check prints its number and
    name, then on the same or a continued line WARNING: ..., pass, FAIL (...) or SKIPPED."""
    results, current = [], None
    for segment in re.split(r"[\r\n]+", text):
        m = re.match(r"\s*(\d+)\. (\w+)\.* ?(.*)$", segment)
        if m:
            if current and current[0] == int(m.group(1)):
                rest = m.group(3)  # the check's line printed again before its outcome
            else:
                current = [int(m.group(1)), m.group(2), None, ""]
                results.append(current)
                rest = m.group(3)
        else:
            if not current:
                continue
            # A continued line, or the rest of a report that litmus broke over lines.
            m = re.match(r"\s+\.+ ?(.*)$", segment)
            rest = m.group(1) if m else segment
        current[3] += rest + " "
        for outcome in ("pass", "FAIL", "SKIPPED"):
            if rest.startswith(outcome):
                current[2] = outcome
    return [tuple(r) for r in results]


class LitmusProxy:
    """Forwards every request to the server unchanged, except litmus's MKCOL and DELETE of its own
    working collection (base/litmus/), which a read-only share cannot do and which litmus needs before
    any other check. The drive already holds the litmus folder, with the file litmus/prop that the
    property checks read."""

    def __init__(self, upstream_port):
        base = "/litmus/"

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def handle_one_request(self):
                self.raw_requestline = self.rfile.readline(65537)
                if not self.raw_requestline or not self.parse_request():
                    self.close_connection = True
                    return
                body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
                if self.command in ("MKCOL", "DELETE") and self.path == base:
                    self.answer(201 if self.command == "MKCOL" else 204, "", [], b"")
                    return
                conn = http.client.HTTPConnection("127.0.0.1", upstream_port, timeout=30)
                try:
                    headers = {k: v for k, v in self.headers.items() if k.lower() not in ("connection", "host")}
                    conn.putrequest(self.command, self.path, skip_host=True, skip_accept_encoding=True)
                    conn.putheader("Host", "127.0.0.1:%d" % upstream_port)
                    for k, v in headers.items():
                        conn.putheader(k, v)
                    conn.endheaders(body)
                    r = conn.getresponse()
                    data = r.read()
                    self.answer(r.status, r.reason, r.getheaders(), data)
                finally:
                    conn.close()

            def answer(self, status, reason, headers, data):
                self.send_response(status, reason or None)
                for k, v in headers:
                    if k.lower() not in ("connection", "transfer-encoding", "content-length", "date", "server"):
                        self.send_header(k, v)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                if self.command != "HEAD":
                    self.wfile.write(data)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(5)


def litmus_suite(tmp, suite):
    prog = os.path.join("/usr/libexec/litmus", suite)
    if not os.access(prog, os.X_OK):
        raise Skip("litmus is not installed (%s)" % prog)
    _, emu, srv = serving(tmp)
    with emu, srv:
        proxy = LitmusProxy(srv.port)
        try:
            rc, out, err = run([prog, "--htdocs", "/usr/share/litmus/htdocs", "http://127.0.0.1:%d/" % proxy.port],
                               tmp, timeout=150)
        finally:
            proxy.close()
    text = out.decode("utf-8", "replace")
    results = litmus_results(text)
    expected = LITMUS[suite]
    check(results and rc != 0, "litmus %s ran no check or passed every one (rc %d)" % (suite, rc), text, err)
    for number, name, outcome, report in results:
        want, holds, why = expected.get(name, (None, "", "not a check this suite knows"))
        check(outcome == want and holds in report,
              "litmus %s %d. %s: %s, expected %s (%s)" % (suite, number, name, outcome, want, why), report)
    check({r[1] for r in results} == set(expected), "litmus %s ran other checks than expected" % suite,
          sorted({r[1] for r in results} ^ set(expected)))
    passed = [r for r in results if r[2] == "pass"]
    print("litmus %s: %d of %d checks pass; the others write or need a write" % (suite, len(passed), len(results)))


@case
def litmus_basic(tmp):
    """litmus basic: OPTIONS and the refusals pass, every check that writes fails with 405."""
    litmus_suite(tmp, "basic")


@case
def litmus_props(tmp):
    """litmus props: PROPFIND of Depth 0, hostile and extended bodies pass; PUT and PROPPATCH fail with
    405 and the checks that read what they would have set are skipped."""
    litmus_suite(tmp, "props")


# ---- rclone and cadaver ----------------------------------------------------------------------------------

def rclone_env(srv):
    return {"RCLONE_CONFIG_DAV_TYPE": "webdav", "RCLONE_CONFIG_DAV_URL": srv.base + "/"}


def seconds_of(stamp):
    return int(datetime.datetime.fromisoformat(stamp.replace("Z", "+00:00")).timestamp())


@case
def rclone_tree(tmp):
    """rclone's WebDAV remote lists the whole drive, and a served folder, with the names, sizes and
    modification times of the source, and rclone cat of each file gives its bytes."""
    rclone = need("rclone")
    root = os.path.join(tmp, "drive")
    make_dav_drive(root)
    with Emulator(tmp, root) as emu:
        for folder, below in (("", ""), ("/Music", "Music")):
            with DavServe(emu, *([folder] if folder else [])) as srv:
                env = rclone_env(srv)
                rc, out, err = run([rclone, "lsjson", "-R", "dav:"], tmp, env=env)
                check(rc == 0, "rclone lsjson -R exited %d" % rc, err[-600:])
                listed = {e["Path"]: (e["IsDir"], -1 if e["IsDir"] else e["Size"], seconds_of(e["ModTime"]))
                          for e in json.loads(out)}
                source = source_tree(root, below)
                check(listed == source, "rclone's listing of %r is not the source tree" % (folder or "/"),
                      sorted(set(listed.items()) ^ set(source.items())))
                for rel, (is_dir, _, _) in source.items():
                    if is_dir:
                        continue
                    rc, data, err = run([rclone, "cat", "dav:" + rel], tmp, env=env)
                    with open(os.path.join(root, below, rel), "rb") as f:
                        check(rc == 0 and data == f.read(), "rclone cat %r: rc %d, %d bytes" % (rel, rc, len(data)),
                              err[-400:])


def cadaver_quote(name):
    return '"' + name.replace("\\", "\\\\").replace('"', '\\"') + '"'


def cadaver_listings(text):
    """{folder shown in the prompt: {name: (is collection, size)}} from cadaver's ls output."""
    out, folder = {}, None
    for line in text.splitlines():
        m = re.match(r"Listing collection `(.*)': (succeeded|collection is empty)", line)
        if m:
            folder = urllib.parse.unquote(m.group(1))
            out[folder] = {}
            continue
        m = re.match(r"(Coll:)?\s+(.+?)\s+(\d+)\s+[A-Z][a-z]{2} [ \d]\d ", line)
        if m and folder is not None and not line.startswith("dav:"):
            out[folder][m.group(2)] = (bool(m.group(1)), int(m.group(3)))
    return out


@case
def cadaver_reads(tmp):
    """cadaver, driven through its standard input, lists every folder with the source's names and sizes
    and downloads every file with its bytes."""
    cadaver = need("cadaver")
    root, emu, srv = serving(tmp)
    with emu, srv:
        source = source_tree(root)
        folders = [""] + sorted(rel for rel, (d, _, _) in source.items() if d)
        script, wanted = [], {}
        for folder in folders:
            script.append("cd " + cadaver_quote("/" + folder + ("/" if folder else "")))
            script.append("ls")
        for i, (rel, (is_dir, _, _)) in enumerate(sorted(source.items())):
            if not is_dir:
                local = os.path.join(tmp, "got%d" % i)
                wanted[rel] = local
                script.append("get %s %s" % (cadaver_quote("/" + rel), local))
        script.append("quit")
        rc, out, err = run([cadaver, srv.base + "/"], tmp, stdin=("\n".join(script) + "\n").encode())
    text = out.decode("utf-8", "replace")
    check(rc == 0, "cadaver exited %d" % rc, text[-800:], err[-400:])
    listings = cadaver_listings(text)
    for folder in folders:
        shown = listings.get("/" + folder + ("/" if folder else ""))
        expected = {os.path.basename(rel): (d, 0 if d else size) for rel, (d, size, _) in source.items()
                    if os.path.dirname(rel) == folder}
        check(shown == expected, "cadaver's ls of /%s" % folder, shown, expected, text[-1500:])
    for rel, local in wanted.items():
        with open(os.path.join(root, rel), "rb") as a, open(local, "rb") as b:
            check(a.read() == b.read(), "cadaver's download of %r differs" % rel, text[-800:])


# ---- hostile bodies ------------------------------------------------------------------------------------

def billion_laughs():
    lines = ['<?xml version="1.0"?>', "<!DOCTYPE D:propfind [", '<!ENTITY l0 "ha">']
    lines += ['<!ENTITY l%d "%s">' % (i, ("&l%d;" % (i - 1)) * 10) for i in range(1, 10)]
    lines += ["]>", '<D:propfind xmlns:D="DAV:"><D:prop><D:displayname>&l9;</D:displayname></D:prop></D:propfind>']
    return "\n".join(lines).encode()


def send_body(srv, head, data, deadline_s=60):
    """Sends a request head and then its body, stopping as soon as the server answers or cuts the
    connection: the status of the answer, or 0 when the connection was cut without one."""
    sock = socket.create_connection(("127.0.0.1", srv.port), timeout=30)
    deadline = time.monotonic() + deadline_s
    try:
        sock.sendall(head)
        sent = 0
        while sent < len(data) and time.monotonic() < deadline:
            readable, writable, _ = select.select([sock], [sock], [], 1)
            if readable:
                break
            if writable:
                sent += sock.send(data[sent:sent + 65536])
        answer = b""
        while b"\r\n" not in answer and time.monotonic() < deadline:
            chunk = sock.recv(65536)
            if not chunk:
                break
            answer += chunk
        m = re.match(rb"HTTP/1\.[01] (\d{3}) ", answer)
        return int(m.group(1)) if m else 0
    except (ConnectionResetError, BrokenPipeError):
        return 0
    finally:
        sock.close()


def propfind_with_body(srv, body, chunked):
    """A Depth 1 PROPFIND of /Music with body, announced by its length or in chunked transfer coding."""
    head = "PROPFIND /Music HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nDepth: 1\r\nConnection: close\r\n" % srv.port
    if not chunked:
        return send_body(srv, (head + "Content-Length: %d\r\n\r\n" % len(body)).encode(), body)
    step = 1 << 16
    coded = b"".join(b"%x\r\n%s\r\n" % (len(body[i:i + step]), body[i:i + step]) for i in range(0, len(body), step))
    return send_body(srv, (head + "Transfer-Encoding: chunked\r\n\r\n").encode(), coded + b"0\r\n\r\n")


def refused(srv, what, body, allowed, rounds=3):
    """Sends body with a length and chunked, rounds times each, and checks each answer's status."""
    for chunked in (False, True):
        for _ in range(rounds):
            status = propfind_with_body(srv, body, chunked)
            check(status in allowed, "%s%s: %d" % (what, " chunked" if chunked else "", status))


@case
def hostile_bodies(tmp):
    """An XML bomb, bodies over the PROPFIND cap and 10 MiB bodies, each with a length and chunked, are
    refused; the XML ones barely move the server's peak memory, no 10 MiB body is ever held whole, and
    once the server has seen one, more of them leave its memory where it was."""
    _, emu, srv = serving(tmp)
    with emu, srv:
        status, _, _ = srv.request("PROPFIND", "/Music", headers={"Depth": "1"})
        check(status == 207, "PROPFIND before the bodies: %d" % status)
        big = b'<D:propfind xmlns:D="DAV:">' + b" " * (10 << 20) + b"<D:allprop/></D:propfind>"
        over_cap = b'<D:propfind xmlns:D="DAV:">' + b" " * (200 << 10) + b"<D:allprop/></D:propfind>"
        memory = [srv.memory_kib()]
        refused(srv, "billion laughs", billion_laughs(), {400})
        refused(srv, "a body over the PROPFIND cap", over_cap, {413})
        memory.append(srv.memory_kib())
        refused(srv, "10 MiB", big, {413, 0})
        memory.append(srv.memory_kib())
        refused(srv, "10 MiB again", big, {413, 0})
        memory.append(srv.memory_kib())
        status, _, answer = srv.request("PROPFIND", "/Music", headers={"Depth": "1"})
        check(status == 207 and b"Aria.wav" in answer, "PROPFIND after the bodies: %d" % status)
        print("server memory (resident, peak) in KiB: start %s, after the XML bodies %s, after 10 MiB bodies %s, "
              "after as many again %s" % tuple(memory))
        (_, peak0), (_, peak1), (rss2, peak2), (rss3, peak3) = memory
        if os.environ.get("ASAN_OPTIONS"):
            # AddressSanitizer keeps freed memory in quarantine: memory figures say nothing there.
            return
        check(peak1 - peak0 < 4096, "the XML bodies raised the server's peak memory", memory)
        check(peak2 - peak1 < 10 << 10, "a 10 MiB body was held whole", memory)
        check(peak3 - peak2 < 2048 and rss3 - rss2 < 2048, "each 10 MiB body leaves memory behind", memory)


@case
def one_entry_one_way(tmp):
    """A path names its entry one way only: an empty segment (the href "//Music/" would name a host)
    or an encoded solidus in it, and a repeated Depth, answer 400; a collection's one trailing solidus
    is taken; every 405 lists the methods that OPTIONS lists."""
    _, emu, srv = serving(tmp)
    with emu, srv:
        depth0 = [("Depth", "0")]
        for target, headers in (("//Music", depth0), ("/Music//Live%20Sets", depth0), ("/Music/Live%20Sets//", depth0),
                                ("/Music%2FLive%20Sets", depth0), ("/Music%2f", depth0),
                                ("/Music", [("Depth", "0"), ("Depth", "1")])):
            status, _, body = srv.raw(target, method="PROPFIND", headers=headers)
            check(status == 400, "PROPFIND %s %s answered %d" % (target, headers, status), body[:300])
        status, _, body = srv.raw("/Music/Live%20Sets/", method="PROPFIND", headers=depth0)
        check(status == 207 and b"<D:href>/Music/Live%20Sets/</D:href>" in body, "PROPFIND of a collection", body)
        allow = srv.raw("/Music", method="OPTIONS")[1].get("allow")
        for method in ("POST", "PUT"):
            status, headers, _ = srv.raw("/Music", method=method)
            check((status, headers.get("allow")) == (405, allow),
                  "%s answered %d with Allow %s; OPTIONS lists %s" % (method, status, headers.get("allow"), allow))


def replace_file(path, text):
    """Puts text in the file at path as an editor saves it: a new file of mode 0600 renamed over it."""
    with open(path + ".new", "w") as f:
        f.write(text)
    os.chmod(path + ".new", 0o600)
    os.replace(path + ".new", path)


@case
def failures_answer_alike(tmp):
    """One failure answers one status with the same Retry-After through every face: a folder's page,
    its playlist, a PROPFIND of it, and a GET of a file (which is what a WebDAV client's GET gets).
    The folders' parent is listed beforehand, so each face asks Graph anew: a folder for its items,
    the file for its download URL."""
    rows = [
        # what, the fault armed (None: settings the library rejects), status, Retry-After
        ("Graph answers 503 without Retry-After", {"kind": "unavailable", "count": -1}, 502, None),
        ("Graph answers 404", {"kind": "unavailable", "status": 404, "count": -1}, 404, None),
        ("Graph throttles past the wait taken", {"kind": "throttle", "retry_after": 3600, "count": -1}, 503, "5"),
        ("the settings are rejected", None, 500, None),
    ]
    root = os.path.join(tmp, "drive")
    for i in range(len(rows)):
        for face in ("page", "playlist", "dav"):
            os.makedirs(os.path.join(root, "F%d" % i, face))
        write_wav(os.path.join(root, "F%d" % i, "song.wav"))
    # --no-probe: a probe of song.wav would resolve its download URL before the fault is armed.
    with Emulator(tmp, root) as emu, DavServe(emu, "--no-probe") as srv:
        for i in range(len(rows)):
            check(srv.raw("/F%d" % i)[0] == 200, "the page of /F%d" % i)
        for i, (what, fault, code, wait) in enumerate(rows):
            if fault:
                emu.post("/_emulator/faults", fault)
            else:
                with open(emu.settings) as f:
                    good = f.read()
                replace_file(emu.settings, json.dumps(dict(json.loads(good), RuntimeType="NOT-A-DRIVE")))
            answers = {
                "page": srv.raw("/F%d/page" % i),
                "playlist": srv.raw("/F%d/playlist?m3u" % i),
                "PROPFIND": srv.raw("/F%d/dav/" % i, method="PROPFIND", headers=[("Depth", "1")]),
                "file": srv.raw("/F%d/song.wav" % i),
            }
            if fault:
                req = urllib.request.Request(emu.base + "/_emulator/faults", method="DELETE")
                urllib.request.urlopen(req, timeout=10).close()
            else:
                replace_file(emu.settings, good)
            for face, (status, headers, body) in answers.items():
                got = (status, headers.get("retry-after"), headers.get("content-type"))
                check(got == (code, wait, "text/plain; charset=utf-8"),
                      "%s: the %s answered %d, Retry-After %s, Content-Type %s" % ((what, face) + got), body[:300])
        with open(os.path.join(root, "F3", "song.wav"), "rb") as f:
            check(srv.raw("/F3/song.wav")[::2] == (200, f.read()), "the good settings are taken again")
        no_leaks(emu, ["".join(srv.err)])


if __name__ == "__main__":
    sys.exit(main(__doc__))

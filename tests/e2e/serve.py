#!/usr/bin/env python3
"""End-to-end tests of trovik serve: the server against the Graph emulator over loopback, driven
with raw requests, curl and http.client. Each case starts its own emulator on a free port and
stops it.

    serve.py --trovik PATH --emulator PATH CASE...   run cases (all of them with --all)
    serve.py --list                                  print the case names
"""

import http.client
import json
import os
import queue
import re
import socket
import subprocess
import sys
import threading
import time
import urllib.parse
import urllib.request

from _common import *  # noqa: F401,F403


def playlist_urls(body):
    return [l for l in body.decode("utf-8").splitlines() if l and not l.startswith("#")]


def ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


# ---- cases ----------------------------------------------------------------------------------------

@case
def serve_reresolves_expired(tmp):
    """With --redirect, a download URL that the emulator expires is not handed out again: after the
    server's cache time the entry is resolved afresh, and curl -L -r through the server gets the right
    bytes before and after the expiry, while the old URL answers 401."""
    root = os.path.join(tmp, "drive")
    make_drive(root)
    with open(os.path.join(root, "Music", "Bolero.wav"), "rb") as f:
        data = f.read()
    with Emulator(tmp, root) as emu, Serve(emu, "--redirect", "--cache-seconds", "1") as srv:
        req = urllib.request.Request(emu.base + "/_emulator/faults", method="POST",
                                     data=json.dumps({"kind": "expire_downloads", "lifetime": 2}).encode())
        urllib.request.urlopen(req, timeout=10).close()
        status, headers, _ = srv.raw("/Music/Bolero.wav")
        first = headers.get("location", "")
        check(status == 302 and first.startswith(emu.base + "/download/") and "tempauth=" in first,
              "no redirect to the download URL", status, headers)
        check(curl_range(srv.base + "/Music/Bolero.wav", "10-99") == (206, data[10:100]),
              "curl -L -r 10-99 before the expiry")

        time.sleep(2.2)  # past both the server's cache time (1 s) and the URL's lifetime (2 s)
        rc, out, _ = curl("-w", "%{http_code}", "-o", os.devnull, first)
        check(out == b"401", "the first download URL did not expire", out)
        check(curl_range(srv.base + "/Music/Bolero.wav", "100-163") == (206, data[100:164]),
              "curl -L -r 100-163 after the expiry")
        status, headers, _ = srv.raw("/Music/Bolero.wav", method="HEAD")
        check(status == 302 and headers.get("location") not in ("", None, first), "not resolved afresh", headers)
        check(len(item_requests(emu, "/Music/Bolero.wav")) >= 2, "expected a resolution before and one after",
              item_requests(emu, "/Music/Bolero.wav"))
        expired = [r for r in emu.requests("download") if r.get("tempauth") == "expired"]
        check(len(expired) == 1, "only the direct fetch of the old URL may meet an expired tempauth", expired)
        no_leaks(emu, [first])


@case
def serve_changes_on_the_drive(tmp):
    """With listings and URLs kept 300 s: a file asked for before it was made on the drive is served
    within a few seconds; a folder made later shows on the page after SIGHUP, which logs one line,
    forgets the download URLs too and keeps serving."""
    root = os.path.join(tmp, "drive")
    make_drive(root)
    with Emulator(tmp, root) as emu, Serve(emu, "--cache-max-size", "0") as srv:
        check(srv.raw("/Later.wav")[0] == 404, "Later.wav served before it was made")
        write_wav(os.path.join(root, "Later.wav"))
        started = time.monotonic()
        while srv.raw("/Later.wav")[0] == 404 and time.monotonic() - started < 10:
            time.sleep(0.2)
        took = time.monotonic() - started
        check(took < 6, "Later.wav served after %.1f s" % took)

        check(srv.raw("/Music/Aria.wav")[0] == 200, "Aria.wav")
        os.mkdir(os.path.join(root, "Made"))
        check(b"Made" not in srv.raw("/")[2], "the root was listed again within the cache time")
        srv.proc.send_signal(1)
        deadline = time.monotonic() + 5
        while not any("SIGHUP" in line for line in srv.err) and time.monotonic() < deadline:
            time.sleep(0.05)
        check(sum("SIGHUP" in line for line in srv.err) == 1, "not one line for SIGHUP", "".join(srv.err))
        check(b"Made" in srv.raw("/")[2], "Made not shown after SIGHUP")
        check(srv.raw("/Music/Aria.wav")[0] == 200, "Aria.wav after SIGHUP")
        check(len(item_requests(emu, "/Music/Aria.wav")) == 2, "the download URL was not resolved afresh",
              item_requests(emu, "/Music/Aria.wav"))


@case
def serve_folders(tmp):
    """Folders answer an HTML index (names escaped, links percent-encoded) and with ?m3u a playlist of
    their playable files pointing back at the server; HEAD of a folder has the length of its GET; the
    served FOLDER is the server's root; errors map to HTTP statuses without secrets."""
    root = os.path.join(tmp, "drive")
    make_drive(root)
    odd = "Tom & \"Jerry\" <1> caf\u00e9 #2.wav"
    write_wav(os.path.join(root, "Music", odd))
    with open(os.path.join(root, "Music", "cover.jpg"), "wb") as f:
        f.write(b"\xff\xd8\xff")
    local = lambda name: open(os.path.join(root, "Music", name), "rb").read()
    playable = ["Aria.wav", "Bolero.wav", "Canon.wav", odd]
    # --no-probe: the page is compared across requests, and probed lengths would change it meanwhile.
    with Emulator(tmp, root) as emu, Serve(emu, "--redirect", "--no-probe") as srv:
        seen = []
        status, headers, page = srv.raw("/Music")
        html = page.decode("utf-8")
        seen.append(page)
        check(status == 200 and headers["content-type"].startswith("text/html"), "no index", status, headers)
        check("Tom &amp; &quot;Jerry&quot; &lt;1&gt; caf\u00e9 #2.wav" in html and "<1>" not in html,
              "names are not HTML-escaped", html)
        check('href="/Music/Tom%20%26%20%22Jerry%22%20%3C1%3E%20caf%C3%A9%20%232.wav?play"' in html,
              "links are not percent-encoded", html)
        check('href="/Music/Live"' in html and 'href="/Music?m3u"' in html, "no folder or playlist link", html)
        head_status, head_headers, head_body = srv.raw("/Music", method="HEAD")
        check((head_status, head_body, head_headers["content-length"]) == (200, b"", str(len(page))),
              "HEAD of a folder", head_status, head_headers)

        status, headers, body = srv.raw("/Music?m3u")
        seen.append(body)
        lines = body.decode("utf-8").splitlines()
        urls = playlist_urls(body)
        check(status == 200 and headers["content-type"] == "audio/x-mpegurl" and lines[0] == "#EXTM3U",
              "no M3U playlist", status, headers, body)
        check(urls == [srv.base + "/Music/" + urllib.parse.quote(n, safe="") for n in playable],
              "the playlist does not list the folder's playable files", urls)
        check("#EXTINF:-1," + odd in lines, "no title line", lines)
        for url, name in zip(urls, playable):
            rc, got, err = curl("-L", url)
            check(rc == 0 and got == local(name), "the playlist URL of %s does not play it" % name, err)

        conn = http.client.HTTPConnection("127.0.0.1", srv.port, timeout=30)
        conn.request("HEAD", "/Music/Aria.wav")
        r = conn.getresponse()
        r.read()
        check(r.status == 302 and r.getheader("Location", "").startswith(emu.base + "/download/"),
              "HEAD of a file", r.status, r.getheaders())
        conn.request("GET", "/Music")  # the same kept-alive connection
        check(conn.getresponse().read() == page, "a second request on a kept-alive connection")
        conn.close()

        for target, method, code, text in (
                ("/Music/Missing.wav", "GET", 404, "404"),
                ("/Nowhere", "GET", 404, "404"),
                ("/Empty/Nothing", "GET", 404, "404"),
                ("/Music/Aria.wav", "POST", 405, "GET and HEAD"),
                ("/Music", "OPTIONS", 405, "GET and HEAD"),
        ):
            status, _, body = srv.raw(target, method=method)
            seen.append(body)
            check(status == code and text in body.decode(), "%s %s: %d" % (method, target, status), body)
        no_leaks(emu, seen + ["".join(srv.err)])
        log = "".join(srv.err)
        check("trovik: serve: GET /Music?m3u 200 %d B " % len(seen[1]) in log,
              "no log line with method, target, status and bytes", log[-600:])

    with Emulator(tmp, root) as emu, Serve(emu, "/Music/", "--all-files", "--redirect") as srv:
        status, _, body = srv.raw("/?m3u")
        check(status == 200 and (srv.base + "/cover.jpg") in body.decode() and "/Live" not in body.decode(),
              "--all-files: every file of the served folder, no folders", body)
        check(curl_range(srv.base + "/Live/Encore.wav", "0-3") == (206, b"RIFF"), "a file below the served folder")
        status, _, page = srv.raw("/")
        check(status == 200 and "<title>Music</title>" in page.decode(), "the index of the served folder", page)


@case
def serve_refuses_bad_paths(tmp):
    """Paths that fail the drive-path test, sent raw, answer 400 without reaching Graph; so do malformed
    escapes and GET requests with a body. A folder's path may end in a solidus, a file's may not."""
    root = os.path.join(tmp, "drive")
    make_drive(root)
    with Emulator(tmp, root) as emu, Serve(emu, "--redirect") as srv:
        graph_before = len(emu.requests("graph"))
        rc, out, err = curl("--path-as-is", "-o", os.devnull, "-w", "%{http_code}", srv.base + "/Music/../Music/Aria.wav")
        check(out == b"400", "curl --path-as-is with .. got %s" % out, err)
        table = [
            "/Music/..", "/..", "/Music/./Aria.wav", "/Music/%2e%2e/Music/Aria.wav", "/Music/%2E",
            "/Music/%00x", "/Music/Aria.wav%00.txt", "/Music/a%09b", "/Music/a%0Ab", "/a%7Fb", "/%C0%AF",
            "/%ED%A0%80", "/Music/%E2%88", "/%80", "/Music/%zz", "/Music/a%4", "/Music/a%", "/" + "a" * 2048,
            "Music/Aria.wav", "http://127.0.0.1/Music",
        ]
        for target in table:
            status, _, body = srv.raw(target)
            check(status == 400, "%r answered %d" % (target[:60], status), body[:200])
        for headers, body in (([("Content-Length", "5")], b"hello"),
                              ([("Transfer-Encoding", "chunked")], b"5\r\nhello\r\n0\r\n\r\n")):
            status, _, _ = srv.raw("/Music", headers=headers, body=body)
            check(status == 400, "a GET with a body (%s): %d" % (headers, status))
        check(len(emu.requests("graph")) == graph_before, "a refused path reached Graph")
        # The edges of the test: these pass it.
        for target, code in (("/", 200), ("/Music/.hidden-is-fine", 404), ("/Music//Aria.wav", 302),
                             ("/" + "a" * 2047, 404), ("/Music/Live/", 200), ("/Music/Aria.wav/", 404)):
            status, _, _ = srv.raw(target)
            check(status == code, "%r answered %d" % (target[:60], status))


@case
def serve_concurrent(tmp):
    """Players at once: parallel curl -L -r through the server all get their bytes; concurrent requests
    for one entry share one resolution, and later ones are answered from the cache."""
    root = os.path.join(tmp, "drive")
    make_drive(root)
    names = ["Aria.wav", "Bolero.wav", "Canon.wav"]
    data = {n: open(os.path.join(root, "Music", n), "rb").read() for n in names}
    with Emulator(tmp, root) as emu, Serve(emu, "--redirect") as srv:
        jobs = []
        for i in range(12):
            name = names[i % 3]
            first, last = 8 * i, 8 * i + 40
            p = subprocess.Popen(["curl", "-sS", "--max-time", "30", "-L", "-r", "%d-%d" % (first, last),
                                  srv.base + "/Music/" + name], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            jobs.append((p, name, first, last))
        for p, name, first, last in jobs:
            out, err = p.communicate(timeout=60)
            check(p.returncode == 0 and out == data[name][first:last + 1],
                  "a concurrent range of %s got the wrong bytes" % name, err)
        results = queue.Queue()

        def head(name):
            try:
                results.put(srv.raw("/Music/" + name, method="HEAD")[0])
            except OSError as exc:
                results.put(repr(exc))

        threads = [threading.Thread(target=head, args=(names[i % 3],)) for i in range(9)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        statuses = [results.get(timeout=5) for _ in threads]
        check(statuses == [302] * 9, "concurrent HEADs", statuses)
        for name in names:
            check(len(item_requests(emu, "/Music/" + name)) == 1, "%s was resolved more than once" % name,
                  item_requests(emu, "/Music/" + name))
        check(emu.state()["grants"]["refresh_token"] == 1, "more than one token grant", emu.state()["grants"])
        no_leaks(emu, ["".join(srv.err)])


@case
def serve_command_line(tmp):
    """serve's usage errors, a folder that does not exist reported at start with the not-found exit
    code, and an address beyond loopback: a warning, and only the Host names it was given answered."""
    root = os.path.join(tmp, "drive")
    make_drive(root)
    with Emulator(tmp, root) as emu:
        for args, code, text in (
                (["serve", "--help"], 0, "--allow-host"),
                (["serve", "Music"], 2, "drive path"),
                (["serve", "/Music/../x"], 2, "drive path"),
                (["serve", "--cache-seconds", "soon"], 2, "--cache-seconds"),
                (["serve", "--listen", "nowhere"], 2, "--listen"),
                (["serve", "--listen", "example.com:80"], 2, "--listen"),
                (["serve", "--listen", "::1:80"], 2, "--listen"),
                (["serve", "--allow-host", "tv.lan:8080"], 2, "--allow-host"),
                (["serve", "/A", "/B"], 2, "At Most 1"),
                (["serve", "--listen", "127.0.0.1:0", "/Nope"], 5, "404"),
        ):
            rc, out, err = trovik(emu, *args)
            check(rc == code and text in out + err, "trovik %s: rc %d" % (" ".join(args), rc), out[:300], err)
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen(1)
            rc, _, err = trovik(emu, "serve", "--listen", "127.0.0.1:%d" % taken.getsockname()[1])
            check(rc == 1 and "cannot listen" in err, "a port in use: rc %d" % rc, err)
        with Serve(emu, "--allow-host", "192.0.2.7", listen="0.0.0.0:0") as srv:
            status, _, body = srv.raw("/Music?m3u", host="192.0.2.7:%d" % srv.port)
            check(status == 200 and b"http://192.0.2.7:%d/Music/Aria.wav" % srv.port in body,
                  "beyond loopback, playlist URLs name the allowed Host the player used", body)
            status, _, body = srv.raw("/Music?m3u", host="192.0.2.8:%d" % srv.port)
            check(status == 421 and b"192.0.2.8" not in body, "beyond loopback, another Host: %d" % status, body)
        check("not on loopback" in "".join(srv.err), "no warning for 0.0.0.0", "".join(srv.err))


@case
def serve_host_header(tmp):
    """Only a Host naming the server is answered (421 otherwise, 400 for HTTP/1.1 without one), on
    loopback as on other addresses, and refused requests never reach Graph; playlist URLs are built
    from the Host as checked, never from one that was refused."""
    root = os.path.join(tmp, "drive")
    make_drive(root)
    with Emulator(tmp, root) as emu, Serve(emu, "--allow-host", "media.lan") as srv:
        port = srv.port
        graph_before = len(emu.requests("graph"))
        table = [
            # Host (NO_HOST: none), version, status
            (NO_HOST, "HTTP/1.1", 400),
            ("", "HTTP/1.1", 421),
            ("127.0.0.1:1:evil.com", "HTTP/1.1", 421),
            ("evil.com", "HTTP/1.1", 421),
            ("evil.com:%d" % port, "HTTP/1.1", 421),
            ("127.0.0.1:%d" % (port + 1 if port < 65535 else port - 1), "HTTP/1.1", 421),
            ("[::1]:%d" % port, "HTTP/1.1", 421),
            ("localhost:%d@evil.com" % port, "HTTP/1.1", 421),
            ("media.lan.evil.com:%d" % port, "HTTP/1.1", 421),
        ]
        for host, version, code in table:
            status, _, body = srv.raw("/Music?m3u", host=host, version=version)
            check(status == code, "Host %r: %d" % (host, status), body)
            check(host is NO_HOST or not host or host.encode() not in body, "the refusal repeats the Host", body)
        doubled = srv.raw("/Music?m3u", headers=[("Host", "127.0.0.1:%d" % port)])
        check(doubled[0] == 400, "two Host headers: %d" % doubled[0])
        check(len(emu.requests("graph")) == graph_before, "a refused request reached Graph")

        for host, version, origin in (
                ("localhost:%d" % port, "HTTP/1.1", "http://localhost:%d" % port),
                ("LocalHost:%d" % port, "HTTP/1.1", "http://localhost:%d" % port),
                ("127.0.0.1", "HTTP/1.1", "http://127.0.0.1:%d" % port),
                ("media.lan:%d" % port, "HTTP/1.1", "http://media.lan:%d" % port),
                (NO_HOST, "HTTP/1.0", "http://127.0.0.1:%d" % port),
        ):
            status, _, body = srv.raw("/Music?m3u", host=host, version=version)
            check(status == 200 and playlist_urls(body)[0] == origin + "/Music/Aria.wav",
                  "Host %r: playlist URLs" % (host,), status, body)

    if not ipv6_loopback():
        raise Skip("no IPv6 loopback for the ::1 half")
    with Emulator(tmp, root) as emu, Serve(emu, listen="[::1]:0") as srv:
        for host, code in (("[::1]:%d" % srv.port, 200), ("localhost:%d" % srv.port, 200),
                           ("127.0.0.1:%d" % srv.port, 421), ("[::2]:%d" % srv.port, 421)):
            status, _, body = srv.raw("/Music?m3u", host=host)
            check(status == code, "on ::1, Host %s: %d" % (host, status), body)
            if code == 200:
                check(playlist_urls(body)[0] == "http://%s/Music/Aria.wav" % host, "on ::1: URLs", body)


@case
def serve_idle_connections(tmp):
    """200 idle connections do not keep a request from being answered (a HEAD included), and the
    server still stops at once on SIGTERM with them open."""
    root = os.path.join(tmp, "drive")
    make_drive(root)
    with Emulator(tmp, root) as emu:
        srv = Serve(emu, "--no-probe")  # the page stays the same between the GET and the HEAD
        idle = []
        try:
            for _ in range(200):
                idle.append(socket.create_connection(("127.0.0.1", srv.port), timeout=10))
            idle[0].sendall(b"GET /Music HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n" % srv.port)  # a head never finished
            started = time.monotonic()
            status, _, page = srv.raw("/Music")
            check(status == 200 and b"Aria.wav" in page, "a request beside idle connections: %d" % status)
            status, headers, body = srv.raw("/Music", method="HEAD")
            check((status, body, headers.get("content-length")) == (200, b"", str(len(page))),
                  "a HEAD beside idle connections", status, headers)
            check(time.monotonic() - started < 10, "the requests waited for the idle connections")
            stopped = time.monotonic()
            srv.stop()
            check(time.monotonic() - stopped < 6, "the server waited for its idle connections to stop")
        finally:
            for s in idle:
                s.close()
            if srv.proc.poll() is None:
                srv.proc.kill()
                srv.proc.wait()


@case
def serve_crowded_peer(tmp):
    """600 connections from 127.0.0.2, idle or dripping a request head, lock out neither 127.0.0.1 nor
    a request from 127.0.0.2 itself: each is answered within 2 s, while the crowd is cut down to the
    per-peer cap, and a head that keeps trickling is cut at its deadline."""
    root = os.path.join(tmp, "drive")
    make_drive(root)
    with Emulator(tmp, root) as emu, Serve(emu) as srv:
        crowd = []
        try:
            for i in range(600):
                s = socket.socket()
                s.bind(("127.0.0.2", 0))
                s.settimeout(10)
                try:
                    s.connect(("127.0.0.1", srv.port))
                    if i % 2:
                        s.sendall(b"GET /Music HTTP/1.1\r\n")
                except OSError:
                    pass  # refused while the server caught up: that is the crowd's own loss
                crowd.append(s)
            dripping = crowd[-1]
            for target in ("/Music", "/Music?m3u"):
                for source in ("127.0.0.1", "127.0.0.2"):
                    started = time.monotonic()
                    with socket.create_connection(("127.0.0.1", srv.port), timeout=10,
                                                  source_address=(source, 0)) as sock:
                        sock.sendall(b"GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n"
                                     % (target.encode(), srv.port))
                        answer = b""
                        while chunk := sock.recv(65536):
                            answer += chunk
                    waited = time.monotonic() - started
                    check(answer.startswith(b"HTTP/1.1 200") and b"Aria.wav" in answer and waited < 2,
                          "%s from %s beside the crowd: %.1f s" % (target, source, waited), answer[:200])
            time.sleep(0.5)  # the cut connections' ends arrive
            open_ones = 0
            for s in crowd:
                s.setblocking(False)
                try:
                    s.recv(1)  # b"": closed by the server
                except BlockingIOError:
                    open_ones += 1  # nothing to read: still held
                except OSError:
                    pass  # reset or never connected
            check(open_ones <= 64, "the crowd kept %d connections" % open_ones)
            dripping.settimeout(15)
            started, cut = time.monotonic(), False
            while time.monotonic() - started < 14 and not cut:
                try:
                    dripping.sendall(b"X")
                    time.sleep(1)
                except OSError:
                    cut = True
            check(cut and time.monotonic() - started < 13, "a dripping head outlived its deadline")
        finally:
            for s in crowd:
                s.close()


@case
def serve_cleaned_names(tmp):
    """A name the library cleans ("a\\x01b.wav" lists as "a_b.wav") beside the item that really has
    that name: the page, the playlist and a WebDAV PROPFIND show both items, one under the name and
    the other under it tagged with its id, and each shown name answers its own item's exact bytes,
    with the length and entity tag the listing gave it."""
    root = os.path.join(tmp, "drive")
    folder = os.path.join(root, "Odd")
    write_wav(os.path.join(folder, "a\x01b.wav"), seconds=0.01)
    write_wav(os.path.join(folder, "a_b.wav"), seconds=0.02)
    local = [open(os.path.join(folder, n), "rb").read() for n in ("a\x01b.wav", "a_b.wav")]
    with Emulator(tmp, root) as emu, Serve(emu, "--webdav", "--no-probe") as srv:
        names = [urllib.parse.unquote(u.rsplit("/", 1)[1]) for u in playlist_urls(srv.raw("/Odd?m3u")[2])]
        check(len(names) == 2 and "a_b.wav" in names and any(re.fullmatch(r"a_b \([0-9a-f]{8}\)\.wav", n)
                                                            for n in names), "the playlist's names", names)
        page = srv.raw("/Odd")[2].decode("utf-8")
        dav = srv.raw("/Odd/", method="PROPFIND", headers=[("Depth", "1")])[2].decode("utf-8")
        got = []
        for name in names:
            quoted = urllib.parse.quote(name)
            status, headers, body = srv.raw("/Odd/" + quoted)
            check(status == 200 and int(headers["content-length"]) == len(body), name, status, headers)
            got.append(body)
            check('href="/Odd/%s?play"' % quoted in page, "the page does not show " + name, page)
            response = re.search(r"<D:href>/Odd/%s</D:href>.*?</D:response>" % re.escape(quoted), dav, re.S)
            check(response and "<D:getcontentlength>%d<" % len(body) in response.group(0) and
                  "<D:getetag>%s<" % headers["etag"].replace('"', "&quot;") in response.group(0),
                  "PROPFIND does not give %s the length and tag of its bytes" % name, dav)
        check(sorted(got) == sorted(local), "the shown names do not answer each item's own bytes",
              [len(b) for b in got], [len(b) for b in local])


if __name__ == "__main__":
    sys.exit(main(__doc__))

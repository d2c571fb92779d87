#!/usr/bin/env python3
"""End-to-end tests of trovik login's redirect listener and PKCE: the test plays the browser and
the authorization server, and a token endpoint on loopback redeems the code only with the code
verifier whose S256 challenge the authorization URL carried.

    login.py --trovik PATH --emulator PATH CASE...   run cases (all of them with --all)
    login.py --list                                  print the case names
The emulator is not used: the test is the authorization server.
"""

import base64
import hashlib
import http.server
import json
import os
import queue
import socket
import stat
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

from _common import *  # noqa: F401,F403


def s256(verifier):
    return base64.urlsafe_b64encode(hashlib.sha256(verifier.encode()).digest()).rstrip(b"=").decode()


class TokenEndpoint:
    """A token endpoint on 127.0.0.1 that redeems its one code for a refresh token, and only with the
    redirect URI and the code verifier of the challenge it was told."""

    def __init__(self):
        self.code = "code-" + os.urandom(8).hex()
        self.refresh_token = "rt-" + os.urandom(12).hex()
        self.challenge = self.redirect_uri = None
        self.forms = []
        endpoint = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                n = int(self.headers.get("Content-Length") or 0)
                form = {k: v[0] for k, v in urllib.parse.parse_qs(self.rfile.read(n).decode()).items()}
                endpoint.forms.append(form)
                ok = (form.get("grant_type") == "authorization_code" and form.get("code") == endpoint.code
                      and form.get("redirect_uri") == endpoint.redirect_uri
                      and s256(form.get("code_verifier", "")) == endpoint.challenge)
                answer = ({"access_token": "at", "token_type": "Bearer", "expires_in": 3600,
                           "refresh_token": endpoint.refresh_token} if ok else
                          {"error": "invalid_grant", "error_description": "PKCE or code check failed"})
                body = json.dumps(answer).encode()
                self.send_response(200 if ok else 400)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.graph_root = "http://127.0.0.1:%d/v1.0" % self.server.server_address[1]
        self.url = "http://127.0.0.1:%d/common/oauth2/v2.0/token" % self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class Login:
    """trovik login against the token endpoint; url() waits for the authorization URL it prints."""

    def __init__(self, tmp, endpoint, *args):
        self.secret_file = os.path.join(tmp, "secret")
        with open(self.secret_file, "w") as f:
            f.write("the-client-secret\n")
        self.target = os.path.join(tmp, "new", "settings.json")
        cmd = [trovik_path(), "--settings", self.target, "--graph-root", endpoint.graph_root,
               "--token-url", endpoint.url, "login", "--client-id", "cid",
               "--client-secret-file", self.secret_file, "--wait", "30"] + list(args)
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                     text=True)
        self.lines = queue.Queue()
        threading.Thread(target=lambda: [self.lines.put(l) for l in iter(self.proc.stdout.readline, "")]
                         + [self.lines.put("")], daemon=True).start()

    def url(self):
        while True:
            try:
                line = self.lines.get(timeout=15)
            except queue.Empty:
                line = ""
            check(line, "login printed no authorization URL", self.proc.stderr.read() if self.proc.poll() else "")
            if line.strip().startswith("http"):
                return line.strip()

    def finish(self):
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        return self.proc.returncode, self.proc.stderr.read()

    def rest(self):
        """What login printed after the authorization URL, once it has ended."""
        return "".join(iter(lambda: self.lines.get(timeout=15), ""))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for stream in (self.proc.stdout, self.proc.stderr):
            stream.close()


def fetch(url):
    """(status, page) of a GET the way a browser sends it."""
    try:
        with urllib.request.urlopen(url, timeout=10) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


def redirect_to(query, **params):
    base = query["redirect_uri"]
    return base + "?" + urllib.parse.urlencode(params)


@case
def login_pkce(tmp):
    """The authorization URL carries an S256 challenge and the state; idle and half-sent connections to
    the redirect listener, more than it serves at once, do not hold the redirect up; a redirect with another state is refused and
    waited past; the token request carries the verifier of the challenge; the settings file is 0600."""
    endpoint = TokenEndpoint()
    try:
        with Login(tmp, endpoint) as login:
            url = login.url()
            query = {k: v[0] for k, v in urllib.parse.parse_qs(urllib.parse.urlsplit(url).query).items()}
            port = urllib.parse.urlsplit(query["redirect_uri"]).port
            check(query["redirect_uri"] == "http://127.0.0.1:%d/" % port, "the redirect URI", query)
            check(query.get("code_challenge_method") == "S256" and len(query.get("code_challenge", "")) == 43,
                  "no S256 challenge", query)
            check(len(query.get("state", "")) >= 16, "no state", query)
            endpoint.challenge, endpoint.redirect_uri = query["code_challenge"], query["redirect_uri"]
            idle = [socket.create_connection(("127.0.0.1", port), timeout=10) for _ in range(40)]
            idle[0].sendall(b"GET /?code=x HTTP/1.1\r\n")  # a head that never ends
            try:
                started = time.monotonic()
                status, page = fetch(redirect_to(query, code="stolen", state="other"))
                check(status == 400 and "does not belong" in page, "a redirect with another state", status, page)
                status, page = fetch(redirect_to(query, code=endpoint.code, state=query["state"]))
                check(status == 200 and "Signed in" in page, "the redirect page", status, page)
                check(time.monotonic() - started < 10, "the redirect waited for the idle connections")
                rc, err = login.finish()
            finally:
                for s in idle:
                    s.close()
            check(rc == 0, "login exited %d" % rc, err)
            hint = "check them with: trovik --settings %s --graph-root %s --token-url %s validate\n" % (
                login.target, endpoint.graph_root, endpoint.url)
            rest = login.rest()
            check(rest.endswith(hint), "the closing hint does not name the endpoints login was given", rest)
        check(len(endpoint.forms) == 1, "token requests", endpoint.forms)
        verifier = endpoint.forms[0].get("code_verifier", "")
        check(43 <= len(verifier) <= 128 and s256(verifier) == query["code_challenge"], "the code verifier", verifier)
        check(stat.S_IMODE(os.stat(login.target).st_mode) == 0o600, "the new settings file is not 0600")
        with open(login.target) as f:
            written = json.load(f)
        check(written["refresh_token"] == endpoint.refresh_token and written["ClientId"] == "cid", "settings",
              written)
        check(verifier not in err and endpoint.refresh_token not in err, "a secret was printed", err)
    finally:
        endpoint.stop()


@case
def login_redirect_localhost(tmp):
    """--redirect-host localhost listens on 127.0.0.1 and ::1 with one port, and the redirect may
    come on either; a port that ::1 has taken already fails the login."""
    try:
        with socket.socket(socket.AF_INET6) as probe:
            probe.bind(("::1", 0))
    except OSError:
        raise Skip("no IPv6 loopback")
    endpoint = TokenEndpoint()
    try:
        with Login(tmp, endpoint, "--redirect-host", "localhost") as login:
            query = {k: v[0] for k, v in urllib.parse.parse_qs(urllib.parse.urlsplit(login.url()).query).items()}
            port = urllib.parse.urlsplit(query["redirect_uri"]).port
            check(query["redirect_uri"] == "http://localhost:%d/" % port, "the redirect URI", query)
            endpoint.challenge, endpoint.redirect_uri = query["code_challenge"], query["redirect_uri"]
            status, page = fetch("http://127.0.0.1:%d/" % port)
            check(status == 404 and "Waiting" in page, "127.0.0.1 does not answer", status)
            status, page = fetch("http://[::1]:%d/?" % port + urllib.parse.urlencode(
                {"code": endpoint.code, "state": query["state"]}))
            check(status == 200 and "Signed in" in page, "the redirect through ::1", status, page)
            rc, err = login.finish()
            check(rc == 0, "login exited %d" % rc, err)

        with socket.socket(socket.AF_INET6) as taken:
            taken.bind(("::1", 0))
            taken.listen(1)
            port = taken.getsockname()[1]
            with Login(tmp, endpoint, "--redirect-host", "localhost", "--port", str(port), "--force") as login:
                rc, err = login.finish()
            check(rc == 7 and "cannot listen on [::1]:%d" % port in err, "a taken ::1 port: rc %d" % rc, err)
    finally:
        endpoint.stop()


if __name__ == "__main__":
    sys.exit(main(__doc__))

"""Shared by the end-to-end suites: sample drives, the Graph emulator, the host, checks and the
case runner. A suite defines its cases with @case and ends with sys.exit(main(__doc__))."""

import argparse
import atexit
import json
import os
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import urllib.error
import urllib.request
import wave

_TROVIK = _EMULATOR = None  # the binaries under test, set by main() from --trovik and --emulator

# Every case runs in a process of its own; whatever trovik keeps in its cache folder (probe
# results, files' bytes) goes to a folder of this process's own, never the user's, and is gone
# after it. A Serve has one of its own besides.
_CASE_CACHE_HOME = tempfile.mkdtemp(prefix="trovik-e2e-cache-")
os.environ["XDG_CACHE_HOME"] = _CASE_CACHE_HOME
atexit.register(shutil.rmtree, _CASE_CACHE_HOME, True)
CASES = {}


def trovik_path():
    """The trovik binary under test. A function, since main() names it after the suite's star import."""
    return _TROVIK


def emulator_path():
    """The Graph emulator's script under test, named by main() like trovik_path()."""
    return _EMULATOR


def case(fn):
    CASES[fn.__name__] = fn
    return fn


class Failure(AssertionError):
    pass


class Skip(Exception):
    """A case that cannot run on this machine; the runner prints SKIP and the reason and exits 77."""


def check(cond, what, *context):
    if not cond:
        raise Failure(what + "".join("\n  " + str(c) for c in context))


# ---- sample drives --------------------------------------------------------------------------------

def write_wav(path, seconds=0.01, freq=440, rate=8000):
    """A tiny real WAV file: mono 8-bit PCM, a square wave."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    n = int(seconds * rate)
    period = max(1, rate // freq)
    frames = bytes(200 if (i % period) < period // 2 else 56 for i in range(n))
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(1)
        w.setframerate(rate)
        w.writeframes(frames)


def ffmpeg(*args):
    """Run ffmpeg quietly (the case is skipped where it is not installed)."""
    if not shutil.which("ffmpeg"):
        raise Skip("ffmpeg is not installed")
    p = subprocess.run(["ffmpeg", "-v", "error", "-y"] + list(args), capture_output=True, timeout=60)
    check(p.returncode == 0, "ffmpeg %s failed" % " ".join(args), p.stderr.decode("utf-8", "replace"))


def make_drive(root, big=0):
    """Music/ with three WAVs and Live/, Empty/, and with big > 0 a folder Big/ of that many WAVs and Big/Sub/."""
    for i, name in enumerate(("Aria.wav", "Bolero.wav", "Canon.wav")):
        write_wav(os.path.join(root, "Music", name), seconds=0.02 * (i + 1), freq=220 * (i + 1))
    write_wav(os.path.join(root, "Music", "Live", "Encore.wav"))
    os.makedirs(os.path.join(root, "Empty"), exist_ok=True)
    for i in range(big):
        write_wav(os.path.join(root, "Big", "clip%04d.wav" % i), seconds=0.001)
    if big:
        write_wav(os.path.join(root, "Big", "Sub", "inner.wav"))


# ---- the emulator and the host ----------------------------------------------------------------------

class Emulator:
    """The emulator serving root on port (0: a free one). It writes a new account's settings file
    (settings=, default a new name in tmp), or with account= (a settings document) accepts the client
    and the refresh token of that existing account instead."""

    def __init__(self, tmp, root, faults=(), runtime="ONEDRIVE", extra=(), port=0, settings=None, account=None):
        self.settings = settings or os.path.join(tmp, "settings-%s.json" % os.urandom(4).hex())
        if account:
            own = ["--client-id", account["ClientId"], "--client-secret", account["ClientSecret"],
                   "--refresh-token", account["refresh_token"]]
        else:
            own = ["--write-settings", self.settings, "--runtime-type", runtime]
        cmd = [sys.executable, _EMULATOR, "--root", root, "--port", str(port)] + own + \
            [a for f in faults for a in ("--fault", f)] + list(extra)
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        ready, _, _ = select.select([self.proc.stdout], [], [], 15)
        line = self.proc.stdout.readline() if ready else ""
        if "listening on " not in line:
            self.stop()
            raise Failure("the emulator did not start: %r %s" % (line, self.proc.stderr.read()))
        self.base = line.split("listening on ")[1].split()[0]
        if account:
            self.account = account
        else:
            with open(self.settings) as f:
                self.account = json.load(f)

    def get(self, path):
        with urllib.request.urlopen(self.base + path, timeout=10) as r:
            return json.load(r)

    def post(self, path, doc):
        req = urllib.request.Request(self.base + path, data=json.dumps(doc).encode(), method="POST",
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=10) as r:
            return json.load(r)

    def state(self):
        return self.get("/_emulator/state")

    def requests(self, kind=None):
        return [r for r in self.get("/_emulator/requests") if kind is None or r["kind"] == kind]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for stream in (self.proc.stdout, self.proc.stderr):
            stream.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class Outage:
    """emu's process killed at once and, after down_s seconds (None: never), the emulator started again
    by a thread on the same port, over root, with emu's account and extra (emu's own extra arguments);
    emu must run with --no-rotate, so that the refresh token its clients hold stays good. resumed()
    tells whether the one started again has answered a download; stop() ends it."""

    def __init__(self, emu, tmp, root, down_s, extra):
        port = int(emu.base.rsplit(":", 1)[1].split("/")[0])
        emu.proc.kill()
        emu.proc.wait()
        # The port is held, bound but not listening, so connections are refused as when nothing is
        # there, and no other test's server that asks for a free port can take it meanwhile.
        self.hold = socket.socket()
        self.hold.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.hold.bind(("127.0.0.1", port))
        self.began = time.monotonic()
        self.emu = None
        self.thread = threading.Thread(target=self._back, args=(tmp, root, port, emu.account, down_s, extra),
                                       daemon=True)
        if down_s is not None:
            self.thread.start()

    def _back(self, tmp, root, port, account, down_s, extra):
        time.sleep(down_s)
        self.hold.close()
        self.emu = Emulator(tmp, root, port=port, account=account, extra=extra)

    def resumed(self):
        return self.emu is not None and len(self.emu.requests("download")) > 0

    def stop(self):
        if self.thread.is_alive():
            self.thread.join(30)
        self.hold.close()
        if self.emu:
            self.emu.stop()


def endpoints(emu):
    """The emulator's endpoints, and the library's own page size, which the request counts assume."""
    return ["--graph-root", emu.base + "/v1.0", "--token-url", emu.base + "/common/oauth2/v2.0/token",
            "--page-size", "200"]


def trovik(emu, *args, settings=None, env=None, env_extra=None, timeout=90):
    """Runs the host against emu with its settings file (settings= another one, or env= the environment
    naming it; env_extra= more environment) for at most timeout seconds; returns (rc, stdout, stderr)."""
    cmd = [_TROVIK]
    if emu is not None:
        cmd += ([] if env else ["--settings", settings or emu.settings]) + endpoints(emu)
    elif settings:
        cmd += ["--settings", settings]
    cmd += list(args)
    p = subprocess.run(cmd, capture_output=True, timeout=timeout, stdin=subprocess.DEVNULL,
                       env=dict(os.environ, **(env or {}), **(env_extra or {})) if env or env_extra else None)
    out = p.stdout.decode("utf-8", "replace")
    err = p.stderr.decode("utf-8", "replace")
    return p.returncode, out, err


def run_ok(emu, *args, **kw):
    rc, out, err = trovik(emu, *args, **kw)
    check(rc == 0, "trovik %s exited %d" % (" ".join(args), rc), "stderr: " + err, "stdout: " + out[:400])
    return out, err


def secrets_of(emu, *files):
    values = {emu.account["ClientSecret"]}
    for path in files:
        with open(path) as f:
            doc = json.load(f)
        values.update(v for k, v in doc.items() if k in ("ClientSecret", "refresh_token", "RefreshToken"))
    return values


def no_secrets(texts, secrets):
    for text in texts:
        for s in secrets:
            check(s not in text, "a secret was printed", text[:300])


def items_of(out):
    return json.loads(out)["items"]


NO_HOST = object()


class Serve:
    """trovik serve against emu on a free port; stop() ends it with SIGTERM and checks that it
    stopped cleanly."""

    def __init__(self, emu, *args, listen="127.0.0.1:0"):
        cmd = [_TROVIK, "--settings", emu.settings] + endpoints(emu) + ["serve", "--listen", listen] + list(args)
        # Probe results go to a cache folder of this server's own, never the user's.
        self.cache_home = tempfile.mkdtemp(prefix="trovik-e2e-cache-")
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                     text=True, env=dict(os.environ, XDG_CACHE_HOME=self.cache_home))
        self.err = []
        self.reader = threading.Thread(target=lambda: self.err.extend(iter(self.proc.stderr.readline, "")),
                                       daemon=True)
        self.reader.start()
        ready, _, _ = select.select([self.proc.stdout], [], [], 30)
        line = self.proc.stdout.readline() if ready else ""
        if " at http://" not in line:
            self.proc.kill()
            self.proc.wait()
            self.reader.join(5)
            raise Failure("trovik serve did not start: %r" % line, "".join(self.err))
        self.base = line.split(" at ")[1].split()[0].rstrip("/")
        self.port = int(self.base.rsplit(":", 1)[1])
        self.addr = "::1" if "[::1]" in self.base else "127.0.0.1"

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(15)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                raise Failure("trovik serve did not stop on SIGTERM")
        self.reader.join(5)
        self.proc.stdout.close()
        self.proc.stderr.close()
        shutil.rmtree(self.cache_home, ignore_errors=True)
        check(self.proc.returncode == 0 and "serve: stopped" in "".join(self.err),
              "trovik serve did not stop cleanly: rc %d" % self.proc.returncode, "".join(self.err)[-600:])

    def __enter__(self):
        return self

    def __exit__(self, exc_type, *exc):
        if exc_type is None:
            self.stop()
        elif self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def raw(self, target, method="GET", headers=(), host=None, version="HTTP/1.1", body=b""):
        """One request sent byte for byte as given (no client normalises the target); host=NO_HOST
        sends no Host header. Returns (status, headers in lower case, body)."""
        if host is None:
            host = "%s:%d" % ("[::1]" if self.addr == "::1" else "127.0.0.1", self.port)
        head = "%s %s %s\r\n%s%sConnection: close\r\n\r\n" % (
            method, target, version, "" if host is NO_HOST else "Host: %s\r\n" % host,
            "".join("%s: %s\r\n" % h for h in headers))
        with socket.create_connection((self.addr, self.port), timeout=30) as sock:
            sock.sendall(head.encode("latin-1") + body)
            data = b""
            while True:
                chunk = sock.recv(65536)
                if not chunk:
                    break
                data += chunk
        return parse_response(data)


def parse_response(data):
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return status, headers, body


def curl(*args):
    """curl with its output; returns (rc, stdout bytes, stderr text)."""
    p = subprocess.run(["curl", "-sS", "--max-time", "30"] + list(args), capture_output=True, timeout=60)
    return p.returncode, p.stdout, p.stderr.decode("utf-8", "replace")


def curl_range(url, rng):
    """curl -L -r A-B of a server URL: (HTTP status of the last answer, bytes)."""
    rc, out, err = curl("-L", "-r", rng, "-w", "\n%{http_code}", url)
    check(rc == 0, "curl -L -r %s %s failed" % (rng, url), err)
    body, _, code = out.rpartition(b"\n")
    return int(code), body


def item_requests(emu, name):
    """The Graph requests for the item (not the children) at the drive path name, named by its path
    or by its id."""
    return [r for r in emu.requests("graph") if r.get("item") == name]


def no_leaks(emu, texts):
    """Nothing secret in what the server handed out, and the emulator saw no token out of place."""
    with open(emu.settings) as f:
        current = json.load(f)
    secrets = {emu.account["ClientSecret"], emu.account["refresh_token"], current["refresh_token"]}
    for text in texts:
        text = text.decode("latin-1") if isinstance(text, bytes) else text
        check("TROVIK-BEARER" not in text and "Bearer" not in text, "the server handed out a bearer credential",
              text[:300])
        no_secrets([text], secrets)
    state = emu.state()
    check(state["leaks"] == [], "the emulator saw a token outside the Authorization header", state["leaks"])
    check(not any(r["auth"] for r in emu.requests("download")), "a download carried an Authorization header")


# ---- runner ---------------------------------------------------------------------------------------

def main(doc):
    global _TROVIK, _EMULATOR
    p = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--trovik")
    p.add_argument("--emulator")
    p.add_argument("--list", action="store_true")
    p.add_argument("--all", action="store_true")
    p.add_argument("cases", nargs="*")
    a = p.parse_args()
    if a.list:
        print(";".join(CASES))
        return 0
    _TROVIK, _EMULATOR = a.trovik, a.emulator
    names = list(CASES) if a.all else a.cases
    if not (_TROVIK and _EMULATOR and names) or any(n not in CASES for n in names):
        p.error("give --trovik, --emulator and known cases: " + ", ".join(CASES))
    passed = failed = skipped = 0
    for name in names:
        tmp = tempfile.mkdtemp(prefix="trovik-e2e-")
        try:
            CASES[name](tmp)
            passed += 1
            print("ok     %s" % name)
        except Skip as why:
            skipped += 1
            print("SKIP: %s: %s" % (name, why))
        except Exception:
            failed += 1
            print("FAILED %s" % name)
            traceback.print_exc(file=sys.stdout)
        finally:
            shutil.rmtree(tmp, ignore_errors=True)
    print("%d passed, %d failed, %d skipped" % (passed, failed, skipped))
    if failed:
        return 1
    return 77 if skipped and not passed else 0



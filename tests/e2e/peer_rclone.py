#!/usr/bin/env python3
"""End-to-end tests with the real service's names: rclone (a second, independent Graph client) and
trovik with its built-in Graph root and token URL, against the Graph emulator serving TLS on
127.0.0.1:443 as graph.microsoft.com and login.microsoftonline.com.

The cases run in private mount and network namespaces (unshare -mn, or -Urmn where only user
namespaces are allowed): loopback is brought up, a hosts file that maps both names to 127.0.0.1 and a
CA bundle that holds the test's own CA are bound over /etc/hosts and
/etc/ssl/certs/ca-certificates.crt, and each case starts the emulator on port 443. Nothing leaves
the namespace, and cases running in parallel never share a port.

    peer_rclone.py --trovik PATH --emulator PATH CASE...   run cases (all of them with --all)
    peer_rclone.py --list                                  print the case names
Exit status 77 after "SKIP: reason" where namespaces, rclone or openssl are not to be had.
"""

import calendar
import functools
import hashlib
import json
import os
import random
import re
import shutil
import ssl
import subprocess
import sys
import time
import urllib.request

from _common import *  # noqa: F401,F403

NAMES = ("graph.microsoft.com", "login.microsoftonline.com")
DRIVE_ID = "4e1a5c0ffee0b1a5"
CA_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
LIST_CHUNK = 100
MANY = 450
BEARER_TO_DOWNLOAD = "an Authorization header sent to the download endpoint"
INSIDE = "TROVIK_PEER_IN_NAMESPACES"
RCLONE_ADDR = "127.0.0.1:8080"  # free: each case has a network namespace of its own  # set where the suite runs again inside its namespaces


def wait_until(cond, seconds):
    """Polls cond (an exception counts as false) until it is true or seconds have passed."""
    deadline = time.monotonic() + seconds
    while True:
        try:
            if cond():
                return True
        except OSError:
            pass
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.2)


def run(cmd, timeout=120, **kw):
    return subprocess.run(cmd, capture_output=True, timeout=timeout, stdin=subprocess.DEVNULL, **kw)


def client_env(tmp):
    """The environment of the clients: no proxy and no CA override, so the bound bundle is what they
    trust; caches below tmp."""
    drop = {"SSL_CERT_FILE", "SSL_CERT_DIR", "CURL_CA_BUNDLE", "REQUESTS_CA_BUNDLE"}
    env = {k: v for k, v in os.environ.items() if k not in drop and not k.lower().endswith("_proxy")}
    env.update({"TZ": "UTC", "XDG_CACHE_HOME": os.path.join(tmp, "cache"), "HOME": tmp})
    return env


# ---- the namespace: loopback, names, certificates ---------------------------------------------------

def make_certificates(tmp):
    """A CA and a server certificate for both names, signed by it; (ca, cert, key) paths."""
    ca, ca_key, cert, key, csr, ext = (os.path.join(tmp, n) for n in
                                       ("ca.crt", "ca.key", "srv.crt", "srv.key", "srv.csr", "srv.ext"))
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    with open(ext, "w") as f:
        f.write("subjectAltName=%s\nextendedKeyUsage=serverAuth\nbasicConstraints=critical,CA:FALSE\n"
                "keyUsage=critical,digitalSignature\n" % ",".join("DNS:" + n for n in NAMES))
    for cmd in (["openssl", "req", "-x509"] + ec + ["-days", "2", "-subj", "/CN=trovik peer test CA",
                                                    "-keyout", ca_key, "-out", ca,
                                                    "-addext", "basicConstraints=critical,CA:TRUE",
                                                    "-addext", "keyUsage=critical,keyCertSign,cRLSign"],
                ["openssl", "req"] + ec + ["-subj", "/CN=" + NAMES[0], "-keyout", key, "-out", csr],
                ["openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
                 "-days", "2", "-extfile", ext, "-out", cert]):
        p = run(cmd)
        check(p.returncode == 0, "openssl failed: " + " ".join(cmd), p.stderr.decode(errors="replace"))
    return ca, cert, key


def set_up_namespace(tmp):
    hosts = os.path.join(tmp, "hosts")
    with open(hosts, "w") as f:
        f.write("127.0.0.1 localhost\n::1 localhost\n127.0.0.1 %s\n" % " ".join(NAMES))
    ca, cert, key = make_certificates(tmp)
    for cmd in (["ip", "link", "set", "lo", "up"], ["mount", "--bind", hosts, "/etc/hosts"],
                ["mount", "--bind", ca, CA_BUNDLE]):
        p = run(cmd)
        check(p.returncode == 0, " ".join(cmd) + " failed", p.stderr.decode(errors="replace"))
    return ca, cert, key


def namespace_command():
    """The unshare command that may be used here, or (None, why not)."""
    for tool in ("unshare", "rclone", "openssl", "ip", "mount"):
        if not shutil.which(tool):
            return None, tool + " is not installed"
    if not os.path.exists(CA_BUNDLE) or not os.path.exists("/etc/hosts"):
        return None, "no %s or /etc/hosts to bind over" % CA_BUNDLE
    reasons = []
    for cmd in (["unshare", "-mn"], ["unshare", "-Urmn"]):
        p = run(cmd + ["true"], timeout=20)
        if p.returncode == 0:
            return cmd, None
        reasons.append("%s: %s" % (" ".join(cmd), p.stderr.decode(errors="replace").strip()))
    return None, "namespaces are not permitted (%s)" % "; ".join(reasons)


def in_namespaces(fn):
    """The case fn(tmp, certs) run by this suite started again in private namespaces, which are set
    up there first; a skip where they or the tools are not to be had."""
    @functools.wraps(fn)
    def run_case(tmp):
        if os.environ.get(INSIDE):
            return fn(tmp, set_up_namespace(tmp))
        cmd, why = namespace_command()
        if cmd is None:
            raise Skip(why)
        sys.stdout.flush()
        inner = [sys.executable, os.path.abspath(__file__), "--trovik", trovik_path(),
                 "--emulator", emulator_path(), fn.__name__]
        rc = subprocess.run(cmd + inner, stdin=subprocess.DEVNULL, timeout=600,
                            env=dict(os.environ, **{INSIDE: "1"})).returncode
        check(rc == 0, "%s failed in its namespaces (exit %d)" % (fn.__name__, rc))
    return run_case


# ---- the drive --------------------------------------------------------------------------------------

def make_tree(root):
    """Files of many sizes (none, one byte, a few MiB) and awkward names, an empty folder, a deep
    path and a folder of MANY files (several listing pages); every time set, with milliseconds.
    The source tree: {path: (is_dir, bytes or None, mtime_ns)}."""
    rnd = random.Random(20240607)
    files = {
        "Music/Aria.wav": rnd.randbytes(5000),
        "Music/b c#%+&;=.wav": rnd.randbytes(70001),
        "Música/日本語 ü.txt": "Grüße, 日本語\n".encode() * 40,
        "Deep/a/b/c/leaf.bin": b"\x00",
        "Empty file.dat": b"",
        "Big/big.bin": rnd.randbytes(3 * 1024 * 1024 + 17),
    }
    files.update({"Many/clip%03d.dat" % i: rnd.randbytes(i % 97) for i in range(MANY)})
    for path, data in files.items():
        os.makedirs(os.path.dirname(os.path.join(root, path)) or root, exist_ok=True)
        with open(os.path.join(root, path), "wb") as f:
            f.write(data)
    os.makedirs(os.path.join(root, "Empty"))
    tree = {}
    for k, path in enumerate(sorted(files)):
        # whole milliseconds (where a float time loses one) and just below the next one, alternately
        ns = (1_700_000_000 + 3607 * k) * 10**9 + (137 * k % 1000) * 10**6 + (k % 2) * 999_999
        os.utime(os.path.join(root, path), ns=(ns, ns))
        tree[path] = (False, files[path], ns)
    dirs = {os.path.dirname(p) for p in files if "/" in p} | {"Empty"}
    dirs |= {d.rsplit("/", i)[0] for d in set(dirs) for i in range(d.count("/") + 1)}
    for k, d in enumerate(sorted(dirs, key=lambda d: -d.count("/"))):  # deepest first
        ns = (1_650_000_000 + 86_399 * k) * 10**9 + (211 * k % 1000) * 10**6
        os.utime(os.path.join(root, d), ns=(ns, ns))
        tree[d] = (True, None, ns)
    return tree


def folder_size(tree, folder):
    return sum(len(data) for path, (is_dir, data, _) in tree.items() if not is_dir and path.startswith(folder + "/"))


# ---- the emulator -----------------------------------------------------------------------------------

class TlsEmulator(Emulator):
    """The emulator on 127.0.0.1:443 with the test's certificate; control calls through the name."""

    def __init__(self, tmp, root, certs, faults=()):
        super().__init__(tmp, root, faults, port=443, extra=("--tls-cert", certs[1], "--tls-key", certs[2]))
        self.ca = certs[0]
        if self.base != "https://127.0.0.1:443":
            self.stop()
            raise Failure("the emulator does not serve TLS on 127.0.0.1:443: " + self.base)

    def get(self, path):
        ctx = ssl.create_default_context(cafile=self.ca)
        with urllib.request.urlopen("https://%s%s" % (NAMES[0], path), timeout=10, context=ctx) as r:
            return json.load(r)


# ---- rclone -----------------------------------------------------------------------------------------

def rclone_config(tmp, emu):
    """A onedrive remote "emu:" for the emulator's account, with an expired access token, so that
    rclone's first call is a refresh-token grant at the real token URL."""
    token = {"access_token": "expired", "token_type": "Bearer", "refresh_token": emu.account["refresh_token"],
             "expiry": "2000-01-01T00:00:00Z"}
    path = os.path.join(tmp, "rclone.conf")
    with open(path, "w") as f:
        f.write("[emu]\ntype = onedrive\nclient_id = %s\nclient_secret = %s\ntoken = %s\ndrive_id = %s\n"
                "drive_type = personal\n" % (emu.account["ClientId"], emu.account["ClientSecret"],
                                             json.dumps(token), DRIVE_ID))
    return path


def rclone(tmp, conf, *args, binary=True):
    p = run(["rclone", "--config", conf, "--retries", "1", "--contimeout", "10s", "--timeout", "60s"] + list(args),
            env=client_env(tmp))
    check(p.returncode == 0, "rclone %s exited %d" % (" ".join(args), p.returncode),
          p.stderr.decode(errors="replace")[-2000:])
    return p.stdout if binary else p.stdout.decode()


def rfc3339_seconds(text):
    """An RFC 3339 time as seconds since the epoch (a float)."""
    m = re.fullmatch(r"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(\.\d+)?(Z|[+-]\d\d:\d\d)", text)
    check(m is not None, "not an RFC 3339 time: %r" % text)
    secs = calendar.timegm(tuple(map(int, re.split(r"[-T:]", m.group(1)))) + (0, 0, 0))
    if m.group(3) != "Z":
        sign = 1 if m.group(3)[0] == "+" else -1
        secs -= sign * (int(m.group(3)[1:3]) * 3600 + int(m.group(3)[4:6]) * 60)
    return secs + float(m.group(2) or 0)


def lsjson_mismatches(tree, listing):
    """What rclone's recursive listing gets wrong against the source tree: names, kinds, sizes, SHA-1
    hashes and times (to the precision rclone gives, never later than the source's)."""
    got = {e["Path"]: e for e in listing}
    problems = ["missing " + p for p in sorted(set(tree) - set(got))]
    problems += ["unexpected " + p for p in sorted(set(got) - set(tree))]
    for path in sorted(set(tree) & set(got)):
        is_dir, data, ns = tree[path]
        e = got[path]
        if e["IsDir"] != is_dir or (not is_dir and e["Size"] != len(data)):
            problems.append("%s: IsDir %s Size %s" % (path, e["IsDir"], e["Size"]))
        behind = ns / 1e9 - rfc3339_seconds(e["ModTime"])
        if not 0 <= behind < 1:
            problems.append("%s: ModTime %s, source %d ns" % (path, e["ModTime"], ns))
        if not is_dir and (e.get("Hashes") or {}).get("sha1", "").lower() != hashlib.sha1(data).hexdigest():
            problems.append("%s: hashes %s" % (path, e.get("Hashes")))
    return problems


def graph_requests(emu, client):
    return [r for r in emu.requests() if r["client"] == client]


@case
@in_namespaces
def rclone_tree_and_bytes(tmp, certs):
    """rclone lists the drive recursively (Many/ over several pages of its cursor links, through the
    real host name) with the source's names, sizes, times and SHA-1 hashes; cat of every file and
    of ranges, and a copy of Many/ (hash-checked by rclone), give the source's bytes. rclone
    authenticates at the token endpoint by HTTP Basic and addresses the drive by its id and items by
    paths relative to an item. The only leak recorded is rclone's: its OAuth transport sends the
    bearer along to every download URL."""
    root = os.path.join(tmp, "drive")
    tree = make_tree(root)
    with TlsEmulator(tmp, root, certs) as emu:
        conf = rclone_config(tmp, emu)
        listing = json.loads(rclone(tmp, conf, "lsjson", "-R", "--hash", "--onedrive-list-chunk", str(LIST_CHUNK),
                                    "emu:", binary=False))
        problems = lsjson_mismatches(tree, listing)
        check(not problems, "%d listing mismatches" % len(problems), *problems[:20])
        many_id = next(e["ID"].split("#")[-1] for e in listing if e["Path"] == "Many")
        pages = [r["path"] for r in graph_requests(emu, "rclone") if "/items/%s/children" % many_id in r["path"]]
        check(len(pages) == -(-MANY // LIST_CHUNK) and sum("$skiptoken=" in p for p in pages) == len(pages) - 1,
              "Many/ was not listed in %d pages" % -(-MANY // LIST_CHUNK), pages)

        mismatches = []
        for path, (is_dir, data, _) in sorted(tree.items()):
            if not is_dir and not path.startswith("Many/"):
                if rclone(tmp, conf, "cat", "emu:" + path) != data:
                    mismatches.append("cat " + path)
        big = tree["Big/big.bin"][1]
        for offset, count in ((0, 1), (1, 4095), (1 << 20, 1 << 20), (len(big) - 10, 10), (-100, -1), (2_000_000, -1)):
            got = rclone(tmp, conf, "cat", "--offset", str(offset), "--count", str(count), "emu:Big/big.bin")
            start = offset if offset >= 0 else len(big) + offset
            want = big[start:] if count < 0 else big[start:start + count]
            if got != want:
                mismatches.append("cat --offset %d --count %d: %d bytes" % (offset, count, len(got)))
        copy = os.path.join(tmp, "copy")
        rclone(tmp, conf, "copy", "--transfers", "8", "emu:Many", copy)
        for path, (is_dir, data, _) in tree.items():
            if path.startswith("Many/"):
                with open(os.path.join(copy, path[len("Many/"):]), "rb") as f:
                    if f.read() != data:
                        mismatches.append("copy " + path)
        check(not mismatches, "%d byte mismatches" % len(mismatches), *mismatches[:20])

        log = graph_requests(emu, "rclone")
        tokens = [r for r in log if r["kind"] == "token"]
        check(tokens and all(r.get("client_auth") == "basic" and r["status"] == 200 for r in tokens),
              "rclone's grants were not by HTTP Basic", tokens)
        graph = [r["path"] for r in log if r["kind"] == "graph"]
        check(any(p.startswith("/v1.0/drives/%s/root" % DRIVE_ID) for p in graph), "no call by drive id", graph[:5])
        check(any(re.search(r"/items/[^/:]+:/.+", p) for p in graph), "no path relative to an item", graph[:20])
        check(any("/content" in p for p in graph), "no /content redirect", graph[:20])
        check(any(r.get("encoding") == "gzip" for r in log), "no answer was compressed for rclone")
        state = emu.state()
        downloads = sum(r["kind"] == "download" for r in log)
        check(state["leak_counts"] == {"rclone": {BEARER_TO_DOWNLOAD: downloads}} and downloads > 0,
              "leaks other than rclone's bearer on its %d downloads" % downloads, state["leak_counts"])


@case
@in_namespaces
def rclone_resumes_cut_download(tmp, certs):
    """A download whose connection the emulator closes after 200,000 bytes: rclone asks again for the
    rest with a range and ends with the file's bytes."""
    root = os.path.join(tmp, "drive")
    tree = make_tree(root)
    with TlsEmulator(tmp, root, certs, faults=["cut_downloads:after=200000"]) as emu:
        conf = rclone_config(tmp, emu)
        target = os.path.join(tmp, "big.bin")
        rclone(tmp, conf, "copyto", "--low-level-retries", "3", "emu:Big/big.bin", target)
        with open(target, "rb") as f:
            check(f.read() == tree["Big/big.bin"][1], "the resumed download differs")
        downloads = [r for r in graph_requests(emu, "rclone") if r["kind"] == "download"]
        check(len(downloads) >= 2 and downloads[0].get("fault") == "cut_downloads",
              "the first download was not cut, or not asked for again", downloads)
        check(emu.state()["faults"] == [], "the cut was not used up")


@case
@in_namespaces
def rclone_serve_follows_changes(tmp, certs):
    """rclone serve http, with its change polling on, starts against the emulator (its delta gives
    the first deltaLink for token=latest), serves the drive, and shows a folder made on the drive
    after it started within a few polls of a second, its directory cache notwithstanding."""
    root = os.path.join(tmp, "drive")
    make_drive(root)
    with TlsEmulator(tmp, root, certs) as emu:
        conf = rclone_config(tmp, emu)
        log_path = os.path.join(tmp, "rclone.log")
        with open(log_path, "w") as log:
            proc = subprocess.Popen(["rclone", "--config", conf, "-v", "serve", "http", "--addr", RCLONE_ADDR,
                                     "--poll-interval", "1s", "--dir-cache-time", "1h", "emu:"],
                                    env=client_env(tmp), stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        try:
            page = lambda: urllib.request.urlopen("http://%s/" % RCLONE_ADDR, timeout=10).read().decode()
            served = wait_until(lambda: "Music" in page(), 20)
            check(served, "rclone serve http did not serve the drive", open(log_path).read()[-2000:])
            os.mkdir(os.path.join(root, "Later"))
            check(wait_until(lambda: "Later" in page(), 10), "rclone did not show a folder made later",
                  open(log_path).read()[-2000:])
        finally:
            proc.terminate()
            proc.wait(10)
        deltas = [r for r in graph_requests(emu, "rclone") if "/root/delta" in r["path"]]
        check(deltas and deltas[0]["path"].endswith("/root/delta?token=latest"), "no token=latest first", deltas[:3])
        check(len(deltas) >= 2 and all(r["status"] == 200 for r in deltas) and
              all("token=" in r["path"] and not r["path"].endswith("token=") for r in deltas),
              "a delta call failed or went without a token", deltas)


# ---- trovik -----------------------------------------------------------------------------------------

def tree_items(out):
    """Every item of trovik tree --json, by its drive path (rebuilt from the parent ids)."""
    items = [it for line in out.splitlines() if line.strip() for it in json.loads(line)["items"]]
    by_id = {it["id"]: it for it in items}

    def path_of(it, depth=0):
        parent = by_id.get(it["parent_id"]) if it["parent_id"] else None
        check(depth < 64 and (parent is not None or not it["parent_id"]), "an item without its parent", it)
        return (path_of(parent, depth + 1) + "/" if parent else "") + it["name"]
    return {path_of(it): it for it in items}


@case
@in_namespaces
def trovik_builtin_root(tmp, certs):
    """trovik with no --graph-root and no --token-url reaches the emulator through the real names
    over TLS: validate, tree --json (names, kinds, sizes, folder sizes and times to the millisecond),
    stream with a range; no leaks."""
    check(os.path.exists(trovik_path()), "no trovik binary at " + trovik_path())
    root = os.path.join(tmp, "drive")
    tree = make_tree(root)
    env = client_env(tmp)
    with TlsEmulator(tmp, root, certs) as emu:
        run_trovik = lambda *args: run([trovik_path(), "--settings", emu.settings] + list(args), env=env)
        p = run_trovik("validate")
        check(p.returncode == 0, "validate exited %d" % p.returncode, p.stderr.decode(errors="replace"))
        p = run_trovik("tree", "--json")
        check(p.returncode == 0, "tree exited %d" % p.returncode, p.stderr.decode(errors="replace"))
        got = tree_items(p.stdout.decode())
        problems = ["missing " + x for x in sorted(set(tree) - set(got))] + \
                   ["unexpected " + x for x in sorted(set(got) - set(tree))]
        for path in sorted(set(tree) & set(got)):
            is_dir, data, ns = tree[path]
            it = got[path]
            size = folder_size(tree, path) if is_dir else len(data)
            if bool(it.get("folder")) != is_dir or it.get("size") != size:
                problems.append("%s: folder %s size %s, want %s" % (path, it.get("folder"), it.get("size"), size))
            if "mtime_ms" in it and it["mtime_ms"] != ns // 10**6:
                problems.append("%s: mtime_ms %s, want %d" % (path, it["mtime_ms"], ns // 10**6))
        check(not problems, "%d tree mismatches" % len(problems), *problems[:20])

        size = len(tree["Music/Aria.wav"][1])
        p = run_trovik("stream", "/Music/Aria.wav", "--range", "0-99")
        check(p.returncode == 0 and ("0-99/%d" % size) in p.stdout.decode(errors="replace"),
              "stream --range 0-99 exited %d" % p.returncode, p.stdout.decode(errors="replace"),
              p.stderr.decode(errors="replace"))
        downloads = [r for r in graph_requests(emu, "trovik") if r["kind"] == "download"]
        check([r["status"] for r in downloads] == [206], "the range was not served with 206", downloads)
        leaks = emu.state()["leaks"]
        check(leaks == [], "trovik leaked", leaks)


if __name__ == "__main__":
    sys.exit(main(__doc__))

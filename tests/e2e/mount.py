#!/usr/bin/env python3
"""End-to-end tests of trovik mount: a drive served by the Graph emulator on loopback, mounted with
FUSE, read with the ordinary tools (ls, find, sha256sum, dd, ffprobe) and compared with the folder
the emulator serves. Each case starts its own emulator and mount, and always unmounts.

    mount.py --trovik PATH --emulator PATH CASE...   run cases (all of them with --all)
    mount.py --list                                  print the case names
"""

import errno
import hashlib
import json
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

from _common import *  # noqa: F401,F403

BIG = 64 << 20  # the random-data file of the range and fault cases


def mount_case(fn):
    """A case that needs FUSE; whatever it leaves mounted below its folder is unmounted after it."""
    def run_case(tmp):
        if not os.path.exists("/dev/fuse") or not shutil.which("fusermount3"):
            raise Skip("FUSE is not available here (/dev/fuse and fusermount3 are needed)")
        try:
            fn(tmp)
        finally:
            with open("/proc/self/mountinfo") as f:
                left = [line.split()[4] for line in f if line.split()[4].startswith(tmp)]
            for point in left:
                unmount(point)
    run_case.__name__ = fn.__name__
    return case(run_case)


def wait_for(cond, seconds, step=0.05):
    """Polls cond until it is true or seconds have passed; returns its last value."""
    deadline = time.monotonic() + seconds
    while True:
        value = cond()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(step)


# ---- sample drives --------------------------------------------------------------------------------

def make_drive(root, big=False):
    """Music/ with WAVs, Music/Live/, Empty/, a folder of 1,100 files (two listing pages), and with
    big a file of random bytes."""
    for i, name in enumerate(("Aria.wav", "Bolero.wav", "Canon.wav")):
        write_wav(os.path.join(root, "Music", name), seconds=0.5 * (i + 1), freq=220 * (i + 1))
    write_wav(os.path.join(root, "Music", "Live", "Encore & \"more\" #1.wav"), seconds=0.2)
    os.makedirs(os.path.join(root, "Empty"))
    many = os.path.join(root, "Many")
    os.makedirs(many)
    for i in range(1100):
        with open(os.path.join(many, "note%03d.txt" % i), "w") as f:
            f.write("note %d\n" % i * (i % 7))
    if big:
        with open(os.path.join(root, "data.bin"), "wb") as f:
            f.write(random.Random(7).randbytes(BIG))


def read_local(root, rel):
    with open(os.path.join(root, rel), "rb") as f:
        return f.read()


# ---- the emulator and the mount ----------------------------------------------------------------------

def arm(emu, fault):
    req = urllib.request.Request(emu.base + "/_emulator/faults", method="POST", data=json.dumps(fault).encode())
    urllib.request.urlopen(req, timeout=10).close()


def listings(emu):
    """The first page of every folder listing asked for, by request path."""
    return [r["path"] for r in emu.requests("graph") if "children" in r["path"] and "skiptoken" not in r["path"]]


def mounted(path):
    path = os.path.realpath(path)
    with open("/proc/self/mountinfo") as f:
        return any(line.split()[4] == path for line in f)


def unmount(path):
    """fusermount3 -u, then a lazy umount should the first fail; true when the mount is gone."""
    for cmd in (["fusermount3", "-u", path], ["umount", "-l", path]):
        if not mounted(path):
            break
        subprocess.run(cmd, capture_output=True, timeout=30)
    return not mounted(path)


class Mount:
    """trovik mount of emu's drive at a fresh folder of tmp; waits until the mount is up."""

    def __init__(self, tmp, emu, *args, folder=None, point=None):
        self.point = point or tempfile.mkdtemp(prefix="mnt-", dir=tmp)
        cmd = [trovik_path(), "--settings", emu.settings] + endpoints(emu) + ["mount"] + list(args)
        cmd += ([folder] if folder else []) + [self.point]
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, text=True)
        self.err = []
        self.reader = threading.Thread(target=lambda: self.err.extend(iter(self.proc.stderr.readline, "")),
                                       daemon=True)
        self.reader.start()
        if not wait_for(lambda: mounted(self.point) or self.proc.poll() is not None, 20) or not mounted(self.point):
            self.close()
            raise Failure("trovik mount did not come up", self.log())

    def log(self):
        return "".join(self.err)

    def path(self, rel=""):
        return os.path.join(self.point, rel)

    def close(self):
        """Unmounts (always), waits for the process; returns its exit code."""
        gone = unmount(self.point)
        try:
            self.proc.wait(15)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.reader.join(5)
        self.proc.stderr.close()
        check(gone, "the mount point is still mounted", self.log())
        return self.proc.returncode

    def __enter__(self):
        return self

    def __exit__(self, exc_type, *exc):
        rc = self.close()
        if exc_type is None:
            check(rc == 0, "trovik mount exited %d after the unmount" % rc, self.log()[-1500:])


def run(*cmd, timeout=120, cwd=None):
    p = subprocess.run(list(cmd), capture_output=True, timeout=timeout, cwd=cwd)
    return p.returncode, p.stdout, p.stderr.decode("utf-8", "replace")


def tree_of(top, follow=os.stat):
    """{relative path: (kind, size of files, mtime in whole seconds)} of everything below top."""
    out = {}
    for dirpath, dirs, files in os.walk(top):
        for name in dirs + files:
            full = os.path.join(dirpath, name)
            st = follow(full)
            is_dir = name in dirs
            out[os.path.relpath(full, top)] = ("d" if is_dir else "f", 0 if is_dir else st.st_size, int(st.st_mtime))
    return out


def ls_lr(top):
    """ls -lR of top as {folder: [(type, size of files, mtime, name)]}, in ls's own order."""
    rc, out, err = run("ls", "-lR", "--time-style=+%s", top)
    check(rc == 0, "ls -lR %s failed" % top, err)
    listing, folder = {}, None
    for line in out.decode().splitlines():
        if line.endswith(":") and line.startswith(top):
            folder = os.path.relpath(line[:-1], top)
            listing[folder] = []
        elif line and not line.startswith("total "):
            mode, _, _, _, size, mtime, name = line.split(None, 6)
            listing[folder].append((mode[0], size if mode[0] == "-" else "", mtime, name))
    return listing


# ---- cases ----------------------------------------------------------------------------------------

@mount_case
def tree_and_listings(tmp):
    """ls -lR of the mount equals that of the source (names, sizes, mtimes); a second ls -lR and a find
    cost no listing: each folder is listed once within the cache time, `ls -l` of a 1,100-file folder
    costs its listing pages and nothing per file. With a cache of 1 s, a folder is listed again
    after it; the log has a line per request at -v, with no download URL in it."""
    root = os.path.join(tmp, "drive")
    make_drive(root)
    with Emulator(tmp, root) as emu:
        with Mount(tmp, emu, "-v") as m:
            check(ls_lr(m.point) == ls_lr(root), "ls -lR differs from the source", ls_lr(m.point), ls_lr(root))
            rc, out, _ = run("find", m.point)
            check(rc == 0 and len(out.splitlines()) == len(tree_of(root)) + 1, "find lists another tree", out[:500])
            firsts = listings(emu)
            check(len(firsts) == 5 and len(set(firsts)) == 5, "each of the 5 folders listed once", firsts)
            many = [r for r in emu.requests("graph") if "/Many" in r["path"]]
            check(len(many) >= 2 and sum("skiptoken" not in r["path"] for r in many) == 1,
                  "ls -l of 1,100 files took another listing than its pages", many)
            check(all("children" in r["path"] for r in emu.requests("graph")), "a request per file",
                  emu.requests("graph"))
            check("readdir \"/Many\"" in m.log() and "getattr" in m.log(), "no request lines at -v", m.log()[:800])
            check("tempauth" not in m.log() and "/download/" not in m.log(), "the log shows a download URL")
        with Mount(tmp, emu, "--dir-cache", "1", folder="/Music") as m:
            before = len(listings(emu))
            os.listdir(m.path("Live"))
            os.listdir(m.path("Live"))
            check(len(listings(emu)) == before + 1, "/Music/Live listed twice within 1 s", listings(emu))
            time.sleep(1.5)
            check(os.listdir(m.path("Live")) == ["Encore & \"more\" #1.wav"], "listing after the cache time")
            check(len(listings(emu)) >= before + 2, "/Music/Live not listed again after the cache time",
                  listings(emu))


@mount_case
def hidden_names(tmp):
    """A name that cannot be a drive path below the mount (a path longer than the drive-path limit)
    is not shown, and is logged once."""
    root = os.path.join(tmp, "drive")
    deep = os.path.join(root, *(["d" * 250] * 8))  # 2008 bytes of drive path
    os.makedirs(deep)
    with open(os.path.join(deep, "x" * 50 + ".txt"), "w") as f:  # 2063 bytes: too long
        f.write("x")
    with open(os.path.join(deep, "ok.txt"), "w") as f:  # 2015 bytes: fine
        f.write("ok")
    with Emulator(tmp, root) as emu, Mount(tmp, emu) as m:
        check(os.listdir(m.path(os.path.relpath(deep, root))) == ["ok.txt"], "the over-long path is shown")
        check(not os.path.exists(m.path(os.path.relpath(deep, root) + "/" + "x" * 50 + ".txt")),
              "the over-long path can be looked up")
        os.listdir(m.path(os.path.relpath(deep, root)))
        # The lines may reach the log just after the listing reached the kernel.
        deadline = time.monotonic() + 5
        while True:
            log = m.log()
            logged = (log.count("not shown"), log.count("more than 2048 bytes"))
            if logged == (1, 1) or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        check(logged == (1, 1), "the hidden name not logged once", log)


@mount_case
def file_contents(tmp):
    """sha256sum of every file on the mount equals the source's; 50 random ranges read with dd equal
    the source's bytes, without a whole-file download: every download is a range, and less than the
    file is fetched for all 50 together."""
    root = os.path.join(tmp, "drive")
    make_drive(root, big=True)
    local = {rel: hashlib.sha256(read_local(root, rel)).hexdigest()
             for rel, (kind, _, _) in tree_of(root).items() if kind == "f"}
    with Emulator(tmp, root) as emu, Mount(tmp, emu) as m:
        rc, out, err = run("sha256sum", *sorted(local), cwd=m.point, timeout=300)
        check(rc == 0, "sha256sum on the mount failed", err)
        got = {line.split(None, 1)[1]: line.split(None, 1)[0] for line in out.decode().splitlines()}
        check(got == local, "sha256 sums differ", [f for f in local if got.get(f) != local[f]][:10])

    data = read_local(root, "data.bin")
    with Emulator(tmp, root) as emu, Mount(tmp, emu, "-v", "--cache-max-size", "0") as m:
        rng = random.Random(11)
        for _ in range(50):
            first = rng.randrange(0, BIG - 1)
            count = rng.randrange(1, 64 << 10)
            rc, out, err = run("dd", "if=" + m.path("data.bin"), "iflag=skip_bytes,count_bytes", "bs=64K",
                               "skip=%d" % first, "count=%d" % count, "status=none")
            check(rc == 0 and out == data[first:first + count], "dd of %d+%d differs" % (first, count), err)
        downloads = emu.requests("download")
        check(downloads and all(r["status"] == 206 for r in downloads), "a download was not a range",
              [r for r in downloads if r["status"] != 206][:5])
        check(len(downloads) <= 150, "%d downloads for 50 ranges" % len(downloads))
    fetched = sum(int(re.search(r"(\d+) byte\(s\) fetched", line).group(1))
                  for line in m.log().splitlines() if "release \"/data.bin\"" in line)
    check(0 < fetched < BIG, "50 ranges fetched %d bytes of a %d-byte file" % (fetched, BIG), m.log()[-800:])


@mount_case
def ffprobe_on_mount(tmp):
    """ffprobe of a WAV on the mount reads it as the source; the probe costs at most 3 requests."""
    if not shutil.which("ffprobe"):
        raise Skip("ffprobe is not installed")
    root = os.path.join(tmp, "drive")
    make_drive(root)
    probe = lambda path: json.loads(run("ffprobe", "-v", "error", "-show_entries",
                                        "format=format_name,duration:stream=codec_name,sample_rate",
                                        "-of", "json", path)[1])
    with Emulator(tmp, root) as emu, Mount(tmp, emu, folder="/Music") as m:
        os.listdir(m.point)
        before = len(emu.requests())
        got = probe(m.path("Canon.wav"))
        want = probe(os.path.join(root, "Music", "Canon.wav"))
        check(got == want and got["format"]["format_name"] == "wav", "ffprobe on the mount differs", got, want)
        spent = emu.requests()[before:]
        check(len(spent) <= 3, "ffprobe of one file cost %d requests" % len(spent), spent)


@mount_case
def expired_url_mid_read(tmp):
    """A read that goes on after the download URL expired (expire_downloads armed) gets the right
    bytes: the URL is resolved again and the read continues."""
    root = os.path.join(tmp, "drive")
    make_drive(root, big=True)
    data = read_local(root, "data.bin")
    with Emulator(tmp, root) as emu, Mount(tmp, emu) as m:
        with open(m.path("data.bin"), "rb") as f:
            check(f.read(1 << 20) == data[:1 << 20], "the first MiB differs")
            arm(emu, {"kind": "expire_downloads", "lifetime": 1})
            time.sleep(1.5)
            f.seek(24 << 20)
            check(f.read(4 << 20) == data[24 << 20:28 << 20], "the bytes after the expiry differ")
        expired = [r for r in emu.requests("download") if r.get("tempauth") == "expired"]
        resolves = item_requests(emu, "/data.bin")
        check(expired and len(resolves) >= 2, "no expiry met, or no new resolution", expired, resolves)


def failing_read(f, offset, bound):
    """Reads 1 MiB at offset, which must fail with EIO within bound seconds."""
    f.seek(offset)
    started = time.monotonic()
    try:
        f.read(1 << 20)
        check(False, "the read at %d succeeded" % offset)
    except OSError as exc:
        check(exc.errno == errno.EIO, "the read at %d failed with %s, not EIO" % (offset, exc))
    took = time.monotonic() - started
    check(took < bound, "the read at %d failed only after %.1f s" % (offset, took))


@mount_case
def faults(tmp):
    """With --timeout 3: a throttled download waits for its Retry-After and the read goes on; a
    Retry-After beyond the time-out fails the read with EIO at once; a throttled listing waits too.
    With the emulator gone mid-read, a read that needs new bytes fails with EIO within the time-out,
    so does a folder not yet listed, and the mount still unmounts cleanly."""
    root = os.path.join(tmp, "drive")
    make_drive(root, big=True)
    data = read_local(root, "data.bin")
    throttle = lambda on, wait: arm(emu, {"kind": "throttle", "on": on, "retry_after": wait, "count": 1})
    emu = Emulator(tmp, root)
    try:
        with Mount(tmp, emu, "--timeout", "3") as m:
            # Each read opens the file anew, so its first range request is the one the fault meets.
            throttle("download", 1)
            started = time.monotonic()
            with open(m.path("data.bin"), "rb") as f:
                f.seek(8 << 20)
                check(f.read(1 << 20) == data[8 << 20:9 << 20], "the bytes after a throttled range differ")
            check(time.monotonic() - started >= 0.9, "the read did not wait for Retry-After")
            # Until disarmed: the kernel tries a failed read-ahead again page by page.
            arm(emu, {"kind": "throttle", "on": "download", "retry_after": 60, "count": -1})
            with open(m.path("data.bin"), "rb") as f:
                failing_read(f, 16 << 20, 10)
            urllib.request.urlopen(urllib.request.Request(emu.base + "/_emulator/faults", method="DELETE")).close()
            throttle("graph", 1)
            check(sorted(os.listdir(m.path("Music"))) == ["Aria.wav", "Bolero.wav", "Canon.wav", "Live"],
                  "a throttled listing failed")
            with open(m.path("data.bin"), "rb") as f:
                check(f.read(64 << 10) == data[:64 << 10], "the first bytes differ")
                emu.stop()
                failing_read(f, 24 << 20, 3 + 5)
            started = time.monotonic()
            try:
                os.listdir(m.path("Empty"))
                check(False, "a folder was listed with the emulator gone")
            except OSError as exc:
                check(exc.errno == errno.EIO, "the listing failed with %s, not EIO" % exc)
            check(time.monotonic() - started < 3 + 5, "the listing failed only after the bound")
    finally:
        emu.stop()


OUTAGE_BOUND = 6  # the --timeout of the outage case, in seconds
# The emulator of the outage case: refresh tokens kept across its restart, downloads paced below the
# reader's pace, so that little is on its way in socket buffers when the emulator is killed.
OUTAGE_EMULATOR = ["--no-rotate", "--bandwidth", "80"]


@mount_case
def read_rides_out_an_outage(tmp):
    """With --timeout 6, the emulator killed while a file is read slowly: started again on its port
    2 s later, the read goes on and its bytes are whole (the refused connection is tried again and
    the file resolved anew); gone for good, a read fails with EIO once the refusals have lasted the
    time-out."""
    root = os.path.join(tmp, "drive")
    make_drive(root, big=True)
    data = read_local(root, "data.bin")
    size = 16 << 20
    for down_s in (2, None):
        with Emulator(tmp, root, extra=OUTAGE_EMULATOR) as emu, \
                Mount(tmp, emu, "--timeout", str(OUTAGE_BOUND), "--cache-max-size", "0") as m:
            got, outage, failed = bytearray(), None, None
            try:
                with open(m.path("data.bin"), "rb", buffering=0) as f:
                    while len(got) < size:
                        if len(got) == 2 << 20:
                            outage = Outage(emu, tmp, root, down_s, OUTAGE_EMULATOR)
                        try:
                            chunk = f.read(64 << 10)
                        except OSError as exc:
                            failed = exc
                            break
                        check(chunk, "the file ended after %d bytes" % len(got))
                        got += chunk
                took = time.monotonic() - outage.began
                resumed = outage.resumed()
            finally:
                if outage:
                    outage.stop()
        if down_s:
            check(failed is None, "a read after a %d s outage failed: %s" % (down_s, failed))
            check(hashlib.sha256(got).digest() == hashlib.sha256(data[:size]).digest(),
                  "the bytes read across the outage differ from the source")
            check(resumed, "the restarted emulator sent no download: the outage was not met")
        else:
            check(failed is not None and failed.errno == errno.EIO, "the read did not fail with EIO: %s" % failed)
            check(got == data[:len(got)], "the bytes before the failure are wrong")
            check(OUTAGE_BOUND - 1 <= took < OUTAGE_BOUND + 15, "the read failed %.1f s into the outage" % took)


@mount_case
def read_only(tmp):
    """Every change gives EROFS: writing, creating, truncating, making folders, renaming, removing,
    changing modes, owners, times and extended attributes."""
    root = os.path.join(tmp, "drive")
    make_drive(root)
    with Emulator(tmp, root) as emu, Mount(tmp, emu) as m:
        f, d = m.path("Music/Aria.wav"), m.path("Music/Live")
        table = [
            ("open for writing", lambda: open(f, "r+b")),
            ("open for appending", lambda: open(f, "ab")),
            ("create", lambda: open(m.path("Music/new.wav"), "xb")),
            ("truncate", lambda: os.truncate(f, 0)),
            ("mkdir", lambda: os.mkdir(m.path("Music/New"))),
            ("rename", lambda: os.rename(f, m.path("Music/Other.wav"))),
            ("unlink", lambda: os.unlink(f)),
            ("rmdir", lambda: os.rmdir(d)),
            ("symlink", lambda: os.symlink("Aria.wav", m.path("Music/link"))),
            ("link", lambda: os.link(f, m.path("Music/hard"))),
            ("chmod", lambda: os.chmod(f, 0o600)),
            ("chown", lambda: os.chown(f, 1, 1)),
            ("utime", lambda: os.utime(f, (0, 0))),
            ("setxattr", lambda: os.setxattr(f, "user.x", b"1")),
        ]
        for what, change in table:
            try:
                change()
                check(False, what + " succeeded")
            except OSError as exc:
                check(exc.errno == errno.EROFS, "%s failed with %s, not EROFS" % (what, exc))
        check(read_local(root, "Music/Aria.wav")[:4] == b"RIFF" and sorted(os.listdir(m.path("Music"))) ==
              sorted(os.listdir(os.path.join(root, "Music"))), "the drive changed")


def root_listings(emu):
    return [p for p in listings(emu) if p.split("?")[0].endswith("/root/children")]


@mount_case
def changes_on_the_drive(tmp):
    """With listings kept 300 s: a name looked up before it was made on the drive is found within a
    few seconds, at the cost of one listing of its folder; a folder made later shows in a listing
    after SIGHUP, which logs one line and leaves the mount up."""
    root = os.path.join(tmp, "drive")
    make_drive(root)
    with Emulator(tmp, root) as emu, Mount(tmp, emu) as m:
        check(not os.path.exists(m.path("Later")), "Later exists before it was made")
        before = len(root_listings(emu))
        os.mkdir(os.path.join(root, "Later"))
        started = time.monotonic()
        check(wait_for(lambda: os.path.exists(m.path("Later")), 10), "Later not found within 10 s")
        took = time.monotonic() - started
        check(took < 6, "Later found after %.1f s" % took)
        check(len(root_listings(emu)) == before + 1, "the looked-up name cost another count of listings",
              root_listings(emu))

        os.mkdir(os.path.join(root, "Made"))
        check("Made" not in os.listdir(m.point), "the root was listed again within the cache time")
        m.proc.send_signal(1)
        check(wait_for(lambda: "SIGHUP" in m.log(), 5), "no line for SIGHUP", m.log())
        check("Made" in os.listdir(m.point) and mounted(m.point), "Made not shown after SIGHUP", m.log())
        check(m.log().count("SIGHUP") == 1, "SIGHUP logged more than once", m.log())


@mount_case
def life_cycle(tmp):
    """SIGINT and SIGTERM unmount, say so and exit 0; fusermount3 -u ends the mount while another mount
    namespace holds a copy of it; --daemon returns once the mount is up and the daemon ends
    with fusermount3 -u; a mount point that is missing, not empty or a file is a usage error (2), a
    folder that is not one fails (1), and without /dev/fuse the mount says FUSE is not available."""
    root = os.path.join(tmp, "drive")
    make_drive(root)
    with Emulator(tmp, root) as emu:
        for sig in (2, 15):
            m = Mount(tmp, emu)
            m.proc.send_signal(sig)
            check(wait_for(lambda: m.proc.poll() is not None, 15), "signal %d did not end the mount" % sig)
            check(m.proc.returncode == 0 and not mounted(m.point), "signal %d: rc %s" % (sig, m.proc.returncode))
            m.close()
            check("trovik: mount: unmounted %s\n" % os.path.realpath(m.point) in m.log(),
                  "signal %d: the mount did not say it unmounted" % sig, m.log())

        if shutil.which("unshare"):
            # Another mount namespace holds a copy of the mount: fusermount3 -u still ends the mount.
            m = Mount(tmp, emu)
            holder = subprocess.Popen(["unshare", "--mount", "--propagation", "private", "sleep", "60"],
                                      stderr=subprocess.DEVNULL)
            try:
                # Once unshare has run sleep, the copy is private: an unmount here leaves it be.
                copied = wait_for(lambda: cmdline(str(holder.pid)).startswith("sleep") and
                                  m.point in mount_points_of(holder.pid), 5)
                subprocess.run(["fusermount3", "-u", m.point], capture_output=True, timeout=30)
                if copied:
                    check(wait_for(lambda: m.proc.poll() is not None, 10),
                          "the mount outlived fusermount3 -u while another namespace held a copy")
                    check(m.proc.returncode == 0, "exit %s after the unmount" % m.proc.returncode, m.log())
            finally:
                holder.kill()
                holder.wait()
                m.close()

        point = tempfile.mkdtemp(prefix="mnt-", dir=tmp)
        try:
            rc, _, err = trovik(emu, "mount", "--daemon", "/Music", point)
            check(rc == 0 and mounted(point), "--daemon: rc %d, mounted %s" % (rc, mounted(point)), err)
            check(sorted(os.listdir(point)) == ["Aria.wav", "Bolero.wav", "Canon.wav", "Live"], "daemon mount")
            daemons = lambda: [p for p in os.listdir("/proc") if p.isdigit() and point in cmdline(p)]
            check(len(daemons()) == 1, "no daemon process", daemons())
            subprocess.run(["fusermount3", "-u", point], timeout=30)
            check(wait_for(lambda: not daemons(), 10), "the daemon outlived fusermount3 -u")
        finally:
            unmount(point)

        full = tempfile.mkdtemp(prefix="full-", dir=tmp)
        open(os.path.join(full, "here"), "w").close()
        for args, code, text in (
                (["mount", os.path.join(tmp, "nowhere")], 2, "No such file"),
                (["mount", full], 2, "not empty"),
                (["mount", os.path.join(full, "here")], 2, "not a folder"),
                (["mount", "/Nope", tempfile.mkdtemp(dir=tmp)], 1, "no such folder"),
                (["mount", "/Music/Aria.wav", tempfile.mkdtemp(dir=tmp)], 1, "not a folder"),
                (["mount", "/Music/../Live", tempfile.mkdtemp(dir=tmp)], 2, "not a valid drive path"),
                (["mount", "id:ABC!1", tempfile.mkdtemp(dir=tmp)], 2, "item id"),
                (["mount", "--dir-cache", "soon", full], 2, "--dir-cache"),
        ):
            rc, _, err = trovik(emu, *args)
            check(rc == code and text in err, "trovik %s: rc %d" % (" ".join(args), rc), err)
        with Mount(tmp, emu, "--allow-non-empty", "Music/", point=full) as m:
            check("Aria.wav" in os.listdir(m.point), "--allow-non-empty did not mount")
        check(os.path.exists(os.path.join(full, "here")), "the covered file is gone")

        if shutil.which("unshare"):
            # A private mount namespace whose /dev has no fuse device.
            script = 'mount -t tmpfs none /dev && exec "$@"'
            rc, _, err = run("unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh",
                             *trovik_argv(emu, "mount", tempfile.mkdtemp(dir=tmp)))
            if "unshare failed" not in err and "Operation not permitted" not in err:
                check(rc == 1 and "FUSE is not available" in err, "without /dev/fuse: rc %d" % rc, err)


# ---- the byte cache ---------------------------------------------------------------------------------

def random_files(root, count, size, seed):
    """count files of size random bytes in root/Lib; {name: bytes}."""
    rng = random.Random(seed)
    files = {"f%02d.bin" % i: rng.randbytes(size) for i in range(count)}
    os.makedirs(os.path.join(root, "Lib"), exist_ok=True)
    for name, data in files.items():
        with open(os.path.join(root, "Lib", name), "wb") as f:
            f.write(data)
    return files


def read_all(m, files):
    for name, data in files.items():
        with open(m.path(name), "rb") as f:
            check(f.read() == data, "%s read wrong on the mount" % name)


def chunk_files(cache_dir):
    return [os.path.join(d, n) for d, _, names in os.walk(os.path.join(cache_dir, "bytes")) for n in names
            if n.isdigit()]


@mount_case
def byte_cache_across_mounts(tmp):
    """Files read on one mount are read on the next from the cache: no download, but for a file changed
    on the drive between the two (read afresh) and a chunk cut short (fetched again); trovik cache
    shows what is kept, and clear empties it."""
    root, cache_dir = os.path.join(tmp, "drive"), os.path.join(tmp, "cache")
    files = random_files(root, 20, 1500000, 11)
    with Emulator(tmp, root) as emu:
        with Mount(tmp, emu, "--cache-dir", cache_dir, folder="/Lib") as m:
            read_all(m, files)
        out, _ = run_ok(emu, "cache", "--cache-dir", cache_dir)
        check("items     20 files, 40 chunks" in out and "%s/bytes" % cache_dir in out, "trovik cache", out)
        check(all(os.stat(p).st_mode & 0o777 == 0o600 for p in chunk_files(cache_dir)), "a chunk not 0600")
        files["f03.bin"] = random.Random(12).randbytes(1500000)
        with open(os.path.join(root, "Lib", "f03.bin"), "wb") as f:
            f.write(files["f03.bin"])
        os.utime(os.path.join(root, "Lib", "f03.bin"), (time.time() + 60, time.time() + 60))
        cut = sorted(chunk_files(cache_dir))[7]
        os.truncate(cut, 1000)
        before = len(emu.requests("download"))
        with Mount(tmp, emu, "--cache-dir", cache_dir, folder="/Lib") as m:
            read_all(m, files)
        again = emu.requests("download")[before:]
        check(len(again) == 2, "the second pass downloaded more than the changed file and the cut chunk",
              [r["path"] for r in again])
        before = len(emu.requests("download"))
        with Mount(tmp, emu, "--cache-dir", cache_dir, folder="/Lib") as m:
            read_all(m, files)
        check(len(emu.requests("download")) == before, "the third pass downloaded")
        out, _ = run_ok(emu, "cache", "clear", "--cache-dir", cache_dir)
        check(out.startswith("cleared ") and not chunk_files(cache_dir), "trovik cache clear", out)


@mount_case
def byte_cache_limit_and_unwritable_folder(tmp):
    """A cache of 8 MiB holds at most 8 MiB after 20 MiB were read; a cache folder that cannot be made is
    told once, and reads go on."""
    root, cache_dir = os.path.join(tmp, "drive"), os.path.join(tmp, "cache")
    files = random_files(root, 5, 4 << 20, 13)
    blocker = os.path.join(tmp, "not-a-folder")
    with open(blocker, "w") as f:
        f.write("a file where the cache folder would be\n")
    with Emulator(tmp, root) as emu:
        with Mount(tmp, emu, "--cache-dir", cache_dir, "--cache-max-size", "8M", folder="/Lib") as m:
            read_all(m, files)
        kept = sum(os.path.getsize(p) for p in chunk_files(cache_dir))
        check(0 < kept <= 8 << 20, "the 8 MiB cache holds %d bytes" % kept)
        with Mount(tmp, emu, "--cache-dir", os.path.join(blocker, "cache"), folder="/Lib") as m:
            read_all(m, files)
            log = m.log()
        check(log.count("cannot be written") == 1, "not one warning of the unwritable cache", log[-800:])


def mount_points_of(pid):
    """The mount points in the mount table of process pid ("" when it cannot be read)."""
    try:
        with open("/proc/%d/mountinfo" % pid) as f:
            return "\n".join(line.split()[4] for line in f)
    except OSError:
        return ""


def cmdline(pid):
    try:
        with open("/proc/%s/cmdline" % pid, "rb") as f:
            return f.read().decode("utf-8", "replace")
    except OSError:
        return ""


def trovik_argv(emu, *args):
    return [trovik_path(), "--settings", emu.settings] + endpoints(emu) + list(args)


@mount_case
def cleaned_names(tmp):
    """Names the library cleans (a control byte lists as "_") meeting another item's name, the
    item's that really has it or another cleaned one's: the mount shows every item, one under the
    name and the others under it tagged with their ids, and each file has its own item's size and
    exact bytes."""
    root = os.path.join(tmp, "drive")
    # folder, the name shown, the items' real names
    groups = [("Real", "a_b.wav", ["a\x01b.wav", "a_b.wav"]), ("Twins", "twin_.txt", ["twin\x01.txt", "twin\x02.txt"])]
    for folder, _, names in groups:
        for i, name in enumerate(names):
            write_wav(os.path.join(root, folder, name), seconds=0.01 * (i + 1))
    with Emulator(tmp, root) as emu, Mount(tmp, emu) as m:
        for folder, shown, names in groups:
            stem, ext = os.path.splitext(shown)
            tagged = re.escape(stem) + r" \([0-9a-f]{8}\)" + re.escape(ext)
            got = os.listdir(m.path(folder))
            check(len(got) == len(names) and shown in got and all(re.fullmatch(tagged, n) for n in got if n != shown),
                  "the mount's names", folder, got)
            data = [read_local(m.path(folder), n) for n in got]
            check([os.stat(m.path(os.path.join(folder, n))).st_size for n in got] == [len(b) for b in data],
                  "sizes differ from the bytes", folder)
            check(sorted(data) == sorted(read_local(root, os.path.join(folder, n)) for n in names),
                  "the names do not give each item's own bytes", folder)

if __name__ == "__main__":
    sys.exit(main(__doc__))

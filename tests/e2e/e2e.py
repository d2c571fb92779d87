#!/usr/bin/env python3
"""End-to-end tests: the trovik host, its libcurl transport and the library, against the Graph
emulator over loopback HTTP. Each case starts its own emulator on a free port and stops it.

    e2e.py --trovik PATH --emulator PATH CASE...   run cases (all of them with --all)
    e2e.py --list                                  print the case names
"""

import json
import os
import queue
import re
import shutil
import signal
import stat
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

from _common import *  # noqa: F401,F403


# ---- cases ----------------------------------------------------------------------------------------

@case
def validate_rotation(tmp):
    """validate writes the rotated refresh token back (under the key the file uses), adds an ID, warns on
    a settings file readable by others; the next run works only from the written-back file."""
    make_drive(os.path.join(tmp, "drive"))
    for runtime, key, other in (("ONEDRIVE", "refresh_token", "RefreshToken"),
                                ("ONEDRIVEB", "RefreshToken", "refresh_token")):
        with Emulator(tmp, os.path.join(tmp, "drive"), runtime=runtime) as emu:
            os.chmod(emu.settings, 0o644)
            old = dict(emu.account)
            stale = emu.settings + ".stale"
            shutil.copy(emu.settings, stale)
            out, err = run_ok(emu, "validate")
            with open(emu.settings) as f:
                new = json.load(f)
            check("readable by group or others" in err, "no warning for a 0644 settings file", err)
            check(stat.S_IMODE(os.stat(emu.settings).st_mode) == 0o600, "the rewritten file is not 0600")
            check(new[key] != old[key] and other not in new, "the rotated token was not written to " + key, new.keys())
            check(len(new.get("ID", "")) == 36 and new["ID"] in out, "no new ID written", out)
            check("RuntimeType " + runtime in out, "validate did not report the runtime type", out)
            no_secrets([out, err], secrets_of(emu, stale, emu.settings))

            rc, _, err = trovik(emu, "--verbose", "ls", settings=stale)
            check(rc == 4 and "invalid" in err, "the rotated-away token still works (rc %d)" % rc, err)
            out, err = run_ok(emu, "validate", "--json")
            answer = json.loads(out)
            check(answer.get("RuntimeType") == runtime and "ID" not in answer, "bad validation answer", out)
            check(answer.get(key) == "***", "the rotated token in the JSON answer is not masked", out)
            no_secrets([out, err], secrets_of(emu, emu.settings))
            run_ok(emu, "ls")


@case
def listing_pages(tmp):
    """ls and tree of a folder of 650 files over several pages, by path, by item id and through the
    handler table; progress on request, none with --quiet."""
    root = os.path.join(tmp, "drive")
    make_drive(root, big=650)
    with Emulator(tmp, root) as emu:
        out, _ = run_ok(emu, "ls", "/Big", "--json")
        names = [it["name"] for it in items_of(out)]
        check(len(names) == 651 and len(set(names)) == 651, "ls /Big gave %d items" % len(names))
        check(all(it["path"] == "/Big/" + it["name"] and it["parent_id"] == "/Big" for it in items_of(out)),
              "bad paths or parent ids")
        pages = [r["path"] for r in emu.requests("graph") if "/root:/Big:/children" in r["path"]]
        check(len(pages) == 4 and sum("skiptoken" in p for p in pages) == 3, "expected 4 pages", pages)

        big_id = next(it["id"] for it in items_of(run_ok(emu, "ls", "--json")[0]) if it["name"] == "Big")
        by_id = [it["name"] for it in items_of(run_ok(emu, "ls", "id:" + big_id, "--json")[0])]
        check(sorted(by_id) == sorted(names), "ls by item id differs from ls by path")

        out, _ = run_ok(emu, "--handler-table", "ls", "/Big")
        check(out.count(".wav\n") == 650 and "1 folder(s), 650 file(s)" in out, "handler-table ls differs",
              out[-200:])

        out, _ = run_ok(emu, "tree", "--json")
        listings = [json.loads(line) for line in out.splitlines()]
        check(len(listings) == 6, "tree --json printed %d listings" % len(listings))
        check(sum(len(l["items"]) for l in listings) == 3 + 651 + 1 + 0 + 4 + 1, "tree --json item count")
        out, _ = run_ok(emu, "tree")
        for path in ("/Big/clip0649.wav", "/Big/Sub/inner.wav", "/Music/Live/Encore.wav", "/Empty/"):
            check(path in out, "tree lacks " + path)
        check("5 folder(s), 655 file(s)" in out, "bad tree summary", out[-200:])

        _, err = run_ok(emu, "ls", "/Big", "--progress")
        check("4 page(s), 651 item(s)" in err, "no progress shown", err)
        _, err = run_ok(emu, "ls", "/Big", "--progress", "--quiet")
        check("page(s)" not in err, "progress shown despite --quiet", err)


@case
def tree_connections(tmp):
    """tree --jobs N lists 60 folders over at most N connections, each listing a folder at a time, and
    --jobs 1 over one (while each answer waits 10 ms, so the jobs overlap)."""
    root = os.path.join(tmp, "drive")
    for i in range(60):
        os.makedirs(os.path.join(root, "d%02d" % i, "inner"))
    with Emulator(tmp, root, extra=["--latency", "10"]) as emu:
        for jobs in (1, 8):
            before = emu.state()["connections"]
            out, _ = run_ok(emu, "tree", "--jobs", str(jobs))
            check("120 folder(s), 0 file(s)" in out, "bad tree summary", out[-200:])
            opened = emu.state()["connections"] - before - 1  # the state request has its own
            check(1 <= opened <= jobs, "tree --jobs %d opened %d connections for 121 listings" % (jobs, opened))


@case
def stream_range(tmp):
    """stream resolves files by path, id and entry JSON; --range fetches exactly the bytes asked for
    with 206 and Content-Range; folders and missing files are not found."""
    root = os.path.join(tmp, "drive")
    make_drive(root)
    with open(os.path.join(root, "Music", "Bolero.wav"), "rb") as f:
        data = f.read()
    size = len(data)
    with Emulator(tmp, root) as emu:
        answer = json.loads(run_ok(emu, "stream", "/Music/Bolero.wav", "--json")[0])
        check(answer["size"] == size and answer["name"] == "Bolero.wav" and answer["range"] is True,
              "bad stream answer", answer)
        check("tempauth=" in answer["url"] and "TROVIK-BEARER" not in answer["url"], "bad stream URL", answer)
        for entry in ("id:" + answer["id"], json.dumps({"path": "/Music/Bolero.wav"})):
            check(json.loads(run_ok(emu, "stream", entry, "--json")[0])["id"] == answer["id"], "entry " + entry)

        out_file = os.path.join(tmp, "bytes")
        for rng, first, last in (("0-43", 0, 43), ("100-", 100, size - 1), ("-10", size - 10, size - 1)):
            out, _ = run_ok(emu, "stream", "/Music/Bolero.wav", "--range", rng, "-o", out_file)
            with open(out_file, "rb") as f:
                got = f.read()
            check(got == data[first:last + 1], "range %s fetched the wrong bytes" % rng)
            check("HTTP 206, Content-Range: bytes %d-%d/%d" % (first, last, size) in out, "range report", out)
            check("tempauth=***" in out, "the stream URL is shown unmasked", out)

        for entry, message in (("/Music", "is a folder"), ("/Music/Missing.wav", "no such file")):
            rc, _, err = trovik(emu, "stream", entry)
            check(rc == 5 and message in err, "stream %s: rc %d" % (entry, rc), err)
        rc, _, err = trovik(emu, "stream", "/Music/Aria.wav", "--range", "999999-")
        check(rc == 5 and "416" in err, "an unsatisfiable range: rc %d" % rc, err)

        # A base Path: folder ids and entries are below it; the settings file named by the environment.
        based = os.path.join(tmp, "based.json")
        with open(emu.settings) as f:
            doc = json.load(f)
        doc["Path"] = "/Music"
        with open(based, "w") as f:
            json.dump(doc, f)
        os.chmod(based, 0o600)
        env = {"TROVIK_SETTINGS": based}
        names = [it["name"] for it in items_of(run_ok(emu, "ls", "--json", env=env)[0])]
        check(names == ["Aria.wav", "Bolero.wav", "Canon.wav", "Live"], "ls below the base Path", names)
        check(json.loads(run_ok(emu, "stream", "/Bolero.wav", "--json", env=env)[0])["id"] == answer["id"],
              "stream below the base Path")


def set_link(emu, **values):
    req = urllib.request.Request(emu.base + "/_emulator/link", data=json.dumps(values).encode(), method="PUT",
                                 headers={"Content-Type": "application/json"})
    urllib.request.urlopen(req, timeout=10).close()


def interrupted_copy(emu, target, at_least):
    """stream -o target, stopped with SIGINT once its part holds at_least bytes: (rc, stderr). The byte
    cache is off, so each copy downloads at the link's pace and can be stopped midway."""
    p = subprocess.Popen([trovik_path(), "--settings", emu.settings] + endpoints(emu) +
                         ["--quiet", "stream", "/Media/clip.bin", "-o", target, "--cache-max-size", "0"],
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline and p.poll() is None and (
            not os.path.exists(target + ".part") or os.path.getsize(target + ".part") < at_least):
        time.sleep(0.02)
    p.send_signal(signal.SIGINT)
    _, err = p.communicate(timeout=20)
    return p.returncode, err


@case
def stream_to_a_file(tmp):
    """stream -o FILE writes FILE.part and makes it FILE once whole: a stalled download and an
    interrupt leave FILE as it was and FILE.part with the bytes so far, and say so; --continue goes
    on from the part's end with a range request, showing the rate and the time left, or starts
    over, saying so, when the file on the drive has another size now."""
    mib = 1 << 20
    root = os.path.join(tmp, "drive")
    source = os.path.join(root, "Media", "clip.bin")
    os.makedirs(os.path.dirname(source))
    data = os.urandom(4 * mib)
    with open(source, "wb") as f:
        f.write(data)
    target = os.path.join(tmp, "clip.bin")
    part = target + ".part"
    with open(target, "wb") as f:
        f.write(b"the old copy")

    def target_is(content, what):
        with open(target, "rb") as f:
            check(f.read() == content, what)

    with Emulator(tmp, root, faults=["slow:delay=30,count=-1,on=download"]) as emu:
        rc, _, err = trovik(emu, "--quiet", "--stall-timeout", "1", "stream", "/Media/clip.bin", "-o", target)
        check(rc == 7 and "kept in %s; --continue goes on" % part in err, "a stalled copy: rc %d" % rc, err)
        check(os.path.exists(part), "the stalled copy left no part")
        target_is(b"the old copy", "a stalled copy replaced the file")
        urllib.request.urlopen(urllib.request.Request(emu.base + "/_emulator/faults", method="DELETE"),
                               timeout=10).close()

        set_link(emu, bandwidth_mbit=32)  # 4 MiB in about a second
        rc, err = interrupted_copy(emu, target, mib)
        have = os.path.getsize(part)
        check(rc == 130 and "kept in " + part in err, "an interrupted copy: rc %d" % rc, err)
        check(mib <= have < len(data), "the part holds %d bytes" % have)
        with open(part, "rb") as f:
            check(f.read() == data[:have], "the part is not the file's first bytes")
        target_is(b"the old copy", "an interrupted copy replaced the file")

        _, err = run_ok(emu, "--progress", "stream", "/Media/clip.bin", "-o", target, "--continue")
        check("going on with %s from byte %d of %d" % (part, have, len(data)) in err, "no word of going on", err)
        check(re.search(r"of 4\.0 MiB \(\d+%\), [\d.]+ [KM]iB/s, \d+ s left", err), "no rate or time left", err)
        target_is(data, "the continued copy differs from the file")
        check(not os.path.exists(part), "the part is left after a whole copy")
        check(emu.requests("download")[-1].get("range", "").startswith("bytes=%d-" % have),
              "--continue did not ask for the bytes from the part's end", emu.requests("download")[-1])

        rc, err = interrupted_copy(emu, target, mib)
        check(rc == 130 and os.path.exists(part), "the second interrupted copy: rc %d" % rc, err)
        with open(source, "ab") as f:
            f.write(b"grown on the drive")
        _, err = run_ok(emu, "--quiet", "stream", "/Media/clip.bin", "-o", target, "--continue")
        check("%s was copied from another version of the file" % part in err and "starting over" in err,
              "a changed file was not started over", err)
        target_is(data + b"grown on the drive", "the copy of the changed file differs")
        check(not os.path.exists(part), "the part is left after a whole copy")

        rc, _, err = trovik(emu, "stream", "/Media/clip.bin", "--continue")
        check(rc == 2 and "--continue" in err, "--continue without -o FILE: rc %d" % rc, err)


@case
def renewal_401(tmp):
    """A cached token refused with 401 is renewed once and the listing goes on; with access tokens too
    short-lived to cache, every operation grants, each with the refresh token rotated by the one
    before. Either way the latest refresh token lands in the settings file."""
    root = os.path.join(tmp, "drive")
    make_drive(root)
    table = [
        # faults, emulator options, 401 answers, refresh grants (tree makes 4 listings)
        (["expire:after=1"], [], 1, 2),
        ([], ["--token-lifetime", "30"], 0, 4),
    ]
    for faults, extra, refused, grants in table:
        with Emulator(tmp, root, faults=faults, extra=extra) as emu:
            out, err = run_ok(emu, "tree", "--jobs", "1")  # one listing at a time: the counts are exact
            check("/Music/Live/Encore.wav" in out, "tree incomplete", out)
            got_refused = [r for r in emu.requests("graph") if r["status"] == 401]
            got_grants = emu.state()["grants"]["refresh_token"]
            check((len(got_refused), got_grants) == (refused, grants), "%s %s: 401s and grants" % (faults, extra),
                  got_refused, got_grants)
            run_ok(emu, "ls")  # a new process: only the latest refresh token, written back, still works


@case
def throttling(tmp):
    """429 and 503 with Retry-After are retried by the transport; past its retries, or without
    Retry-After, the status reaches the library and its exit code."""
    root = os.path.join(tmp, "drive")
    make_drive(root)
    table = [
        # fault, options, exit code, answers with that status, message
        ("throttle:count=2,retry_after=0", [], 0, 2, ""),
        ("unavailable:count=1,retry_after=0", [], 0, 1, ""),
        ("throttle:on=token,count=1,retry_after=0", [], 0, 0, ""),
        ("throttle:count=5,retry_after=0", ["--retries", "2"], 6, 3, "HTTP 429"),
        ("unavailable:count=1", [], 7, 1, "HTTP 503"),
    ]
    for fault, opts, code, answers, message in table:
        with Emulator(tmp, root, faults=[fault]) as emu:
            rc, out, err = trovik(emu, "--verbose", *opts, "ls", "/Music")
            status = 429 if fault.startswith("throttle") else 503
            seen = [r for r in emu.requests("graph") if r["status"] == status]
            check(rc == code and len(seen) == answers and message in err,
                  "%s: rc %d, %d answers %d" % (fault, rc, len(seen), status), err)
            if code == 0:
                check("Canon.wav" in out, fault + ": listing incomplete", out)


@case
def invalid_grant(tmp):
    """A refused refresh token is reported with the token endpoint's description and the auth exit
    code; nothing secret is printed and the settings file is left alone."""
    root = os.path.join(tmp, "drive")
    make_drive(root)
    with Emulator(tmp, root, faults=["invalid_grant"]) as emu:
        with open(emu.settings) as f:
            before = f.read()
        for args in (["validate"], ["ls"], ["validate", "--json"]):
            rc, out, err = trovik(emu, "--verbose", *args)
            check(rc == 4 and "revoked by the emulator's invalid_grant switch" in err, "%s: rc %d" % (args, rc), err)
            no_secrets([out, err], secrets_of(emu, emu.settings))
        with open(emu.settings) as f:
            check(f.read() == before, "the settings file changed")


@case
def no_token_leaks(tmp):
    """Over a full session (validate, ls, tree, stream with a range, a 401 renewal) the emulator sees
    the access token only in Authorization headers of Graph calls, and never a marker; its detector
    does see a token put into a URL."""
    root = os.path.join(tmp, "drive")
    make_drive(root, big=250)
    with Emulator(tmp, root, faults=["expire:after=2"]) as emu:
        run_ok(emu, "validate")
        run_ok(emu, "tree")
        run_ok(emu, "--handler-table", "ls", "/Big")
        run_ok(emu, "stream", "/Music/Canon.wav", "--range", "0-99")
        state = emu.state()
        check(state["leaks"] == [], "the emulator saw a token outside the Authorization header", state["leaks"])
        graph = emu.requests("graph")
        downloads = emu.requests("download")
        check(graph and all(r["auth"] for r in graph), "a Graph call without Authorization")
        check(downloads and not any(r["auth"] for r in downloads), "the access token was sent to the download URL")
        check(any(r["status"] == 401 for r in graph), "the renewal path was not exercised")

        with open(emu.settings) as f:
            rt = json.load(f)["refresh_token"]
        form = urllib.parse.urlencode({"grant_type": "refresh_token", "refresh_token": rt, "scope": "Files.Read.All",
                                       "client_id": emu.account["ClientId"],
                                       "client_secret": emu.account["ClientSecret"]}).encode()
        with urllib.request.urlopen(emu.base + "/common/oauth2/v2.0/token", form, timeout=10) as r:
            token = json.load(r)["access_token"]
        try:
            urllib.request.urlopen(emu.base + "/v1.0/me/drive/root/children?access_token=" + token, timeout=10)
        except urllib.error.HTTPError:
            pass
        check(len(emu.state()["leaks"]) == 1, "the leak detector missed a token in the request line")


@case
def login(tmp):
    """login listens on loopback, prints the authorization URL, receives the code through the redirect,
    redeems it and writes a 0600 settings file that validates."""
    root = os.path.join(tmp, "drive")
    make_drive(root)
    with Emulator(tmp, root) as emu:
        secret_file = os.path.join(tmp, "secret")
        with open(secret_file, "w") as f:
            f.write(emu.account["ClientSecret"] + "\n")
        target = os.path.join(tmp, "new", "settings.json")
        cmd = [trovik_path(), "--settings", target] + endpoints(emu) + [
            "login", "--client-id", emu.account["ClientId"], "--client-secret-file", secret_file, "--wait", "30"]
        proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                text=True)
        lines = queue.Queue()
        reader = threading.Thread(target=lambda: [lines.put(l) for l in iter(proc.stdout.readline, "")]
                                  + [lines.put("")], daemon=True)
        reader.start()
        try:
            url, printed = None, []
            while url is None:
                try:
                    line = lines.get(timeout=15)
                except queue.Empty:
                    line = ""
                check(line, "login printed no authorization URL", "".join(printed))
                printed.append(line)
                if line.strip().startswith("http"):
                    url = line.strip()
            check(url.startswith(emu.base + "/common/oauth2/v2.0/authorize?"), "bad authorization URL", url)
            with urllib.request.urlopen(url, timeout=15) as r:
                page = r.read().decode()
            check("Signed in" in page, "the redirect page does not say signed in", page)
            proc.wait(timeout=30)
            reader.join(10)
            out, err = "", proc.stderr.read()
            while not lines.empty():
                out += lines.get()
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        check(proc.returncode == 0, "login exited %d" % proc.returncode, err)
        check(stat.S_IMODE(os.stat(target).st_mode) == 0o600, "the new settings file is not 0600")
        with open(target) as f:
            written = json.load(f)
        check(written["ClientId"] == emu.account["ClientId"] and written["refresh_token"], "bad settings", written)
        no_secrets(["".join(printed), out, err], secrets_of(emu, target))
        out, _ = run_ok(emu, "validate", settings=target)
        rc, _, err = trovik(emu, "login", "--client-id", "x", "--client-secret-file", secret_file, settings=target)
        check(rc == 1 and "--force" in err, "login replaced an existing settings file", err)


@case
def slow_answers(tmp):
    """A slow answer within the time-out is waited for; one beyond it ends with the network exit code."""
    root = os.path.join(tmp, "drive")
    make_drive(root)
    for delay, code in ((0.2, 0), (5, 7)):
        with Emulator(tmp, root, faults=["slow:delay=%s" % delay]) as emu:
            rc, _, err = trovik(emu, "--timeout", "2", "ls", "/Music")
            check(rc == code, "slow answer of %s s: rc %d" % (delay, rc), err)
            if code:
                check("timed out" in err.lower() or "timeout" in err.lower(), "no time-out message", err)


@case
def cli_basics(tmp):
    """Help, usage errors, info, redact and parse; no emulator needed."""
    page = os.path.join(tmp, "page.json")
    with open(page, "w") as f:
        json.dump({"value": [{"id": "A!1", "name": "x.wav", "size": 12, "file": {}},
                             {"id": "A!2", "name": "Folder", "folder": {"childCount": 0}}],
                   "@odata.nextLink": "https://graph.microsoft.com/v1.0/next"}, f)
    missing = os.path.join(tmp, "missing.json")
    table = [
        (["--help"], 0, "Exit codes"),
        (["info", "--json"], 0, '"caps":35'),
        (["redact", "https://u:p@h.example/x?refresh_token=abc&a=1"], 0, "https://h.example/x?refresh_token=***&a=1"),
        (["parse", page, "--parent", "P", "--json"], 0, '"parent_id":"P"'),
        (["parse", page], 0, "/Folder"),
        (["ls", "a", "b"], 2, "At Most 1"),
        (["frobnicate"], 2, "frobnicate"),
        (["ls", "--depth", "3"], 2, "--depth"),
        (["stream", "/x", "--range", "9-1"], 2, "--range takes"),
        (["--library", os.path.join(tmp, "none.so"), "info"], 1, "cannot load"),
        (["--settings", missing, "ls"], 1, "cannot read settings file"),
        (["login"], 2, "--client-id is required"),
    ] + [([name, "--help"], 0, "Usage: trovik " + name)
         for name in ("validate", "ls", "tree", "stream", "parse", "info", "redact", "login")]
    for args, code, text in table:
        rc, out, err = trovik(None, *args)
        check(rc == code and text in out + err, "trovik %s: rc %d" % (" ".join(args), rc), out[:300], err)
    info = json.loads(trovik(None, "info", "--json")[1])
    check(info["version"] == "1.0.0" and info["runtime_type"] == "ONEDRIVE" and info["table_caps"] == 35,
          "info differs from the handler table", info)


# ---- trovik serve -----------------------------------------------------------------------------------

if __name__ == "__main__":
    sys.exit(main(__doc__))

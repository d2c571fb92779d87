#!/usr/bin/env python3
"""End-to-end tests of one account shared by many trovik processes: servers, listings and
validations at once over one settings file, against the Graph emulator rotating refresh tokens with
revocation and expiring access tokens every few calls; and writers killed in the middle of a
write-back. Each case starts its own emulator on a free loopback port and stops it.

    accounts.py --trovik PATH --emulator PATH CASE...   run cases (all of them with --all)
    accounts.py --list                                  print the case names
"""

import json
import os
import random
import stat
import subprocess
import sys
import threading
import time

from _common import *  # noqa: F401,F403


def load_settings(path):
    """The settings file's JSON object; fails unless it parses and has mode 0600."""
    with open(path) as f:
        doc = json.load(f)
    check(isinstance(doc, dict), "the settings file holds no JSON object")
    check(stat.S_IMODE(os.stat(path).st_mode) == 0o600, "the settings file is not mode 0600",
          oct(os.stat(path).st_mode))
    return doc


def temp_files(settings):
    folder, name = os.path.split(settings)
    return [n for n in os.listdir(folder) if n.startswith(name + ".tmp.")]


def expire_every_few_calls(emu, stop):
    """Keeps an expire fault armed: an access token expires after a random 2 to 8 Graph calls. A
    fault is armed 0.2 s after the last one fired, so a request's retry after its renewal does not
    meet the next one (an access token that expires as soon as it is issued is no renewal)."""
    while not stop.wait(0.05):
        try:
            if not any(f["kind"] == "expire" for f in emu.state()["faults"]):
                if stop.wait(0.2):
                    break
                emu.post("/_emulator/faults", {"kind": "expire", "after": random.randint(2, 8)})
        except OSError:
            pass


def until(deadline, fn):
    def loop():
        while time.monotonic() < deadline:
            fn()
    return threading.Thread(target=loop)


# ---- cases ----------------------------------------------------------------------------------------

@case
def many_processes(tmp):
    """Two servers with a client each, three ls loops and three validate loops share one settings
    file for 30 s while the emulator expires access tokens every few calls and revokes every rotated
    refresh token: no answer 502, no command fails, and afterwards the file holds the live token."""
    root = os.path.join(tmp, "drive")
    make_drive(root)
    with Emulator(tmp, root) as emu:
        stop = threading.Event()
        arming = threading.Thread(target=expire_every_few_calls, args=(emu, stop))
        arming.start()
        statuses, exits, lock = {}, [], threading.Lock()
        try:
            # Each server must stop cleanly at the end of the block (Serve.stop checks it).
            with Serve(emu, "--cache-seconds", "0") as one, Serve(emu, "--cache-seconds", "0") as two:
                servers = [one, two]
                deadline = time.monotonic() + 30

                def ask(srv):
                    target = random.choice(["/Music/Aria.wav", "/Music/Bolero.wav", "/Music", "/Music?m3u"])
                    code = srv.raw(target)[0]
                    with lock:
                        statuses[code] = statuses.get(code, 0) + 1

                def run(*args):
                    rc, out, err = trovik(emu, *args, timeout=60)
                    with lock:
                        exits.append((args[0], rc, err.strip()[-300:]))

                workers = [until(deadline, lambda s=s: ask(s)) for s in servers]
                workers += [until(deadline, lambda: run("ls", "/Music")) for _ in range(3)]
                workers += [until(deadline, lambda: run("validate")) for _ in range(3)]
                for w in workers:
                    w.start()
                for w in workers:
                    w.join(90)
        finally:
            stop.set()
            arming.join(10)
        errs = "".join("".join(s.err) for s in servers)
        check(statuses and set(statuses) <= {200, 302}, "the servers answered other than 200 and 302",
              statuses, "\n".join(l for l in errs.splitlines() if " 502 " in l)[:3000])
        failed = [e for e in exits if e[1] != 0]
        check(exits and not failed, "%d of %d commands failed" % (len(failed), len(exits)), *failed[:5])
        state = emu.state()
        print("%d server answers %s, %d commands, %d refresh-token grants" % (
            sum(statuses.values()), statuses, len(exits), state["grants"]["refresh_token"]))
        check(state["grants"]["refresh_token"] >= 30, "too few renewals to tell anything", state["grants"])
        check(not state["leaks"], "the emulator saw secrets out of place", state["leaks"])
        check(state["live_refresh_tokens"] == 1, "more than one live refresh token", state)
        load_settings(emu.settings)
        rc, out, err = trovik(emu, "validate", timeout=60)
        check(rc == 0, "the file's refresh token is not the live one (validate exited %d)" % rc, err)
        check(not temp_files(emu.settings), "temporary files were left", temp_files(emu.settings))
        no_secrets([errs] + [e[2] for e in exits], secrets_of(emu, emu.settings))


@case
def killed_writer(tmp):
    """A command killed (SIGKILL) around its write-back, many times: the settings file is always the
    old or the new one, parses, keeps mode 0600; the lock is free at once; the next command works.
    A kill after the emulator rotated and before the rename loses the new token, which no client can
    prevent against a service that revokes the old one at once: such rounds are told apart (the file
    holds the old token and the emulator answered the grant), and the account is carried on by an
    emulator that accepts the old token. Every fourth command runs to its end and must store its
    rotation."""
    root = os.path.join(tmp, "drive")
    make_drive(root)
    emu = Emulator(tmp, root)
    settings = emu.settings
    rng = random.Random(7)
    rounds = kills = lost = 0
    deadline = time.monotonic() + 25
    try:
        while time.monotonic() < deadline and rounds < 48:
            rounds += 1
            before = load_settings(settings)
            grants_before = emu.state()["grants"]["refresh_token"]
            victim = subprocess.Popen([trovik_path(), "--settings", settings] + endpoints(emu) + ["ls", "/Music"],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
            if rounds % 4 == 0:
                check(victim.wait(60) == 0, "round %d: ls failed" % rounds)
                check(load_settings(settings)["refresh_token"] != before["refresh_token"],
                      "round %d: ls did not store its rotation" % rounds)
            else:
                # Kill as soon as the write-back's temporary file exists (plus up to 4 ms), or at
                # a random moment of the command's life.
                by_temp = rounds % 4 != 2
                delay = rng.uniform(0, 0.004) if by_temp else rng.uniform(0, 0.15)
                start = time.monotonic()
                while victim.poll() is None and time.monotonic() - start < 10:
                    if not by_temp or temp_files(settings):
                        time.sleep(delay)
                        break
                    time.sleep(0.0002)
                if victim.poll() is None:
                    victim.kill()
                    kills += 1
                victim.wait()

            after = load_settings(settings)
            check(set(after) == set(before) and after["ClientSecret"] == before["ClientSecret"],
                  "round %d: the settings file is neither old nor new" % rounds, after.keys())
            old = after["refresh_token"] == before["refresh_token"]
            t0 = time.monotonic()
            rc, out, err = trovik(emu, "validate", timeout=60)
            check(time.monotonic() - t0 < 15, "round %d: validate waited for a lock" % rounds)
            if rc == 4 and old and emu.state()["grants"]["refresh_token"] > grants_before + 1:
                lost += 1
                emu.stop()
                emu = Emulator(tmp, root, settings=settings, account=after)
                rc, out, err = trovik(emu, "validate", timeout=60)
            check(rc == 0, "round %d: the account no longer works (validate exited %d)" % (rounds, rc), err)
            check(not temp_files(settings), "round %d: temporary files were left" % rounds, temp_files(settings))
    finally:
        emu.stop()
    print("%d rounds, %d kills, %d lost between the emulator's rotation and the rename" % (rounds, kills, lost))
    check(kills >= 10, "too few kills to tell anything: %d" % kills)


if __name__ == "__main__":
    sys.exit(main(__doc__))

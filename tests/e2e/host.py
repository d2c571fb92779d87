#!/usr/bin/env python3
"""End-to-end cases of the host's command line as a new user meets it, and of its safety rules:
paths and ids, files and missing entries, messages, help, interrupts, settings files, proxies,
echoed secrets, next links that would leave the emulator, server-chosen text that would steer the
terminal, and the process's core-dump setting.

    host.py --trovik PATH --emulator PATH CASE...   run cases (all of them with --all)
    host.py --list                                  print the case names
"""

import http.server
import json
import os
import re
import signal
import socket
import stat
import subprocess
import sys
import threading
import time
import urllib.parse

from _common import *  # noqa: F401,F403


@case
def paths_ids_and_files(tmp):
    """Paths with or without solidi name one folder; id: names an item id; a file lists as its one
    entry; a missing entry is one short sentence with exit 5, the library's message with --verbose,
    naming the URL sent."""
    root = os.path.join(tmp, "drive")
    make_drive(root)
    with Emulator(tmp, root) as emu:
        want = sorted(it["name"] for it in items_of(run_ok(emu, "ls", "/Music", "--json")[0]))
        for arg in ("Music", "/Music/", "Music/"):
            got = sorted(it["name"] for it in items_of(run_ok(emu, "ls", arg, "--json")[0]))
            check(got == want, "ls %s differs from ls /Music" % arg, got)
        music_id = next(it["id"] for it in items_of(run_ok(emu, "ls", "--json")[0]) if it["name"] == "Music")
        for args in (("id:" + music_id,), ("--id", music_id)):
            got = sorted(it["name"] for it in items_of(run_ok(emu, "ls", *args, "--json")[0]))
            check(got == want, "ls %s differs from ls /Music" % " ".join(args), got)

        out, _ = run_ok(emu, "ls", "/Music/Bolero.wav")
        check("Bolero.wav" in out and "0 folder(s), 1 file(s)" in out, "ls of a file does not show it", out)
        entry = items_of(run_ok(emu, "ls", "/Music/Bolero.wav", "--json")[0])
        check(len(entry) == 1 and entry[0]["name"] == "Bolero.wav", "ls --json of a file", entry)

        rc, out, err = trovik(emu, "ls", "/Musik")
        check(rc == 5 and err.strip() == "trovik: ls: /Musik: no such file or folder",
              "ls of a missing folder: rc %d" % rc, err)
        check("graph.microsoft.com" not in err and "{" not in err, "a raw Graph error was printed", err)
        rc, _, err = trovik(emu, "ls", "/Musik", "--verbose")
        check(rc == 5 and "404" in err, "--verbose shows no library message", err)
        check(emu.base + "/v1.0/me/drive/root:/Musik:/children?$top=200 answered" in err,
              "the message does not name the URL sent", err)
        rc, _, err = trovik(emu, "ls", "/a/../b")
        check(rc == 2 and "not a valid drive path" in err, "a bad path is not a usage error: rc %d" % rc, err)


class EmulatorProcess:
    """The emulator as a new user starts it, its standard output in a file; exports holds the
    variables of the export lines it printed."""

    def __init__(self, tmp, root, *args):
        self.log = os.path.join(tmp, "emulator-%s.log" % os.urandom(3).hex())
        with open(self.log, "w") as out:
            self.proc = subprocess.Popen([sys.executable, emulator_path(), "--root", root, "--port", "0"] + list(args),
                                         stdout=out, stderr=subprocess.STDOUT)
        deadline, text = time.monotonic() + 15, ""
        while time.monotonic() < deadline and self.proc.poll() is None and "export TROVIK_SETTINGS" not in text:
            time.sleep(0.05)
            with open(self.log) as f:
                text = f.read()
        self.exports = dict(line[len("export "):].split("=", 1) for line in text.splitlines()
                            if line.startswith("export "))
        if "TROVIK_TOKEN_URL" not in self.exports:
            self.stop()
            raise Failure("the emulator printed no export lines", text)
        self.base = text.split("listening on ")[1].split()[0]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)


@case
def emulator_for_a_new_user(tmp):
    """The emulator prints its endpoints and settings file as export lines, after which trovik runs
    without options (an option beats its variable); a Graph root on this machine without the token
    URL, or the reverse, is a usage error naming the missing option; with --state a restarted
    emulator keeps the client, its secret and the refresh token rotated meanwhile, so the settings
    written before still work, and refuses a client secret other than the kept one."""
    root = os.path.join(tmp, "drive")
    make_drive(root)
    settings, state = os.path.join(tmp, "settings.json"), os.path.join(tmp, "emulator-state.json")
    emu = EmulatorProcess(tmp, root, "--write-settings", settings, "--state", state)
    try:
        graph_root, token_url = emu.base + "/v1.0", emu.base + "/common/oauth2/v2.0/token"
        check(emu.exports == {"TROVIK_GRAPH_ROOT": graph_root, "TROVIK_TOKEN_URL": token_url,
                              "TROVIK_SETTINGS": settings}, "the export lines", emu.exports)
        out, _ = run_ok(None, "ls", "/Music", env_extra=emu.exports)
        check("Bolero.wav" in out, "ls with the exported variables", out)
        out, _ = run_ok(None, "--graph-root", graph_root, "ls", "/Music",
                        env_extra=dict(emu.exports, TROVIK_GRAPH_ROOT="http://127.0.0.1:9/v1.0"))
        check("Bolero.wav" in out, "--graph-root does not beat $TROVIK_GRAPH_ROOT", out)
        for given, missing in ((["--graph-root", graph_root], "--token-url"), (["--token-url", token_url],
                                                                               "--graph-root")):
            rc, _, err = trovik(None, "--settings", settings, *given, "ls")
            check(rc == 2 and "but %s is not given" % missing in err, "%s alone: rc %d" % (given[0], rc), err)

        with open(settings) as f:
            first_token = json.load(f)["refresh_token"]
        run_ok(None, "validate", env_extra=emu.exports)
        with open(settings) as f:
            check(json.load(f)["refresh_token"] != first_token, "validate did not rotate the refresh token")
        check(stat.S_IMODE(os.stat(state).st_mode) == 0o600, "the state file is not 0600")
    finally:
        emu.stop()
    again = EmulatorProcess(tmp, root, "--state", state, "--write-settings", os.path.join(tmp, "other.json"))
    try:
        out, _ = run_ok(None, "--settings", settings, "--graph-root", again.base + "/v1.0", "--token-url",
                        again.base + "/common/oauth2/v2.0/token", "ls", "/Music")
        check("Bolero.wav" in out, "the restarted emulator refused the settings written before", out)
    finally:
        again.stop()
    p = subprocess.run([sys.executable, emulator_path(), "--root", root, "--state", state, "--client-secret", "other"],
                       capture_output=True, text=True, timeout=30)
    check(p.returncode == 2 and "--client-secret differs from the one kept in " + state in p.stderr,
          "a client secret other than the kept one: rc %d" % p.returncode, p.stderr)


@case
def help_and_usage(tmp):
    """Each command's help shows its own usage and options and points at trovik --help; the tables
    of commands and options in docs/commands.md are the ones the command line is made from."""
    rc, out, _ = trovik(None, "--help")
    check(rc == 0 and "--settings" in out and "Exit codes" in out and "mount" in out, "trovik --help", out)
    for name, own in (("ls", "--id"), ("tree", "--jobs"), ("stream", "--range"), ("serve", "--listen"),
                      ("mount", "--dir-cache"), ("login", "--client-id")):
        rc, out, _ = trovik(None, name, "--help")
        check(rc == 0 and own in out and "trovik --help" in out, "%s --help" % name, out)
        check("--connect-timeout" not in out and len(out.splitlines()) < 40,
              "%s --help repeats the global options" % name, out)
    for args, code, text in ((["ls", "a", "b"], 2, "At Most 1"), (["frobnicate"], 2, "frobnicate"),
                             (["ls", "--depth", "3"], 2, "--depth"), (["stream", "/x", "--range", "9-1"], 2, "--range"),
                             (["tree", "--jobs", "0"], 2, "--jobs")):
        rc, out, err = trovik(None, *args)
        check(rc == code and text in err, "trovik %s: rc %d" % (" ".join(args), rc), err)
    rc, reference, _ = trovik(None, "--markdown-reference")
    written = generated_block(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs",
                                           "commands.md"))
    check(rc == 0 and written == reference.strip(), "docs/commands.md's command tables are not the current ones",
          reference)


def generated_block(path):
    """The text between the markers around what trovik --markdown-reference wrote into the file at path."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    begin, end = "<!-- generated: trovik --markdown-reference -->", "<!-- end of generated text -->"
    check(text.count(begin) == 1 and text.count(end) == 1 and text.index(begin) < text.index(end),
          "%s has no single generated block" % path)
    return text[text.index(begin) + len(begin):text.index(end)].strip()


@case
def settings_files(tmp):
    """A FIFO is refused at once, not read forever; a syntax error names file, line and column; a
    loose mode is warned about once, before the file is rewritten with mode 0600."""
    fifo = os.path.join(tmp, "fifo.json")
    os.mkfifo(fifo)
    start = time.monotonic()
    rc, _, err = trovik(None, "--settings", fifo, "ls")
    check(rc == 1 and "regular file" in err and time.monotonic() - start < 10, "a FIFO settings file", err)

    bad = os.path.join(tmp, "bad.json")
    with open(bad, "w") as f:
        f.write('{\n  "RuntimeType": "ONEDRIVE",\n  "ClientId": oops\n}\n')
    os.chmod(bad, 0o600)
    rc, _, err = trovik(None, "--settings", bad, "ls")
    check(rc == 1 and (bad + ":3:") in err, "no FILE:LINE:COL for a syntax error", err)

    root = os.path.join(tmp, "drive")
    make_drive(root)
    with Emulator(tmp, root) as emu:
        os.chmod(emu.settings, 0o644)
        _, err = run_ok(emu, "validate")
        check(err.count("readable by group or others") == 1, "the loose-mode warning is not given once", err)
        check(stat.S_IMODE(os.stat(emu.settings).st_mode) == 0o600, "the rewritten file is not 0600")
        _, err = run_ok(emu, "ls")
        check("readable by group" not in err, "warned about a file trovik wrote itself", err)


@case
def tree_interrupted(tmp):
    """SIGINT during a tree into a file: the folders listed so far are in the file, whole rows, and the
    exit code is 130."""
    root = os.path.join(tmp, "drive")
    for i in range(30):
        write_wav(os.path.join(root, "F%02d" % i, "a.wav"), seconds=0.001)
    with Emulator(tmp, root, faults=["slow:delay=0.2,count=1000"]) as emu:
        out_path = os.path.join(tmp, "tree.txt")
        with open(out_path, "wb") as out:
            p = subprocess.Popen([trovik_path(), "--settings", emu.settings] + endpoints(emu) +
                                 ["tree", "--jobs", "1", "--quiet"], stdout=out, stderr=subprocess.PIPE)
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline and os.path.getsize(out_path) < 300:
                time.sleep(0.05)
            p.send_signal(signal.SIGINT)
            rc = p.wait(20)
        with open(out_path, encoding="utf-8") as f:
            text = f.read()
        check(rc == 130, "tree ended %d on SIGINT" % rc)
        check(text.endswith("\n") and "/F00/a.wav" in text and "/F29/a.wav" not in text,
              "the rows listed before SIGINT are not all in the file", text[-300:])


class Recorder(http.server.BaseHTTPRequestHandler):
    """A loopback server that records every request and answers with a script the test sets."""
    seen = []
    answer = staticmethod(lambda handler, body: (500, {}))

    def log_message(self, *a):
        pass

    def handle_one(self):
        body = self.rfile.read(int(self.headers.get("Content-Length") or 0)).decode("latin-1")
        Recorder.seen.append((self.command, self.path, dict(self.headers), body))
        status, doc = Recorder.answer(self, body)
        data = json.dumps(doc).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    do_GET = do_POST = handle_one


def recorder(host="127.0.0.1"):
    Recorder.seen = []
    srv = http.server.ThreadingHTTPServer((host, 0), Recorder)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    return srv, "http://%s:%d" % (host, srv.server_address[1])


def settings_for(tmp, secret, token):
    path = os.path.join(tmp, "s-%s.json" % os.urandom(3).hex())
    with open(path, "w") as f:
        json.dump({"RuntimeType": "ONEDRIVE", "ClientId": "00000000-0000-4000-8000-00000000e301",
                   "ClientSecret": secret, "refresh_token": token}, f)
    os.chmod(path, 0o600)
    return path


@case
def echoed_secrets_masked(tmp):
    """A token endpoint that echoes the request body: the client secret and the refresh token are
    masked in every message, in their raw, percent-encoded and form-encoded forms."""
    secret, token = "Sec+ret/ key!", "M.R3_BAY.-CANARY*Rt!x~"
    srv, base = recorder()
    Recorder.answer = staticmethod(lambda h, body: (400, {"error": "invalid_request", "error_description":
                                                          "echo: " + body}))
    try:
        s = settings_for(tmp, secret, token)
        for extra in ((), ("--verbose",)):
            rc, out, err = trovik(None, "--settings", s, "--token-url", base + "/token", "--graph-root",
                                  base + "/v1.0", *extra, "ls")
            check(rc != 0, "a refused grant succeeded")
            forms = [secret, token, urllib.parse.quote(secret, safe=""), urllib.parse.quote(token, safe=""),
                     urllib.parse.quote_plus(secret), urllib.parse.quote_plus(token)]
            for form in forms:
                check(form not in out + err, "a secret form was printed: " + form, err)
    finally:
        srv.shutdown()


@case
def next_links_stay_on_the_emulator(tmp):
    """Next links that point at the real Graph host outside the rewritten root are refused, never
    fetched with the emulator's token."""
    srv, base = recorder()
    sneaky = ["https://graph.microsoft.com/v1.0@evil.example/next", "https://graph.microsoft.com/v1.0%40evil/next",
              "https://graph.microsoft.com/beta/me/drive/root/children"]
    state = {"link": None}

    def answer(h, body):
        if h.command == "POST":
            return 200, {"access_token": "AT-canary-0001", "token_type": "Bearer", "expires_in": 3600}
        return 200, {"value": [{"id": "A!1", "name": "a.wav", "size": 1, "file": {}}],
                     "@odata.nextLink": state["link"]}

    Recorder.answer = staticmethod(answer)
    try:
        s = settings_for(tmp, "secret-0001", "refresh-0001")
        for link in sneaky:
            state["link"] = link
            Recorder.seen = []
            rc, _, err = trovik(None, "--settings", s, "--token-url", base + "/token", "--graph-root",
                                base + "/v1.0", "--verbose", "ls")
            check(rc != 0 and "refusing" in err, "next link %s was not refused (rc %d)" % (link, rc), err)
            check(len([r for r in Recorder.seen if r[0] == "GET"]) == 1, "unexpected requests", Recorder.seen)
    finally:
        srv.shutdown()


# What a terminal acts on: C0 controls but the newline and the tab, DEL, and C1 controls.
STEERING = re.compile("[\x00-\x08\x0b-\x1f\x7f-\x9f]")


@case
def server_text_never_steers_the_terminal(tmp):
    """A name holding a C1 CSI, and a next link that would set the terminal's title, clear the
    screen and overwrite the line, reach ls's table, its message (with and without --verbose) and
    serve's message with each control as '?' and the newlines of the table kept."""
    srv, base = recorder()
    state = {"link": None}

    def answer(h, body):
        if h.command == "POST":
            return 200, {"access_token": "AT-canary-0001", "token_type": "Bearer", "expires_in": 3600}
        return 200, {"value": [{"id": "A!1", "name": "a\u009b2J.wav", "size": 1, "file": {}},
                               {"id": "A!2", "name": "b.wav", "size": 1, "file": {}}],
                     "@odata.nextLink": state["link"]}

    Recorder.answer = staticmethod(answer)
    try:
        s = settings_for(tmp, "secret-0001", "refresh-0001")
        common = ["--settings", s, "--token-url", base + "/token", "--graph-root", base + "/v1.0"]
        out, _ = run_ok(None, *common, "ls")
        check(not STEERING.search(out) and "a?2J.wav" in out and len(out.splitlines()) == 4,
              "ls printed a control or lost a line", repr(out))
        for args in (["ls", "--json"], ["tree", "--json"]):  # JSON keeps the name, written as its escape
            out, _ = run_ok(None, *common, *args)
            names = [i["name"] for i in json.loads(out.splitlines()[0])["items"]]
            check(not STEERING.search(out) and "a\\u009b2J.wav" in out and names == ["a\u009b2J.wav", "b.wav"],
                  "%s printed a control or changed a name" % " ".join(args), repr(out))
        state["link"] = ("https://graph.microsoft.com/v1.0/me/drive/root/children?$skiptoken="
                         "\x1b]0;owned\x07\x1b[2J\rtrovik: all is well\u009b")
        for args in (["ls"], ["--verbose", "ls"], ["serve", "--listen", "127.0.0.1:0"]):
            rc, out, err = trovik(None, *common, *args)
            check(rc != 0 and "?]0;owned??[2J?trovik: all is well?" in err and not STEERING.search(out + err),
                  "%s: the next link reached the terminal as sent (rc %d)" % (" ".join(args), rc), repr(err))
    finally:
        srv.shutdown()


@case
def loopback_never_through_a_proxy(tmp):
    """With http_proxy and HTTP_PROXY set, plain-HTTP requests to the loopback emulator go direct: a
    listener at the proxy's address receives nothing."""
    proxy = socket.socket()
    proxy.bind(("127.0.0.2", 0))
    proxy.listen(8)
    proxy.settimeout(0.2)
    url = "http://127.0.0.2:%d" % proxy.getsockname()[1]
    root = os.path.join(tmp, "drive")
    make_drive(root)
    try:
        with Emulator(tmp, root) as emu:
            env = {"http_proxy": url, "HTTP_PROXY": url, "https_proxy": url, "ALL_PROXY": url, "no_proxy": ""}
            out, _ = run_ok(emu, "ls", "/Music", env_extra=env)
            check("Bolero.wav" in out, "ls through the proxy settings failed", out)
            try:
                conn, _ = proxy.accept()
                conn.close()
                check(False, "a request went to the proxy")
            except socket.timeout:
                pass
    finally:
        proxy.close()


@case
def no_core_dumps(tmp):
    """A running trovik has a core-file limit of 0 and is not dumpable."""
    p = subprocess.Popen([trovik_path(), "--settings", os.path.join(tmp, "s.json"), "login", "--client-id",
                          "x", "--wait", "20"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, env=dict(os.environ, TROVIK_CLIENT_SECRET="not-a-real-one"))
    try:
        deadline = time.monotonic() + 10
        limits = ""
        while time.monotonic() < deadline and "core" not in limits:
            time.sleep(0.1)
            with open("/proc/%d/limits" % p.pid) as f:
                limits = f.read()
        core = [line for line in limits.splitlines() if line.startswith("Max core file size")]
        check(core and core[0].split()[4] == "0", "the core-file limit is not 0", core)
        with open("/proc/%d/status" % p.pid) as f:
            uid_line = next(line for line in f if line.startswith("Uid:"))
        # A non-dumpable process's /proc files belong to root; as root that cannot be told apart.
        if os.geteuid() != 0:
            check(os.stat("/proc/%d/mem" % p.pid).st_uid == 0, "the process is dumpable", uid_line)
    finally:
        p.kill()
        p.wait()


if __name__ == "__main__":
    sys.exit(main(__doc__))

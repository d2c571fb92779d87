#!/usr/bin/env python3
"""Browser tests of the server's pages: headless Chromium, driven over its DevTools protocol through a
pipe (no debugging port is opened), against trovik serve and the Graph emulator on loopback. Each case
starts its own emulator, server and browser with an empty profile, and stops them.

    browser.py --trovik PATH --emulator PATH CASE...   run cases (all of them with --all)
    browser.py --list                                  print the case names

A case prints "SKIP: reason" and exits 77 when Chromium is missing. The screenshots of the folder
and the player page go to browser-artefacts beside the trovik binary (the build folder).
"""

import base64
import fcntl
import json
import os
import shutil
import subprocess
import sys
import threading
import time
import urllib.parse

from _common import *  # noqa: F401,F403


def artefacts():
    return os.path.join(os.path.dirname(os.path.abspath(trovik_path())), "browser-artefacts")


def wait_for(probe, what, timeout=15, every=0.05):
    """probe() until it gives something true, for at most timeout seconds; returns that value."""
    deadline = time.monotonic() + timeout
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure("timed out waiting for " + what, "last value: %r" % (value,))
        time.sleep(every)


# ---- sample drives --------------------------------------------------------------------------------

# Awkward names: spaces, &, <, quotes, non-ASCII, and markup that would open a script or a comment.
MIX = "Mix & <Match>"
MIX_FILES = ["a b.wav", "Tom & Jerry.wav", "<b>bold.wav", "say \"hi\" it's.wav", "Café Müller.wav",
             "<script>x<!--.wav", "notes & <todo>.txt", "broken.mp4"]
MIX_FOLDERS = ["Sub & \"Dir\"", "Ünïcødé ♫ Музыка"]


# Music/Run/ in the folder page's order, which takes runs of digits by their value (2 before 10).
RUN_FILES = ["1 One.wav", "2 Two.wav", "10 Ten.wav"]


def make_drive(root):
    """Music/Mix & <Match>/ with the awkward names (WAVs of one to four seconds, a text file, an MP4
    that is no video, two folders), and Music/Run/ with three one-second WAVs."""
    mix = os.path.join(root, "Music", MIX)
    for i, name in enumerate(MIX_FILES):
        path = os.path.join(mix, name)
        if name.endswith(".wav"):
            write_wav(path, seconds=1 + i % 4, freq=220 + 110 * i)
        else:
            with open(path, "wb") as f:
                f.write(b"not media: " + os.urandom(64).hex().encode())
    for name in MIX_FOLDERS:
        write_wav(os.path.join(mix, name, "inner.wav"), seconds=1)
    for name in RUN_FILES:
        write_wav(os.path.join(root, "Music", "Run", name), seconds=1)


def page_order(names):
    """Names in the folder page's first order, for names without digits: by name regardless of case."""
    return sorted(names, key=lambda n: (n.lower(), n))


def url_path(path):
    return urllib.parse.quote(path, safe="/-._~")


# ---- Chromium over the DevTools protocol ------------------------------------------------------------

def chromium_binary():
    return shutil.which("chromium") or shutil.which("chromium-browser")


class Chromium:
    """Headless Chromium with an empty profile, driven through --remote-debugging-pipe: it reads
    commands from its fd 3 and writes answers and events to its fd 4, each a JSON text ended by NUL."""

    def __init__(self, profile, log_path):
        exe = chromium_binary()
        if not exe:
            raise Skip("chromium is not installed")
        to_browser, commands = os.pipe()
        answers, from_browser = os.pipe()
        # Above the descriptors the child gets, so that placing them at 3 and 4 cannot clobber one.
        child_in = fcntl.fcntl(to_browser, fcntl.F_DUPFD_CLOEXEC, 10)
        child_out = fcntl.fcntl(from_browser, fcntl.F_DUPFD_CLOEXEC, 10)
        os.close(to_browser)
        os.close(from_browser)

        def place_pipes():
            os.dup2(child_in, 3)
            os.dup2(child_out, 4)

        args = [exe, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--user-data-dir=" + profile, "--remote-debugging-pipe", "--window-size=1280,800",
                "--autoplay-policy=no-user-gesture-required", "--mute-audio", "about:blank"]
        if os.geteuid() == 0:
            args.append("--no-sandbox")
        self.log = open(log_path, "wb")
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log,
                                     preexec_fn=place_pipes, close_fds=False)
        os.close(child_in)
        os.close(child_out)
        self.commands = commands
        self.answers_fd = answers
        self.lock = threading.Condition()
        self.answers, self.events, self.next_id = {}, [], 0
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        pending = b""
        while True:
            chunk = os.read(self.answers_fd, 65536)
            if not chunk:
                break
            pending += chunk
            *messages, pending = pending.split(b"\0")
            with self.lock:
                for raw in messages:
                    msg = json.loads(raw)
                    if "id" in msg:
                        self.answers[msg["id"]] = msg
                    else:
                        self.events.append(msg)
                self.lock.notify_all()
        with self.lock:
            self.closed = True
            self.lock.notify_all()

    def send(self, method, params=None, session=None, timeout=30):
        with self.lock:
            self.next_id += 1
            ident = self.next_id
        msg = {"id": ident, "method": method, "params": params or {}}
        if session:
            msg["sessionId"] = session
        os.write(self.commands, json.dumps(msg).encode() + b"\0")
        with self.lock:
            if not self.lock.wait_for(lambda: ident in self.answers or getattr(self, "closed", False), timeout):
                raise Failure("Chromium did not answer %s within %d s" % (method, timeout))
            if ident not in self.answers:
                raise Failure("Chromium ended while answering " + method)
            answer = self.answers.pop(ident)
        if "error" in answer:
            raise Failure("%s failed: %s" % (method, answer["error"]))
        return answer.get("result", {})

    def events_of(self, session, method=None):
        with self.lock:
            return [e for e in self.events if e.get("sessionId") == session and (method is None or e["method"] == method)]

    def stop(self):
        try:
            self.send("Browser.close", timeout=5)
        except Failure:
            pass
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        os.close(self.commands)
        self.reader.join(5)
        os.close(self.answers_fd)
        self.log.close()


class Page:
    """One tab of the browser, with its network log and its console."""

    def __init__(self, browser):
        self.browser = browser
        target = browser.send("Target.createTarget", {"url": "about:blank"})["targetId"]
        self.session = browser.send("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        for domain in ("Page", "Runtime", "Network", "Log"):
            self.send(domain + ".enable")
        # The page's own size whatever the window around it takes: the screenshots are of 1280 x 800.
        self.send("Emulation.setDeviceMetricsOverride", {"width": 1280, "height": 800, "deviceScaleFactor": 1,
                                                         "mobile": False})

    def send(self, method, params=None):
        return self.browser.send(method, params, session=self.session)

    def goto(self, url):
        loads = len(self.browser.events_of(self.session, "Page.loadEventFired"))
        self.send("Page.navigate", {"url": url})
        self.wait_loaded(loads)

    def wait_loaded(self, loads_before):
        wait_for(lambda: len(self.browser.events_of(self.session, "Page.loadEventFired")) > loads_before,
                 "the page to load")

    def eval(self, expr):
        r = self.send("Runtime.evaluate", {"expression": expr, "returnByValue": True, "awaitPromise": True})
        if "exceptionDetails" in r:
            raise Failure("script failed: " + expr, r["exceptionDetails"])
        return r["result"].get("value")

    def wait(self, expr, what, timeout=15):
        return wait_for(lambda: self.eval(expr), what, timeout)

    def key(self, key, code=None, key_code=0, text=None):
        params = {"key": key, "code": code or key, "windowsVirtualKeyCode": key_code}
        self.send("Input.dispatchKeyEvent", dict(params, type="keyDown", **({"text": text} if text else {})))
        self.send("Input.dispatchKeyEvent", dict(params, type="keyUp"))

    def press(self, name):
        codes = {"ArrowUp": 38, "ArrowDown": 40, "ArrowLeft": 37, "ArrowRight": 39, "Enter": 13, "Backspace": 8,
                 "Escape": 27}
        self.key(name, key_code=codes[name], text="\r" if name == "Enter" else None)

    def click(self, selector):
        """A real mouse click in the middle of the element that selector (a JS expression) gives."""
        rect = self.eval("(() => { const e = %s; e.scrollIntoView({block: 'center'});"
                         " const r = e.getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2]; })()"
                         % selector)
        for kind in ("mousePressed", "mouseReleased"):
            self.send("Input.dispatchMouseEvent",
                      {"type": kind, "x": rect[0], "y": rect[1], "button": "left", "clickCount": 1})

    def click_and_load(self, selector):
        loads = len(self.browser.events_of(self.session, "Page.loadEventFired"))
        self.click(selector)
        self.wait_loaded(loads)

    def screenshot(self, name):
        os.makedirs(artefacts(), exist_ok=True)
        data = base64.b64decode(self.send("Page.captureScreenshot", {"format": "png"})["data"])
        with open(os.path.join(artefacts(), name), "wb") as f:
            f.write(data)

    def requested(self):
        return [e["params"]["request"]["url"] for e in self.browser.events_of(self.session, "Network.requestWillBeSent")]

    def statuses(self):
        return [(e["params"]["response"]["url"], e["params"]["response"]["status"])
                for e in self.browser.events_of(self.session, "Network.responseReceived")]

    def check_clean(self, origin):
        """Every request went to the server's own origin; no script error, no refused resource (the
        security policy reports what it blocks to the console) and no failed load."""
        urls = self.requested()
        check(urls, "the browser made no request")
        # data: URLs are the browser's own media-control icons, never a request to a host.
        foreign = [u for u in urls if not (u.startswith(origin + "/") or u.startswith("data:"))]
        check(not foreign, "requests to another origin", *foreign)
        problems = [e["params"]["entry"] for e in self.browser.events_of(self.session, "Log.entryAdded")
                    if e["params"]["entry"]["level"] == "error"]
        problems += [e["params"] for e in self.browser.events_of(self.session, "Runtime.exceptionThrown")]
        check(not problems, "the page reported errors", *problems)


class Session:
    """The emulator, the server and a browser tab for one case."""

    def __init__(self, tmp):
        root = os.path.join(tmp, "drive")
        make_drive(root)
        self.emu = self.srv = self.browser = None
        try:
            self.browser = Chromium(os.path.join(tmp, "profile"), os.path.join(tmp, "chromium.log"))
            self.emu = Emulator(tmp, root)
            self.srv = Serve(self.emu, "/Music")
            self.page = Page(self.browser)
        except BaseException:
            self.close()
            raise
        self.origin = self.srv.base

    def url(self, path, query=""):
        return self.origin + url_path(path) + query

    def close(self):
        for part in (self.browser, self.srv, self.emu):
            if part:
                part.stop()

    def __enter__(self):
        return self

    def __exit__(self, exc_type, *exc):
        try:
            if exc_type is None:
                self.page.check_clean(self.origin)
        finally:
            self.close()


JS_ROW_NAMES = "Array.from(document.querySelectorAll('#entries tbody.list tr:not([hidden]) td.name a'))" \
               ".map(a => a.textContent)"


# ---- cases ----------------------------------------------------------------------------------------

@case
def folder_page_lists_the_folder(tmp):
    """The folder page of a folder of awkward names lists exactly its entries, folders first, each linked
    to its own path (folders) or its player (files); the breadcrumbs name the path."""
    with Session(tmp) as s:
        s.page.goto(s.url("/" + MIX))
        names = s.page.eval(JS_ROW_NAMES)
        check(names == page_order(MIX_FOLDERS) + page_order(MIX_FILES), "the rows are not the folder's entries",
              names)
        links = s.page.eval("Array.from(document.querySelectorAll('#entries tbody.list td.name a')).map(a => a.href)")
        want = [s.url("/%s/%s" % (MIX, n)) for n in page_order(MIX_FOLDERS)] + \
               [s.url("/%s/%s" % (MIX, n), "?play") for n in page_order(MIX_FILES)]
        check(links == want, "the links do not name the entries", *zip(links, want))
        crumbs = s.page.eval("Array.from(document.querySelectorAll('.crumbs li')).map(li => li.textContent)")
        check(crumbs == ["Music", MIX], "the breadcrumbs", crumbs)
        check(s.page.eval("document.title") == MIX, "the title", s.page.eval("document.title"))
        check(s.page.eval("document.querySelector('a[href$=\"?m3u\"]').href") == s.url("/" + MIX, "?m3u"),
              "no playlist link")
        s.page.screenshot("folder-page.png")


@case
def player_plays_and_seeks(tmp):
    """A click on a file opens its player page; the media element reaches readyState 2 or more on the
    file's streaming URL (answered 206 by range), and plays on after a seek to 80 %."""
    name = "say \"hi\" it's.wav"
    with Session(tmp) as s:
        s.page.goto(s.url("/" + MIX))
        s.page.click_and_load("Array.from(document.querySelectorAll('td.name a')).find(a => a.textContent === %s)"
                              % json.dumps(name))
        check(s.page.eval("location.href") == s.url("/%s/%s" % (MIX, name), "?play"), "not the player page",
              s.page.eval("location.href"))
        media = "document.getElementById('media')"
        check(s.page.eval(media + ".src") == s.url("/%s/%s" % (MIX, name)), "the media element's URL")
        s.page.wait(media + ".readyState >= 2 && " + media + ".duration > 0", "the media to load")
        duration = s.page.eval(media + ".duration")
        seek = duration * 0.8
        s.page.eval("%s.currentTime = %r; %s.play().then(() => true)" % (media, seek, media))
        s.page.wait("%s.currentTime > %r" % (media, seek + 0.1), "playback to go on after the seek")
        check(s.page.eval("document.getElementById('title').textContent") == name, "the player's title")
        ranges = [status for url, status in s.page.statuses() if url == s.url("/%s/%s" % (MIX, name))]
        check(206 in ranges, "the media was not fetched by range", ranges)
        s.page.screenshot("player-page.png")


@case
def play_folder_goes_on(tmp):
    """"Play folder" on the folder page starts the first playable file and goes on to the next at the end
    of each; the page's address, title and steps follow."""
    with Session(tmp) as s:
        s.page.goto(s.url("/Run"))
        s.page.click_and_load("Array.from(document.querySelectorAll('.tools a')).find(a => a.textContent === 'Play folder')")
        check(s.page.eval("document.getElementById('play-folder').getAttribute('aria-pressed')") == "true",
              "folder play is not on")
        first, second, last = RUN_FILES
        title = "document.getElementById('title').textContent"
        check(s.page.eval(title) == first, "not the first file", s.page.eval(title))
        for name in (second, last):
            s.page.wait("%s === %s" % (title, json.dumps(name)), "the next file: " + name, timeout=10)
        check(s.page.eval("location.href") == s.url("/Run/" + last, "?play#folder"), "the address",
              s.page.eval("location.href"))
        check(s.page.eval("document.title") == last + " \u2014 Run", "the title", s.page.eval("document.title"))
        check(s.page.eval("document.getElementById('prev').href") == s.url("/Run/" + second, "?play"), "the previous")
        check(s.page.eval("document.getElementById('next').hasAttribute('href')") is False, "a next after the last")
        s.page.wait("document.getElementById('media').ended", "the end of the folder", timeout=10)


@case
def keyboard_and_filter(tmp):
    """The first arrow key focuses the first entry, the next ones move the focus along the rows (the parent
    folder above the entries), Enter opens the focused folder and Backspace goes back up; the filter box
    keeps the matching rows only, and Enter opens a single match."""
    first, second = page_order(MIX_FOLDERS)
    with Session(tmp) as s:
        s.page.goto(s.url("/" + MIX))
        focused = "document.activeElement.textContent"
        for key, want in (("ArrowDown", first), ("ArrowUp", "Parent folder"), ("ArrowDown", first),
                          ("ArrowDown", second), ("ArrowUp", first)):
            s.page.press(key)
            check(s.page.eval(focused) == want, key + " did not focus " + want, s.page.eval(focused))
        loads = len(s.browser.events_of(s.page.session, "Page.loadEventFired"))
        s.page.press("Enter")
        s.page.wait_loaded(loads)
        check(s.page.eval("location.href") == s.url("/%s/%s" % (MIX, first)), "Enter did not open the folder")
        loads = len(s.browser.events_of(s.page.session, "Page.loadEventFired"))
        s.page.press("Backspace")
        s.page.wait_loaded(loads)
        check(s.page.eval("location.href") == s.url("/" + MIX), "Backspace did not go up")

        s.page.click("document.getElementById('filter')")
        s.page.send("Input.insertText", {"text": "JERRY"})
        check(s.page.eval(JS_ROW_NAMES) == ["Tom & Jerry.wav"], "the filter", s.page.eval(JS_ROW_NAMES))
        s.page.send("Input.insertText", {"text": "x"})
        check(s.page.eval("!document.getElementById('no-match').hidden"), "no word for no match")
        s.page.press("Backspace")
        loads = len(s.browser.events_of(s.page.session, "Page.loadEventFired"))
        s.page.press("Enter")
        s.page.wait_loaded(loads)
        check(s.page.eval("location.href") == s.url("/%s/Tom & Jerry.wav" % MIX, "?play"), "Enter did not open it")


@case
def sort_by_size_and_date(tmp):
    """The column buttons sort by size (largest first, then smallest) and by date, folders first; the
    order holds when the page is opened again."""
    with Session(tmp) as s:
        s.page.goto(s.url("/" + MIX))
        sizes = "Array.from(document.querySelectorAll('#entries tbody.list tr.file')).map(r => Number(r.dataset.size))"
        folders_first = ("(() => { const rows = Array.from(document.querySelectorAll('#entries tbody.list tr'));"
                         " const f = rows.filter(r => r.classList.contains('dir')).length;"
                         " return rows.slice(0, f).every(r => r.classList.contains('dir')); })()")
        s.page.click("document.querySelector('button[data-sort=size]')")
        down = s.page.eval(sizes)
        check(down == sorted(down, reverse=True) and len(set(down)) > 2, "not largest first", down)
        check(s.page.eval(folders_first), "folders are not first")
        s.page.click("document.querySelector('button[data-sort=size]')")
        check(s.page.eval(sizes) == sorted(down), "not smallest first", s.page.eval(sizes))
        check(s.page.eval("document.querySelector('th.size').getAttribute('aria-sort')") == "ascending", "aria-sort")
        s.page.goto(s.url("/" + MIX))
        check(s.page.eval(sizes) == sorted(down), "the order did not hold", s.page.eval(sizes))
        s.page.click("document.querySelector('button[data-sort=date]')")
        dates = s.page.eval("Array.from(document.querySelectorAll('#entries tbody.list tr.file'))"
                            ".map(r => Number(r.dataset.date))")
        check(dates == sorted(dates, reverse=True), "not newest first", dates)
        s.page.click("document.querySelector('button[data-sort=name]')")
        check(s.page.eval(JS_ROW_NAMES) == page_order(MIX_FOLDERS) + page_order(MIX_FILES), "back to names")


@case
def unplayable_offers_download(tmp):
    """A file the browser cannot play (an MP4 that is no video, a text file) offers the download and the
    folder's playlist instead of a player."""
    with Session(tmp) as s:
        for name, has_media in (("broken.mp4", True), ("notes & <todo>.txt", False)):
            s.page.goto(s.url("/%s/%s" % (MIX, name), "?play"))
            check(s.page.eval("!!document.getElementById('media')") == has_media, "the media element", name)
            s.page.wait("!document.getElementById('cannot').hidden", "the offer of a download: " + name)
            links = s.page.eval("Array.from(document.querySelectorAll('#cannot a')).map(a => a.href)")
            check(links == [s.url("/%s/%s" % (MIX, name)), s.url("/" + MIX, "?m3u")], "the offered links", links)
            if has_media:
                check(s.page.eval("document.getElementById('media').hidden"), "the broken player is still shown")


if __name__ == "__main__":
    sys.exit(main(__doc__))

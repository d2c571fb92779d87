"""What the handler threads share: the account and its tokens, the armed faults, the link model
(latency, cost per listed item, download bandwidth), the request log and the leak record.

Everything here stays bounded by what the run's clients are granted, not by how many requests they
send: the request log and the list of leaks keep their latest entries (the counters keep counting),
download URLs are checked by their signature and never remembered, and the leak check finds the
secrets in a request by looking its words up in a set."""

import base64
import collections
import hashlib
import hmac
import json
import os
import re
import secrets
import sys
import threading
import time
import urllib.parse

import emu_faults
from emu_wire import DRIVE_ID, MARKER

LOG_LIMIT = 100_000
LEAK_LIMIT = 1_000
# Words of a request that may be a secret. Every secret the emulator issues is one such word; a
# secret given on the command line with other characters is searched for as a substring instead.
WORD = re.compile(r"[A-Za-z0-9._~-]+")
TEMPAUTH = re.compile(r"v1\.\d{10,16}\.[A-Za-z0-9_-]{43}")
LINK_KEYS = ("latency_ms", "item_cost_us", "bandwidth_mbit")


def client_of(user_agent):
    """The client a request came from, by the first product of its User-Agent ("rclone", "trovik")."""
    product = (user_agent or "").strip().split(" ", 1)[0].split("/", 1)[0].lower()
    return product or "unknown"


class Secrets:
    """The secrets of the run, found in a text by a set lookup per word of the text."""

    def __init__(self):
        self.words = set()
        self.odd = []  # secrets with characters outside WORD

    def add(self, *values):
        for value in values:
            if not value:
                continue
            if WORD.fullmatch(value):
                self.words.add(value)
            elif value not in self.odd:
                self.odd.append(value)

    def found_in(self, text):
        if any(word in self.words or word.strip(".") in self.words for word in WORD.findall(text)):
            return True
        return any(s in text for s in self.odd)


def load_identity(path):
    """The identity a --state file keeps (see State.identity), or None when there is no such file yet;
    ValueError when it cannot be read as one."""
    try:
        with open(path) as f:
            kept = json.load(f)
    except FileNotFoundError:
        return None
    except (OSError, ValueError) as exc:
        raise ValueError("%s: %s" % (path, exc)) from None
    texts = ("client_id", "client_secret", "drive_id")
    ok = (isinstance(kept, dict) and all(isinstance(kept.get(k), str) for k in texts)
          and isinstance(kept.get("refresh_tokens"), list) and isinstance(kept.get("access_tokens"), dict))
    if not ok:
        raise ValueError("%s is not a state file of the emulator" % path)
    if kept["drive_id"] != DRIVE_ID.lower():
        raise ValueError("%s keeps drive %s; this emulator serves drive %s"
                         % (path, kept["drive_id"], DRIVE_ID.lower()))
    return kept


class State:
    def __init__(self, args, kept=None):
        """kept: the identity loaded from args.state, which the client and tokens of args join."""
        self.lock = threading.Lock()
        self.client_id = kept["client_id"] if kept else args.client_id
        self.client_secret = kept["client_secret"] if kept else args.client_secret
        # An ordered set: the last one is the newest, the one --write-settings writes.
        self.refresh_tokens = dict.fromkeys((kept or {}).get("refresh_tokens", []))
        if args.refresh_token:
            self.refresh_tokens[args.refresh_token] = None
        self.rotate = not args.no_rotate
        self.lifetime = args.token_lifetime
        now = time.time()
        # token -> expiry time
        self.access = {t: e for t, e in (kept or {}).get("access_tokens", {}).items() if e > now}
        self.codes = {}  # code -> (redirect_uri, scope, expiry)
        self.secrets = Secrets()
        self.secrets.add(self.client_secret, *self.refresh_tokens, *self.access)
        self.state_file = args.state
        self.save_lock = threading.Lock()  # saves in the order of the changes they record
        self.faults = list(args.fault or [])  # checked and armed by the command-line parser
        self.link = {"latency_ms": float(args.latency), "item_cost_us": float(args.item_cost),
                     "bandwidth_mbit": float(args.bandwidth)}
        self.log = collections.deque(maxlen=LOG_LIMIT)
        self.requests = 0
        self.connections = 0  # connections accepted (TLS or not), so a client's reuse can be counted
        self.leaks = collections.deque(maxlen=LEAK_LIMIT)
        self.leak_counts = {}  # client -> problem -> count
        self.grants = {"refresh_token": 0, "authorization_code": 0}
        self.download_key = secrets.token_bytes(32)
        self.download_lifetime = args.download_lifetime

    # ---- requests and leaks ------------------------------------------------------------------------

    def count_connection(self):
        with self.lock:
            self.connections += 1

    def log_request(self, entry):
        with self.lock:
            self.requests += 1
            entry["seq"] = self.requests
            self.log.append(entry)

    def record_leaks(self, entry, problems):
        with self.lock:
            per_client = self.leak_counts.setdefault(entry["client"], {})
            for p in problems:
                self.leaks.append({"seq": entry["seq"], "kind": entry["kind"], "client": entry["client"], "problem": p})
                per_client[p] = per_client.get(p, 0) + 1

    def leak_problems(self, kind, line, headers, body):
        """What a request carries outside the places allowed for it: secrets or the bearer marker in
        the request line, in headers other than Authorization, or in a body other than the token
        endpoint's form; a tempauth anywhere but a download's request line; a bearer sent to the
        download, token or authorize endpoints (client authentication by Basic is allowed at the
        token endpoint)."""
        problems = []
        decoded = urllib.parse.unquote(line)
        if MARKER in decoded:
            problems.append("bearer marker in the request line")
        if self.secrets.found_in(decoded):
            problems.append("a token or secret in the request line")
        if kind != "download" and TEMPAUTH.search(decoded):
            problems.append("a download tempauth in the request line")
        for name, value in headers.items():
            if name.lower() == "authorization":
                continue
            if MARKER in value or self.secrets.found_in(value) or TEMPAUTH.search(value):
                problems.append("a token or secret in header " + name)
        auth = headers.get("Authorization") or ""
        if auth and kind in ("download", "token", "authorize"):
            if not (kind == "token" and auth[:6].lower() == "basic "):
                problems.append("an Authorization header sent to the %s endpoint" % kind)
        if kind != "token" and body:
            text = body.decode("utf-8", "replace")
            if MARKER in text or self.secrets.found_in(text):
                problems.append("a token or secret in the request body")
        return problems

    # ---- faults and the link model -----------------------------------------------------------------

    def arm(self, faults):
        """Checks every fault first, then arms them all (or none, raising FaultError)."""
        armed = [emu_faults.arm(f) for f in faults]
        with self.lock:
            self.faults.extend(armed)
        return len(armed)

    def take_fault(self, kinds, where, applies=None):
        """The first armed fault of one of kinds that applies to requests of kind where (and passes
        applies, when given); uses it up."""
        with self.lock:
            for fault in self.faults:
                if (fault["kind"] in kinds and fault.get("on", "graph") in (where, "any")
                        and (applies is None or applies(fault))):
                    if fault.get("count", 1) > 0:
                        fault["count"] -= 1
                    self.faults = [f for f in self.faults if f.get("count", 1) != 0]
                    return dict(fault)
        return None

    def set_link(self, values):
        if not isinstance(values, dict):
            raise ValueError("the link is a JSON object with any of " + ", ".join(LINK_KEYS))
        checked = {}
        for key, value in values.items():
            if key not in LINK_KEYS:
                raise ValueError("unknown link setting %r (known: %s)" % (key, ", ".join(LINK_KEYS)))
            if isinstance(value, bool) or not isinstance(value, (int, float)) or not 0 <= value < float("inf"):
                raise ValueError("%s must be a number of at least 0, not %r" % (key, value))
            checked[key] = float(value)
        with self.lock:
            self.link.update(checked)
            return dict(self.link)

    def link_now(self):
        with self.lock:
            return dict(self.link)

    # ---- the identity a restarted emulator keeps (--state) -----------------------------------------

    def identity(self):
        """What a client's settings and the tokens it holds depend on."""
        now = time.time()
        with self.lock:
            return {"client_id": self.client_id, "client_secret": self.client_secret, "drive_id": DRIVE_ID.lower(),
                    "refresh_tokens": list(self.refresh_tokens),
                    "access_tokens": {t: e for t, e in self.access.items() if e > now}}

    def newest_refresh_token(self):
        with self.lock:
            return next(reversed(self.refresh_tokens), None)

    def save(self):
        """Writes the identity to the --state file (mode 0600, replaced whole), when there is one."""
        if not self.state_file:
            return
        with self.save_lock:
            tmp = self.state_file + ".tmp"
            try:
                fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
                with os.fdopen(fd, "w") as f:
                    json.dump(self.identity(), f, indent=2)
                    f.write("\n")
                    f.flush()
                    os.fsync(f.fileno())
                os.replace(tmp, self.state_file)
            except OSError as exc:
                sys.stderr.write("graph-emulator: cannot save the state in %s: %s\n" % (self.state_file, exc))

    # ---- tokens ------------------------------------------------------------------------------------

    def issue(self, scope):
        access = "EwA" + secrets.token_urlsafe(48)
        refresh = "M.C5" + secrets.token_urlsafe(64)
        with self.lock:
            self.access[access] = time.time() + self.lifetime
            self.secrets.add(access, refresh)
            self.refresh_tokens[refresh] = None
        return {
            "token_type": "Bearer",
            "scope": scope or "Files.Read.All",
            "expires_in": self.lifetime,
            "ext_expires_in": self.lifetime,
            "access_token": access,
            "refresh_token": refresh,
        }

    def add_code(self, code, entry):
        with self.lock:
            self.codes[code] = entry
            self.secrets.add(code)

    def check_access(self, token):
        """None when the token may call Graph, else the 401 message."""
        with self.lock:
            expiry = self.access.get(token)
            if expiry is None:
                return "Access token validation failure. Invalid audience." if token else "Access token is empty."
            if expiry <= time.time():
                return "Lifetime validation failed, the token is expired."
            for fault in self.faults:
                if fault["kind"] == "expire":
                    if fault["after"] <= 0:
                        self.faults.remove(fault)
                        self.access[token] = 0
                        return "Lifetime validation failed, the token is expired."
                    fault["after"] -= 1
                    break
        return None

    # ---- download URLs -----------------------------------------------------------------------------

    def _signed(self, item_id, issued_ms):
        sig = hmac.new(self.download_key, ("%s|%d" % (item_id, issued_ms)).encode(), hashlib.sha256).digest()
        return "v1.%d.%s" % (issued_ms, base64.urlsafe_b64encode(sig).decode().rstrip("="))

    def tempauth(self, item_id):
        """A tempauth for a download URL: its issue time in milliseconds, signed with the item id."""
        return self._signed(item_id, int(time.time() * 1000))

    def download_lifetime_now(self):
        """Seconds a download URL lives after its issue: the shorter of --download-lifetime and the
        lifetime of any armed expire_downloads fault."""
        with self.lock:
            armed = [float(f["lifetime"]) for f in self.faults if f["kind"] == "expire_downloads"]
        return min([float(self.download_lifetime)] + armed)

    def tempauth_ok(self, item_id, token):
        """None when the tempauth is good for item_id now, else why not ("forged" or "expired")."""
        try:
            _, issued, _ = token.split(".", 2)
            issued_ms = int(issued)
        except ValueError:
            return "forged"
        if not hmac.compare_digest(self._signed(item_id, issued_ms), token):
            return "forged"
        return None if time.time() < issued_ms / 1000.0 + self.download_lifetime_now() else "expired"

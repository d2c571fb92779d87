#!/usr/bin/env python3
"""A local emulator of the OneDrive part of Microsoft Graph v1.0 and of the identity platform's
token endpoint, serving a folder of this machine as a personal drive on 127.0.0.1.

Standard library only. It serves:

  POST /<tenant>/oauth2/v2.0/token       refresh-token and authorization-code grants
  GET  /<tenant>/oauth2/v2.0/authorize   redirects straight back to a loopback redirect_uri with a code
  GET  /v1.0/me/drive/root[/children]
  GET  /v1.0/me/drive/root:/<path>[:][/children]   (":/children" for the children of a path)
  GET  /v1.0/me/drive/items/<id>[/children]
  GET  /download/<id>?tempauth=...        the file's bytes, with HTTP Range (206 and Content-Range)
  GET  /_emulator/state                   counters, recorded leaks, the faults still armed
  GET  /_emulator/requests                the request log (no secrets in it)
  POST /_emulator/faults                  arm faults (a JSON object or a list of them)
  DELETE /_emulator/faults                disarm every fault

Children are paged with $top and $skiptoken. Next links are written under the real Graph service
root (https://graph.microsoft.com/v1.0), as the service writes them; a client that talks to the
emulator rewrites that prefix to the emulator's address.

Every Graph call must carry "Authorization: Bearer <access token>". Any request whose request line,
other headers or body (outside the token endpoint's form) carries an access token, a refresh token,
the client secret or the bearer marker is recorded as a leak, as is an Authorization header sent to
the download or token endpoints.

Fault switches (--fault KIND[:key=value,...], or POST /_emulator/faults {"kind": ..., ...}):
  expire         after=N: the access token presented on the (N+1)-th authorised Graph call from now
                 has expired (401); one shot
  invalid_grant  count=N (default: until disarmed): refresh-token grants answer invalid_grant
  throttle       status=429, retry_after=1, count=1, on=graph: answer with that status and Retry-After
  unavailable    status=503, count=1, on=graph: answer 503 (Retry-After only when retry_after= is set)
  slow           delay=SECONDS, count=1, on=graph: wait before answering
  expire_downloads  lifetime=SECONDS (default 1): while armed, download URLs are valid for that long
                 after they were issued (URLs issued earlier included); until disarmed
"on" is one of graph, token, download or any.

A download URL's tempauth carries the time it was issued, signed; it is valid for
--download-lifetime seconds (default 3600) after that, or for the shorter lifetime of an armed
expire_downloads fault. An expired or forged tempauth answers 401.
"""

import argparse
import base64
import hashlib
import hmac
import http.server
import json
import mimetypes
import os
import secrets
import sys
import threading
import time
import urllib.parse
import uuid

GRAPH_SERVICE_ROOT = "https://graph.microsoft.com/v1.0"
DRIVE_ID = "4E1A5C0FFEE0B1A5"
DEFAULT_TOP = 200
MAX_TOP = 1000
MARKER = "TROVIK-BEARER"


def iso8601(ts):
    """Seconds since the epoch as Graph writes times: UTC with milliseconds and a Z."""
    t = time.gmtime(ts)
    return time.strftime("%Y-%m-%dT%H:%M:%S", t) + ".%03dZ" % int((ts % 1) * 1000)


def graph_error(code, message):
    return {
        "error": {
            "code": code,
            "message": message,
            "innerError": {
                "date": time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime()),
                "request-id": str(uuid.uuid4()),
                "client-request-id": str(uuid.uuid4()),
            },
        }
    }


def oauth_error(code, description):
    return {
        "error": code,
        "error_description": description,
        "error_codes": [],
        "timestamp": time.strftime("%Y-%m-%d %H:%M:%SZ", time.gmtime()),
        "trace_id": str(uuid.uuid4()),
        "correlation_id": str(uuid.uuid4()),
    }


def parse_fault(text):
    """KIND[:key=value,...] into a fault dictionary."""
    kind, _, rest = text.partition(":")
    fault = {"kind": kind.strip()}
    for pair in filter(None, (p.strip() for p in rest.split(","))):
        key, _, value = pair.partition("=")
        try:
            fault[key] = json.loads(value)
        except ValueError:
            fault[key] = value
    return fault


class Drive:
    """The served folder: ids, driveItem JSON and file hashes."""

    def __init__(self, root):
        self.root = os.path.realpath(root)
        self.lock = threading.Lock()
        self.ids = {"": DRIVE_ID + "!101"}
        self.paths = {DRIVE_ID + "!101": ""}
        self.next_num = 102
        self.hash_cache = {}
        self.versions = {}

    def id_of(self, rel):
        with self.lock:
            if rel not in self.ids:
                item_id = "%s!%d" % (DRIVE_ID, self.next_num)
                self.next_num += 1
                self.ids[rel] = item_id
                self.paths[item_id] = rel
            return self.ids[rel]

    def rel_of_id(self, item_id):
        with self.lock:
            return self.paths.get(item_id)

    def local(self, rel):
        """The local file of a drive path, or None when it lies outside the root or is missing."""
        full = os.path.realpath(os.path.join(self.root, rel)) if rel else self.root
        if full != self.root and not full.startswith(self.root + os.sep):
            return None
        return full if os.path.exists(full) else None

    @staticmethod
    def normalise(path):
        """A decoded drive path ("/Music/a.wav") as a relative path, or None when it is not acceptable."""
        parts = [p for p in path.split("/") if p]
        if any(p in (".", "..") or "\x00" in p for p in parts):
            return None
        return "/".join(parts)

    def children(self, rel):
        full = self.local(rel)
        names = sorted(os.listdir(full), key=lambda n: (n.casefold(), n))
        return [(rel + "/" + n) if rel else n for n in names]

    def hashes(self, full, st):
        key = (full, st.st_size, st.st_mtime_ns)
        with self.lock:
            cached = self.hash_cache.get(key)
        if cached:
            return cached
        sha1, sha256 = hashlib.sha1(), hashlib.sha256()
        with open(full, "rb") as f:
            for block in iter(lambda: f.read(1 << 16), b""):
                sha1.update(block)
                sha256.update(block)
        value = {"sha1Hash": sha1.hexdigest().upper(), "sha256Hash": sha256.hexdigest().upper()}
        with self.lock:
            self.hash_cache[key] = value
        return value

    def folder_size(self, full):
        total = 0
        for dirpath, _, files in os.walk(full):
            for name in files:
                try:
                    total += os.stat(os.path.join(dirpath, name)).st_size
                except OSError:
                    pass
        return total

    def item(self, rel, base_url, download_url):
        """The driveItem JSON of a drive path that exists."""
        full = self.local(rel)
        st = os.stat(full)
        item_id = self.id_of(rel)
        tag = "%s%08X" % (hashlib.md5(item_id.encode()).hexdigest()[:24].upper(), st.st_mtime_ns & 0xFFFFFFFF)
        guid = "%s-%s-%s-%s-%s" % (tag[:8], tag[8:12], tag[12:16], tag[16:20], tag[20:32])
        created = min(st.st_mtime, st.st_ctime)
        item = {
            "createdDateTime": iso8601(created),
            "cTag": '"c:{%s},%d"' % (guid, 1 + (st.st_mtime_ns // 1000000) % 1000),
            "eTag": '"{%s},%d"' % (guid, 1 + (st.st_mtime_ns // 1000000) % 1000),
            "id": item_id,
            "lastModifiedDateTime": iso8601(st.st_mtime),
            "name": os.path.basename(rel) if rel else "root",
            "webUrl": "%s/web/%s" % (base_url, urllib.parse.quote(item_id, safe="!")),
            "fileSystemInfo": {"createdDateTime": iso8601(created), "lastModifiedDateTime": iso8601(st.st_mtime)},
        }
        parent = {"driveId": DRIVE_ID.lower(), "driveType": "personal"}
        if rel:
            prel = rel.rpartition("/")[0]
            parent.update({
                "id": self.id_of(prel),
                "name": os.path.basename(prel) if prel else "root:",
                "path": "/drive/root:" + ("/" + urllib.parse.quote(prel) if prel else ""),
            })
        else:
            item["root"] = {}
        item["parentReference"] = parent
        if os.path.isdir(full):
            try:
                count = len(os.listdir(full))
            except OSError:
                count = 0
            item["size"] = self.folder_size(full)
            item["folder"] = {"childCount": count,
                              "view": {"viewType": "thumbnails", "sortBy": "name", "sortOrder": "ascending"}}
        else:
            item["size"] = st.st_size
            mime = mimetypes.guess_type(full)[0] or "application/octet-stream"
            item["file"] = {"mimeType": mime, "hashes": self.hashes(full, st)}
            item["@microsoft.graph.downloadUrl"] = download_url(item_id)
        return item


class State:
    """Accounts, tokens, faults and the request log, shared by the handler threads."""

    def __init__(self, args):
        self.lock = threading.Lock()
        self.client_id = args.client_id
        self.client_secret = args.client_secret
        self.refresh_tokens = {args.refresh_token}
        self.rotate = not args.no_rotate
        self.lifetime = args.token_lifetime
        self.access = {}  # token -> expiry time
        self.codes = {}  # code -> (redirect_uri, scope, expiry)
        self.secrets_seen = {args.client_secret, args.refresh_token}
        self.faults = [self.arm(parse_fault(s)) for s in (args.fault or [])]
        self.log = []
        self.leaks = []
        self.grants = {"refresh_token": 0, "authorization_code": 0}
        self.download_key = secrets.token_bytes(32)
        self.download_lifetime = args.download_lifetime

    @staticmethod
    def arm(fault):
        kind = fault.get("kind")
        defaults = {
            "expire": {"after": 0},
            "invalid_grant": {"count": -1, "on": "token"},
            "throttle": {"status": 429, "retry_after": 1, "count": 1, "on": "graph"},
            "unavailable": {"status": 503, "count": 1, "on": "graph"},
            "slow": {"delay": 1.0, "count": 1, "on": "graph"},
            "expire_downloads": {"lifetime": 1.0, "count": -1, "on": "download"},
        }
        if kind not in defaults:
            raise ValueError("unknown fault kind %r" % kind)
        armed = dict(defaults[kind])
        armed.update(fault)
        return armed

    def take_fault(self, kinds, where):
        """The first armed fault of one of kinds that applies to requests of kind where; uses it up."""
        with self.lock:
            for fault in self.faults:
                if fault["kind"] in kinds and fault.get("on", "graph") in (where, "any") and fault.get("count", 1) != 0:
                    if fault.get("count", 1) > 0:
                        fault["count"] -= 1
                    self.faults = [f for f in self.faults if f.get("count", 1) != 0]
                    return dict(fault)
        return None

    def issue(self, scope):
        access = "EwA" + secrets.token_urlsafe(48)
        refresh = "M.C5" + secrets.token_urlsafe(64)
        with self.lock:
            self.access[access] = time.time() + self.lifetime
            self.secrets_seen.update((access, refresh))
            self.refresh_tokens.add(refresh)
        return {
            "token_type": "Bearer",
            "scope": scope or "Files.Read.All",
            "expires_in": self.lifetime,
            "ext_expires_in": self.lifetime,
            "access_token": access,
            "refresh_token": refresh,
        }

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

    def _signed(self, item_id, issued_ms):
        sig = hmac.new(self.download_key, ("%s|%d" % (item_id, issued_ms)).encode(), hashlib.sha256).digest()
        return "v1.%d.%s" % (issued_ms, base64.urlsafe_b64encode(sig).decode().rstrip("="))

    def tempauth(self, item_id):
        """A tempauth for a download URL: its issue time in milliseconds, signed with the item id."""
        token = self._signed(item_id, int(time.time() * 1000))
        with self.lock:
            self.secrets_seen.add(token)
        return token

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


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "graph-emulator/1.0"

    # ---- plumbing ----------------------------------------------------------------------------------

    @property
    def st(self):
        return self.server.state

    def log_message(self, fmt, *args):
        if self.server.verbose:
            sys.stderr.write("graph-emulator: " + (fmt % args) + "\n")

    def read_body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n > 0 else b""

    def send(self, status, body=b"", ctype="application/json", headers=None):
        if isinstance(body, (dict, list)):
            body = json.dumps(body, separators=(",", ":")).encode()
        elif isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        if body or ctype:
            self.send_header("Content-Type", ctype)
        for k, v in (headers or {}).items():
            self.send_header(k, str(v))
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)
        self.entry["status"] = status

    def record(self, kind, body):
        """Logs the request and records every secret it carries outside the places allowed for it."""
        line = self.requestline
        shown = line
        if kind == "download":
            shown = line.split("?", 1)[0] + "?tempauth=***"
        self.entry = {
            "seq": len(self.st.log) + 1,
            "method": self.command,
            "kind": kind,
            "path": shown.split(" ")[1] if " " in shown else shown,
            "auth": bool(self.headers.get("Authorization")),
            "status": None,
        }
        with self.st.lock:
            self.entry["seq"] = len(self.st.log) + 1
            self.st.log.append(self.entry)
            known = [s for s in self.st.secrets_seen if s]
        problems = []
        decoded = urllib.parse.unquote(line)
        if MARKER in decoded:
            problems.append("bearer marker in the request line")
        for s in known:
            if s in line or s in decoded:
                if not (kind == "download" and s.startswith("v1.")):
                    problems.append("a token or secret in the request line")
                    break
        for name, value in self.headers.items():
            if name.lower() == "authorization":
                continue
            if MARKER in value or any(s in value for s in known):
                problems.append("a token or secret in header " + name)
        if self.headers.get("Authorization") and kind in ("download", "token", "authorize"):
            problems.append("an Authorization header sent to the %s endpoint" % kind)
        if kind != "token" and body:
            text = body.decode("utf-8", "replace")
            if MARKER in text or any(s in text for s in known):
                problems.append("a token or secret in the request body")
        if problems:
            with self.st.lock:
                for p in problems:
                    self.st.leaks.append({"seq": self.entry["seq"], "kind": kind, "problem": p})

    def apply_faults(self, where):
        """Answers the request with an armed throttle, unavailable or slow fault; True when answered."""
        slow = self.st.take_fault(("slow",), where)
        if slow:
            time.sleep(float(slow.get("delay", 1.0)))
        fault = self.st.take_fault(("throttle", "unavailable"), where)
        if not fault:
            return False
        status = int(fault["status"])
        headers = {}
        if fault.get("retry_after") is not None:
            headers["Retry-After"] = fault["retry_after"]
        self.entry["fault"] = fault["kind"]
        if where == "token":
            self.send(status, oauth_error("temporarily_unavailable", "The service is temporarily unavailable."),
                      headers=headers)
        elif status == 429:
            self.send(status, graph_error("activityLimitReached", "The request has been throttled"), headers=headers)
        else:
            self.send(status, graph_error("serviceNotAvailable", "The service is temporarily unavailable."),
                      headers=headers)
        return True

    @property
    def base_url(self):
        host, port = self.server.server_address[:2]
        return "http://%s:%d" % (host, port)

    # ---- dispatch ----------------------------------------------------------------------------------

    def do_GET(self):
        self.dispatch(b"")

    def do_HEAD(self):
        self.dispatch(b"")

    def do_POST(self):
        self.dispatch(self.read_body())

    def do_DELETE(self):
        self.dispatch(self.read_body())

    def dispatch(self, body):
        url = urllib.parse.urlsplit(self.path)
        path = url.path
        query = urllib.parse.parse_qs(url.query, keep_blank_values=True)
        parts = path.split("/")
        if path.startswith("/_emulator/"):
            self.record("control", b"")
            return self.control(path, body)
        if len(parts) == 5 and parts[2] == "oauth2" and parts[3] == "v2.0" and parts[4] in ("token", "authorize"):
            kind = parts[4]
            self.record(kind, body)
            if kind == "token" and self.command == "POST":
                if self.apply_faults("token"):
                    return None
                return self.token(body)
            if kind == "authorize" and self.command == "GET":
                return self.authorize(query)
            return self.send(405, oauth_error("invalid_request", "Method not allowed."))
        if path.startswith("/download/"):
            self.record("download", body)
            if self.apply_faults("download"):
                return None
            return self.download(urllib.parse.unquote(path[len("/download/"):]), query)
        if path.startswith("/v1.0/"):
            self.record("graph", body)
            return self.graph(path[len("/v1.0"):], url.query, query)
        self.record("other", body)
        return self.send(404, graph_error("itemNotFound", "The resource could not be found."))

    # ---- control -----------------------------------------------------------------------------------

    def control(self, path, body):
        st = self.st
        if path == "/_emulator/state" and self.command == "GET":
            with st.lock:
                state = {
                    "requests": len(st.log),
                    "grants": dict(st.grants),
                    "leaks": list(st.leaks),
                    "faults": [dict(f) for f in st.faults],
                    "live_refresh_tokens": len(st.refresh_tokens),
                }
            return self.send(200, state)
        if path == "/_emulator/requests" and self.command == "GET":
            with st.lock:
                log = [dict(e) for e in st.log]
            return self.send(200, log)
        if path == "/_emulator/faults" and self.command == "POST":
            try:
                data = json.loads(body or b"[]")
                armed = [st.arm(f) for f in (data if isinstance(data, list) else [data])]
            except (ValueError, TypeError, AttributeError) as exc:
                return self.send(400, {"error": str(exc)})
            with st.lock:
                st.faults.extend(armed)
            return self.send(200, {"armed": len(armed)})
        if path == "/_emulator/faults" and self.command == "DELETE":
            with st.lock:
                st.faults = []
            return self.send(200, {"armed": 0})
        return self.send(404, {"error": "no such control endpoint"})

    # ---- identity platform -------------------------------------------------------------------------

    def token(self, body):
        st = self.st
        ctype = (self.headers.get("Content-Type") or "").split(";")[0].strip().lower()
        if ctype != "application/x-www-form-urlencoded":
            return self.send(400, oauth_error("invalid_request", "The request body must be a form."))
        form = urllib.parse.parse_qs(body.decode("utf-8", "replace"), keep_blank_values=True)
        field = lambda k: (form.get(k) or [""])[0]
        grant = field("grant_type")
        self.entry["grant_type"] = grant
        if field("client_id") != st.client_id:
            return self.send(400, oauth_error("unauthorized_client",
                                              "The client application is not registered with this tenant."))
        if field("client_secret") != st.client_secret:
            return self.send(401, oauth_error("invalid_client", "Invalid client secret provided."))
        scope = field("scope")
        if grant == "refresh_token":
            rt = field("refresh_token")
            if st.take_fault(("invalid_grant",), "token"):
                self.entry["fault"] = "invalid_grant"
                return self.send(400, oauth_error(
                    "invalid_grant", "The refresh token has been revoked by the emulator's invalid_grant switch."))
            with st.lock:
                known = rt in st.refresh_tokens
                if known and st.rotate:
                    st.refresh_tokens.discard(rt)
                st.grants["refresh_token"] += 1
            if not known:
                return self.send(400, oauth_error(
                    "invalid_grant", "The provided refresh token is invalid, expired or revoked."))
            answer = st.issue(scope)
            if not st.rotate:
                with st.lock:
                    st.refresh_tokens.discard(answer["refresh_token"])
                answer["refresh_token"] = rt
            return self.send(200, answer, headers={"Cache-Control": "no-store", "Pragma": "no-cache"})
        if grant == "authorization_code":
            code = field("code")
            with st.lock:
                entry = st.codes.pop(code, None)
                st.grants["authorization_code"] += 1
            if not entry or entry[2] <= time.time():
                return self.send(400, oauth_error("invalid_grant", "The authorization code is invalid or has expired."))
            if field("redirect_uri") != entry[0]:
                return self.send(400, oauth_error("invalid_grant",
                                                  "The redirect_uri does not match the one of the authorization."))
            return self.send(200, st.issue(scope or entry[1]), headers={"Cache-Control": "no-store"})
        return self.send(400, oauth_error("unsupported_grant_type", "The grant type is not supported."))

    def authorize(self, query):
        st = self.st
        field = lambda k: (query.get(k) or [""])[0]
        redirect = field("redirect_uri")
        host = urllib.parse.urlsplit(redirect).hostname or ""
        if field("client_id") != st.client_id:
            return self.send(400, "unknown client_id\n", "text/plain")
        if not redirect.startswith("http://") or host not in ("localhost", "127.0.0.1", "::1"):
            return self.send(400, "redirect_uri must be a loopback http URL\n", "text/plain")
        if field("response_type") != "code":
            return self.send(400, "response_type must be code\n", "text/plain")
        code = "M.C5_" + secrets.token_urlsafe(32)
        with st.lock:
            st.codes[code] = (redirect, field("scope"), time.time() + 600)
            st.secrets_seen.add(code)
        params = {"code": code}
        if field("state"):
            params["state"] = field("state")
        location = redirect + ("&" if "?" in redirect else "?") + urllib.parse.urlencode(params)
        return self.send(302, b"", None, headers={"Location": location})

    # ---- Graph -------------------------------------------------------------------------------------

    def graph(self, path, raw_query, query):
        st = self.st
        auth = self.headers.get("Authorization") or ""
        token = auth[7:].strip() if auth[:7].lower() == "bearer " else ""
        problem = st.check_access(token)
        if problem:
            return self.send(401, graph_error("InvalidAuthenticationToken", problem),
                             headers={"WWW-Authenticate": 'Bearer realm="", error="invalid_token"'})
        if self.apply_faults("graph"):
            return None
        if self.command not in ("GET", "HEAD"):
            return self.send(405, graph_error("invalidRequest", "The drive is read-only."))
        drive = self.server.drive
        prefix = "/me/drive"
        if not path.startswith(prefix):
            return self.send(400, graph_error("invalidRequest", "Invalid request."))
        rest = path[len(prefix):]
        if rest in ("", "/"):
            return self.send(200, {"id": DRIVE_ID.lower(), "driveType": "personal", "name": "OneDrive"})
        children = False
        if rest in ("/root", "/root/children"):
            rel = ""
            children = rest.endswith("/children")
        elif rest.startswith("/root:"):
            ref = rest[len("/root:"):]
            if ref.endswith(":/children"):
                ref, children = ref[: -len(":/children")], True
            elif ref.endswith(":"):
                ref = ref[:-1]
            rel = Drive.normalise(urllib.parse.unquote(ref))
            if rel is None:
                return self.send(400, graph_error("invalidRequest", "The path is not valid."))
        elif rest.startswith("/items/"):
            ref = rest[len("/items/"):]
            if ref.endswith("/children"):
                ref, children = ref[: -len("/children")], True
            rel = drive.rel_of_id(urllib.parse.unquote(ref))
            if rel is None:
                return self.send(404, graph_error("itemNotFound", "Item does not exist"))
        else:
            return self.send(400, graph_error("invalidRequest", "Invalid request."))
        full = drive.local(rel)
        if full is None:
            return self.send(404, graph_error("itemNotFound", "Item does not exist"))
        download = lambda item_id: "%s/download/%s?tempauth=%s" % (
            self.base_url, urllib.parse.quote(item_id, safe="!"), st.tempauth(item_id))
        if not children:
            return self.send(200, drive.item(rel, self.base_url, download))
        if not os.path.isdir(full):
            return self.send(200, {"@odata.context": GRAPH_SERVICE_ROOT + "/$metadata#Collection(driveItem)",
                                   "value": []})
        return self.page(rel, path, raw_query, query, download)

    def page(self, rel, path, raw_query, query, download):
        drive = self.server.drive
        try:
            top = int((query.get("$top") or [str(DEFAULT_TOP)])[0])
        except ValueError:
            return self.send(400, graph_error("invalidRequest", "Invalid $top value."))
        top = max(1, min(top, MAX_TOP))
        offset = 0
        skip = (query.get("$skiptoken") or [""])[0]
        if skip:
            try:
                offset = int(base64.urlsafe_b64decode(skip + "=" * (-len(skip) % 4)).decode().split(":")[1])
            except (ValueError, IndexError):
                return self.send(400, graph_error("invalidRequest", "Invalid $skiptoken value."))
        names = drive.children(rel)
        value = []
        for child in names[offset: offset + top]:
            if drive.local(child) is not None:
                value.append(drive.item(child, self.base_url, download))
        answer = {"@odata.context": GRAPH_SERVICE_ROOT + "/$metadata#users('me')/drive/items('%s')/children"
                  % drive.id_of(rel), "value": value}
        if offset + top < len(names):
            token = base64.urlsafe_b64encode(("offset:%d" % (offset + top)).encode()).decode().rstrip("=")
            kept = [p for p in raw_query.split("&") if p and not p.startswith(("$skiptoken=", "%24skiptoken="))
                    and not p.startswith(("$top=", "%24top="))]
            answer["@odata.nextLink"] = "%s%s?%s" % (
                GRAPH_SERVICE_ROOT, path, "&".join(kept + ["$top=%d" % top, "$skiptoken=" + token]))
        return self.send(200, answer)

    # ---- downloads ---------------------------------------------------------------------------------

    def download(self, item_id, query):
        st, drive = self.st, self.server.drive
        tempauth = (query.get("tempauth") or [""])[0]
        problem = st.tempauth_ok(item_id, tempauth)
        if problem:
            self.entry["tempauth"] = problem
            return self.send(401, graph_error("unauthenticated", "The tempauth of this URL is %s." % (
                "expired" if problem == "expired" else "not valid")))
        rel = drive.rel_of_id(item_id)
        full = drive.local(rel) if rel is not None else None
        if full is None or not os.path.isfile(full):
            return self.send(404, graph_error("itemNotFound", "Item does not exist"))
        with open(full, "rb") as f:
            data = f.read()
        size = len(data)
        ctype = mimetypes.guess_type(full)[0] or "application/octet-stream"
        rng = self.headers.get("Range")
        headers = {"Accept-Ranges": "bytes", "ETag": '"%s"' % hashlib.sha1(data).hexdigest()}
        if rng and rng.startswith("bytes=") and "," not in rng:
            first, _, last = rng[len("bytes="):].strip().partition("-")
            try:
                if first == "":
                    n = int(last)
                    start, end = max(0, size - n), size - 1
                else:
                    start = int(first)
                    end = min(int(last), size - 1) if last else size - 1
            except ValueError:
                start, end = 0, -1
            if start >= size or end < start:
                headers["Content-Range"] = "bytes */%d" % size
                return self.send(416, b"", ctype, headers)
            headers["Content-Range"] = "bytes %d-%d/%d" % (start, end, size)
            return self.send(206, data[start: end + 1], ctype, headers)
        return self.send(200, data, ctype, headers)


class Emulator:
    """The server and its state; start() serves on a background thread (used by the self-test)."""

    def __init__(self, args):
        self.httpd = http.server.ThreadingHTTPServer((args.host, args.port), Handler)
        self.httpd.daemon_threads = True
        self.httpd.state = State(args)
        self.httpd.drive = Drive(args.root)
        self.httpd.verbose = args.verbose
        host, port = self.httpd.server_address[:2]
        self.base_url = "http://%s:%d" % (host, port)
        self.thread = None

    def start(self):
        self.thread = threading.Thread(target=self.httpd.serve_forever, args=(0.05,), daemon=True)
        self.thread.start()
        return self

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def build_parser():
    p = argparse.ArgumentParser(description="Serve a local folder as a OneDrive drive over Microsoft Graph v1.0 "
                                            "on loopback, with an OAuth2 token endpoint and fault switches.")
    p.add_argument("--root", required=True, help="folder served as the drive root")
    p.add_argument("--host", default="127.0.0.1", help="address to listen on (loopback only; default 127.0.0.1)")
    p.add_argument("--port", type=int, default=0, help="port (default 0: a free port)")
    p.add_argument("--port-file", help="write the chosen port into this file")
    p.add_argument("--client-id", default="00000000-0000-4000-8000-00000000e301")
    p.add_argument("--client-secret", default=None, help="default: a random secret")
    p.add_argument("--refresh-token", default=None, help="the first valid refresh token (default: random)")
    p.add_argument("--token-lifetime", type=int, default=3600, help="access token lifetime in seconds")
    p.add_argument("--no-rotate", action="store_true", help="keep refresh tokens instead of rotating them")
    p.add_argument("--download-lifetime", type=float, default=3600.0, metavar="SEC",
                   help="how long a download URL is valid after it was issued (default 3600)")
    p.add_argument("--fault", action="append", metavar="KIND[:k=v,...]", help="arm a fault switch (repeatable)")
    p.add_argument("--write-settings", metavar="FILE", help="write a settings file (mode 0600) for this account")
    p.add_argument("--runtime-type", default="ONEDRIVE", choices=("ONEDRIVE", "ONEDRIVEB"),
                   help="RuntimeType of the written settings (ONEDRIVEB writes RefreshToken)")
    p.add_argument("--verbose", action="store_true", help="log every request on standard error")
    return p


def write_settings(path, args):
    data = {"RuntimeType": args.runtime_type, "ClientId": args.client_id, "ClientSecret": args.client_secret,
            ("RefreshToken" if args.runtime_type == "ONEDRIVEB" else "refresh_token"): args.refresh_token}
    tmp = path + ".tmp"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        json.dump(data, f, indent=2)
        f.write("\n")
        f.flush()
        os.fsync(f.fileno())
    os.replace(tmp, path)


def main(argv=None):
    args = build_parser().parse_args(argv)
    if args.host not in ("127.0.0.1", "localhost", "::1"):
        sys.exit("graph-emulator: listens on loopback only")
    if not os.path.isdir(args.root):
        sys.exit("graph-emulator: %s is not a folder" % args.root)
    args.client_secret = args.client_secret or secrets.token_urlsafe(24)
    args.refresh_token = args.refresh_token or "M.C5" + secrets.token_urlsafe(64)
    try:
        emu = Emulator(args)
    except ValueError as exc:
        sys.exit("graph-emulator: %s" % exc)
    if args.write_settings:
        write_settings(args.write_settings, args)
    if args.port_file:
        with open(args.port_file, "w") as f:
            f.write("%d\n" % emu.httpd.server_address[1])
    print("graph-emulator: listening on %s (graph root %s/v1.0, token URL %s/common/oauth2/v2.0/token)"
          % (emu.base_url, emu.base_url, emu.base_url), flush=True)
    try:
        emu.httpd.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        emu.httpd.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())

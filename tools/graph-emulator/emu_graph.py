"""Graph's drive routes, as request-handler methods.

The drive answers under /me/drive, /drive and /drives/{drive-id}; /me/drives lists it. Below the
drive, an item is root or items/{item-id} (items/root too), optionally followed by a path relative
to it, ":/{path}" with or without a closing colon, and then by /children or /content (after a path:
":/children", ":/content"). Children come in pages of $top (at most 1000) with a cursor in
$skiptoken that names the last item of the page before; $select keeps only the named properties (and
id); /content answers 302 to the item's download URL.

/delta (after the root, an item or a path, as /children) gives a folder and everything below it, in
pages of $top each ending in @odata.nextLink, the last in @odata.deltaLink; ?token=latest gives no
items and a deltaLink. The token of a deltaLink asks for the items changed since it was issued: the
items whose modification or status-change time is at most a second before then (timestamps are
coarser than the changes they record), so a deletion shows as its folder's change."""

import base64
import binascii
import json
import os
import shutil
import time
import urllib.parse

from emu_drive import RACY_NS, Drive
from emu_wire import DEFAULT_TOP, DRIVE_ID, GRAPH_SERVICE_ROOT, MAX_TOP, graph_error, parse_select, selected

SUFFIXES = ("children", "content", "delta")


class RouteError(Exception):
    def __init__(self, status, code, message):
        super().__init__(message)
        self.status, self.code, self.message = status, code, message


def bad_request(message="Invalid request."):
    return RouteError(400, "invalidRequest", message)


def split_drive(path):
    """The part of a Graph path below its drive ("" for the drive itself), or "/drives" for the list."""
    if path == "/me/drives":
        return "/drives"
    for prefix in ("/me/drive", "/drive"):
        if path == prefix or path.startswith(prefix + "/"):
            return path[len(prefix):]
    if path.startswith("/drives/"):
        drive_id, slash, rest = path[len("/drives/"):].partition("/")
        if urllib.parse.unquote(drive_id).lower() != DRIVE_ID.lower():
            raise RouteError(404, "itemNotFound", "The drive does not exist.")
        return slash + rest
    raise bad_request()


def parse_route(path):
    """A Graph path as (what, base, rel): what is "drive", "drives", "item", "children", "content"
    or "delta"; base is None (root) or an item id; rel a normalised path below base."""
    rest = split_drive(path)
    if rest in ("", "/", "/drives"):
        return ("drives" if rest == "/drives" else "drive"), None, ""
    if rest == "/root" or rest.startswith(("/root:", "/root/")):
        base, tail = None, rest[len("/root"):]
    elif rest.startswith("/items/"):
        ref = rest[len("/items/"):]
        cut = min([i for i in (ref.find(":"), ref.find("/")) if i >= 0] + [len(ref)])
        base, tail = urllib.parse.unquote(ref[:cut]), ref[cut:]
        if not base:
            raise bad_request()
        base = None if base == "root" else base
    else:
        raise bad_request()
    if tail in ("", "/children", "/content", "/delta"):
        return (tail[1:] or "item"), base, ""
    if not tail.startswith(":"):
        raise bad_request()
    ref, what = tail[1:], "item"
    for suffix in SUFFIXES:
        if ref.endswith(":/" + suffix):
            ref, what = ref[: -len(suffix) - 2], suffix
            break
    else:
        ref = ref[:-1] if ref.endswith(":") else ref
    rel = Drive.normalise(urllib.parse.unquote(ref))
    if rel is None:
        raise bad_request("The path is not valid.")
    return what, base, rel


def encode_cursor(name):
    return base64.urlsafe_b64encode(("after:" + name).encode()).decode().rstrip("=")


def decode_cursor(token):
    try:
        text = base64.urlsafe_b64decode(token + "=" * (-len(token) % 4)).decode("utf-8")
    except (binascii.Error, UnicodeDecodeError, ValueError):
        text = ""
    if not text.startswith("after:"):
        raise bad_request("Invalid $skiptoken value.")
    return text[len("after:"):]


def encode_delta_token(since, until, after):
    """A delta token: changes since (ns, None for everything), the walk begun at until (ns, the
    next deltaLink's time) and resumed after the path after (None: not even the folder given)."""
    text = json.dumps({"since": since, "until": until, "after": after}, separators=(",", ":"))
    return base64.urlsafe_b64encode(text.encode()).decode().rstrip("=")


def decode_delta_token(token):
    try:
        doc = json.loads(base64.urlsafe_b64decode(token + "=" * (-len(token) % 4)).decode("utf-8"))
        since, until, after = doc["since"], doc["until"], doc["after"]
    except (binascii.Error, UnicodeDecodeError, ValueError, TypeError, KeyError):
        raise bad_request("Invalid delta token.") from None
    if not (isinstance(until, int) and (since is None or isinstance(since, int))
            and (after is None or isinstance(after, str))):
        raise bad_request("Invalid delta token.")
    return since, until, after


def page_size(query):
    try:
        top = int((query.get("$top") or [str(DEFAULT_TOP)])[0])
    except ValueError:
        raise bad_request("Invalid $top value.") from None
    return max(1, min(top, MAX_TOP))


def link_to(path, raw_query, **params):
    """The service's URL of path with the request's query, its paging parameters replaced by params."""
    replaced = tuple(k + "=" for k in params) + tuple("%24" + k[1:] + "=" for k in params if k.startswith("$"))
    kept = [p for p in raw_query.split("&") if p and not p.startswith(replaced)]
    return "%s%s?%s" % (GRAPH_SERVICE_ROOT, path, "&".join(kept + ["%s=%s" % kv for kv in params.items()]))


class ItemContext:
    """What an item's JSON needs from the request: the emulator's address and download URLs."""

    def __init__(self, base_url, state):
        self.base_url, self.state = base_url, state

    def download_url(self, item_id):
        return "%s/download/%s?tempauth=%s" % (self.base_url, urllib.parse.quote(item_id, safe="!"),
                                               self.state.tempauth(item_id))


class GraphRoutes:
    def graph(self, path, raw_query, query):
        auth = self.headers.get("Authorization") or ""
        token = auth[7:].strip() if auth[:7].lower() == "bearer " else ""
        problem = self.st.check_access(token)
        if problem:
            return self.respond(401, graph_error("InvalidAuthenticationToken", problem),
                                headers={"WWW-Authenticate": 'Bearer realm="", error="invalid_token"'})
        if self.apply_faults("graph"):
            return None
        if self.command not in ("GET", "HEAD"):
            return self.respond(405, graph_error("invalidRequest", "The drive is read-only."))
        try:
            return self.graph_route(path, raw_query, query)
        except RouteError as exc:
            return self.respond(exc.status, graph_error(exc.code, exc.message))

    def graph_route(self, path, raw_query, query):
        drive = self.server.drive
        what, base, rel = parse_route(path)
        select = parse_select(query)
        if what in ("drive", "drives"):
            resource = selected(self.drive_resource(), select)
            return self.respond(200, {"value": [resource]} if what == "drives" else resource)
        base_rel = "" if base is None else drive.rel_of_id(base)
        if base_rel is None:
            raise RouteError(404, "itemNotFound", "Item does not exist")
        rel = Drive.join(base_rel, rel) if rel else base_rel
        full = drive.local(rel)
        if full is None:
            raise RouteError(404, "itemNotFound", "Item does not exist")
        ctx = ItemContext(self.base_url, self.st)
        if what == "item":
            self.entry["item"] = "/" + rel  # the drive path the request named, by path or by id
            return self.respond(200, drive.item(rel, full, ctx, select))
        if what == "content":
            if os.path.isdir(full):
                raise bad_request("A folder has no content to download.")
            return self.respond(302, b"", None, headers={"Location": ctx.download_url(drive.id_of(rel))})
        if what == "delta":
            if not os.path.isdir(full):
                raise bad_request("Only a folder has a delta.")
            return self.delta(rel, full, path, raw_query, query, ctx, select)
        if not os.path.isdir(full):
            return self.respond(200, {"@odata.context": GRAPH_SERVICE_ROOT + "/$metadata#Collection(driveItem)",
                                      "value": []})
        return self.page(rel, full, path, raw_query, query, ctx, select)

    def drive_resource(self):
        drive = self.server.drive
        used = drive.folder_size(drive.root)
        free = shutil.disk_usage(drive.root).free
        return {"@odata.context": GRAPH_SERVICE_ROOT + "/$metadata#drives/$entity",
                "id": DRIVE_ID.lower(), "driveType": "personal", "name": "OneDrive",
                "owner": {"user": {"displayName": "Emulated User", "id": DRIVE_ID.lower()}},
                "quota": {"deleted": 0, "remaining": free, "state": "normal", "total": used + free, "used": used}}

    def page(self, rel, full, path, raw_query, query, ctx, select):
        drive = self.server.drive
        top = page_size(query)
        listing = drive.listing(full)
        skip = (query.get("$skiptoken") or [""])[0]
        start = listing.after(decode_cursor(skip)) if skip else 0
        end = min(start + top, len(listing.names))
        value = []
        for i in range(start, end):
            try:
                value.append(drive.item(Drive.join(rel, listing.names[i]), listing.fulls[i], ctx, select))
            except FileNotFoundError:
                pass  # gone since the listing was made
        cost = self.st.link_now()["item_cost_us"]
        if cost:
            time.sleep(len(value) * cost / 1e6)
        answer = {"@odata.context": GRAPH_SERVICE_ROOT + "/$metadata#users('me')/drive/items('%s')/children"
                  % drive.id_of(rel), "value": value}
        if end < len(listing.names):
            answer["@odata.nextLink"] = link_to(path, raw_query, **{
                "$top": top, "$skiptoken": encode_cursor(listing.names[end - 1])})
        return self.respond(200, answer)

    def delta(self, rel, full, path, raw_query, query, ctx, select):
        """A page of the folder's delta: the folder, then everything below it, or what changed since
        the token's time; each page but the last links the next, the last gives the deltaLink."""
        drive = self.server.drive
        top = page_size(query)
        token = (query.get("token") or [""])[0]
        answer = {"@odata.context": GRAPH_SERVICE_ROOT + "/$metadata#Collection(driveItem)", "value": []}
        if token == "latest":
            answer["@odata.deltaLink"] = link_to(path, raw_query, token=encode_delta_token(
                time.time_ns() - RACY_NS, 0, None))
            return self.respond(200, answer)
        since, until, after = decode_delta_token(token) if token else (None, 0, None)
        until = until or time.time_ns()  # a new walk begins now

        def walk():
            if after is None:
                yield rel, full
            below = after.split("/") if after else []
            for item_rel, item_full in drive.walk(rel, full, below):
                yield item_rel, item_full

        def changed(item_full):
            if since is None:
                return True
            try:
                st = os.stat(item_full)
            except FileNotFoundError:
                return False
            return max(st.st_mtime_ns, st.st_ctime_ns) >= since

        last = None
        more = False
        for item_rel, item_full in walk():
            if len(answer["value"]) == top:
                more = True
                break
            last = item_rel
            if changed(item_full):
                try:
                    answer["value"].append(drive.item(item_rel, item_full, ctx, select))
                except FileNotFoundError:
                    pass  # gone since the walk reached it
        cost = self.st.link_now()["item_cost_us"]
        if cost:
            time.sleep(len(answer["value"]) * cost / 1e6)
        if more:
            below = last[len(rel):].lstrip("/") if rel else last
            answer["@odata.nextLink"] = link_to(path, raw_query, **{
                "$top": top, "token": encode_delta_token(since, until, below)})
        else:
            answer["@odata.deltaLink"] = link_to(path, raw_query, token=encode_delta_token(
                until - RACY_NS, 0, None))
        return self.respond(200, answer)

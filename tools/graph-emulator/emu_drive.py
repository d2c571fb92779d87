"""The served folder as a drive: item ids, sorted folder listings, file hashes, folder sizes and
driveItem JSON.

A folder's sorted listing is kept and used again while the folder's modification time is unchanged,
so a page costs its own items, not the whole folder. A listing made within a second of the folder's
last change is not trusted next time (timestamps are coarser than the changes they record). File
hashes are kept by (path, size, modification time); a folder's size is the sum of its files' sizes,
kept with its listing, plus its subfolders' sizes, so a file rewritten in place without a change to
its folder shows its new size in its own item at once and in its folders' sizes once they change.
"""

import bisect
import hashlib
import mimetypes
import os
import stat
import threading
import time
import urllib.parse

from emu_wire import DRIVE_ID, iso8601_ns, selected

ROOT_ID = DRIVE_ID + "!101"
RACY_NS = 1_000_000_000


def sort_key(name):
    return (name.casefold(), name)


class Listing:
    """One folder's entries in the service's order (by name, case-insensitively)."""

    def __init__(self, full, mtime_ns, trusted, entries):
        self.full = full
        self.mtime_ns = mtime_ns
        self.trusted = trusted
        entries.sort(key=lambda e: sort_key(e[0]))
        self.names = [e[0] for e in entries]
        self.keys = [sort_key(n) for n in self.names]
        self.fulls = [e[1] for e in entries]
        self.subfolders = [e[1] for e in entries if e[2]]
        self.file_bytes = sum(e[3] for e in entries if not e[2])

    def after(self, name):
        """The index of the first entry after name in the listing's order (a paging cursor)."""
        return bisect.bisect_right(self.keys, sort_key(name))


class Drive:
    def __init__(self, root):
        self.root = os.path.realpath(root)
        self.lock = threading.Lock()
        self.ids = {"": ROOT_ID}
        self.paths = {ROOT_ID: ""}
        self.hash_cache = {}
        self.listings = {}

    # ---- ids and paths -----------------------------------------------------------------------------

    def id_of(self, rel):
        """The item id of a drive path, made from the path: the same in every run over the folder, as
        a drive's ids stay, so a client holding ids rides out a restart of the emulator."""
        with self.lock:
            item_id = self.ids.get(rel)
            if item_id is None:
                item_id = "%s!%d" % (DRIVE_ID, int(hashlib.sha1(os.fsencode(rel)).hexdigest()[:16], 16))
                self.ids[rel] = item_id
                self.paths[item_id] = rel
            return item_id

    def rel_of_id(self, item_id):
        """The drive path of an item id, or None; an id not handed out by this run is looked for
        below the root (another run of the emulator may have handed it out)."""
        if item_id == "root":
            return ""
        with self.lock:
            rel = self.paths.get(item_id)
        if rel is None:
            rel = next((r for r, _ in self.walk("", self.root, []) if self.id_of(r) == item_id), None)
        return rel

    def inside(self, full):
        return full == self.root or full.startswith(self.root + os.sep)

    def local(self, rel):
        """The local file of a drive path, or None when it lies outside the root or is missing."""
        full = os.path.realpath(os.path.join(self.root, rel)) if rel else self.root
        return full if self.inside(full) and os.path.exists(full) else None

    @staticmethod
    def normalise(path):
        """A decoded drive path ("/Music/a.wav") as a relative path, or None when it is not acceptable."""
        parts = [p for p in path.split("/") if p]
        if any(p in (".", "..") or "\x00" in p for p in parts):
            return None
        return "/".join(parts)

    @staticmethod
    def join(rel, name):
        return (rel + "/" + name) if rel else name

    # ---- listings, hashes and sizes ----------------------------------------------------------------

    def listing(self, full):
        """The sorted listing of a local folder, made again only when the folder changed."""
        st = os.stat(full)
        with self.lock:
            cached = self.listings.get(full)
        if cached is not None and cached.trusted and cached.mtime_ns == st.st_mtime_ns:
            return cached
        entries = []
        with os.scandir(full) as it:
            for entry in it:
                target = entry.path
                try:
                    if entry.is_symlink():
                        target = os.path.realpath(entry.path)
                        if not self.inside(target):
                            continue
                    is_dir = entry.is_dir()
                    size = 0 if is_dir else entry.stat().st_size
                except OSError:
                    continue  # vanished or dangling
                entries.append((entry.name, target, is_dir, size))
        listing = Listing(full, st.st_mtime_ns, time.time_ns() - st.st_mtime_ns > RACY_NS, entries)
        with self.lock:
            self.listings[full] = listing
        return listing

    def walk(self, rel, full, after, depth=0):
        """(rel, full) of every item below the folder rel in the service's order, each folder before
        what it holds, from just after the item at the path after (names below rel; [] from the
        start). A resumed walk goes straight down to where it stopped, so a page of a walk costs its
        own items; a name gone meanwhile resumes at the next one."""
        if depth > 64:  # a loop of folder links
            return
        listing = self.listing(full)
        start = 0
        if after:
            head = after[0]
            start = bisect.bisect_left(listing.keys, sort_key(head))
            if start < len(listing.names) and listing.names[start] == head:
                if os.path.isdir(listing.fulls[start]):  # it was given: what it holds comes next
                    yield from self.walk(self.join(rel, head), listing.fulls[start], after[1:], depth + 1)
                start += 1
        for name, child in zip(listing.names[start:], listing.fulls[start:]):
            child_rel = self.join(rel, name)
            yield child_rel, child
            if os.path.isdir(child):
                yield from self.walk(child_rel, child, [], depth + 1)

    def folder_size(self, full, depth=0):
        listing = self.listing(full)
        if depth > 64:  # a loop of folder links
            return listing.file_bytes
        return listing.file_bytes + sum(self.folder_size(sub, depth + 1) for sub in listing.subfolders)

    def hashes(self, full, st):
        key = (full, st.st_size, st.st_mtime_ns)
        with self.lock:
            cached = self.hash_cache.get(key)
        if cached:
            return cached
        sha1, sha256 = hashlib.sha1(), hashlib.sha256()
        with open(full, "rb") as f:
            for block in iter(lambda: f.read(1 << 20), b""):
                sha1.update(block)
                sha256.update(block)
        value = {"sha1Hash": sha1.hexdigest().upper(), "sha256Hash": sha256.hexdigest().upper()}
        with self.lock:
            self.hash_cache[key] = value
        return value

    # ---- driveItem JSON ----------------------------------------------------------------------------

    def etag(self, item_id, st):
        tag = "%s%08X" % (hashlib.md5(item_id.encode()).hexdigest()[:24].upper(), st.st_mtime_ns & 0xFFFFFFFF)
        guid = "%s-%s-%s-%s-%s" % (tag[:8], tag[8:12], tag[12:16], tag[16:20], tag[20:32])
        return guid, 1 + (st.st_mtime_ns // 1000000) % 1000

    def item(self, rel, full, ctx, select=None):
        """The driveItem JSON of a drive path whose local file is full; with select, only the
        properties named there are worked out (a file's hashes, a folder's size are the costly ones)."""
        want = (lambda key: True) if select is None else select.__contains__
        st = os.stat(full)
        item_id = self.id_of(rel)
        guid, version = self.etag(item_id, st)
        created = iso8601_ns(min(st.st_mtime_ns, st.st_ctime_ns))
        modified = iso8601_ns(st.st_mtime_ns)
        item = {
            "createdDateTime": created,
            "cTag": '"c:{%s},%d"' % (guid, version),
            "eTag": '"{%s},%d"' % (guid, version),
            "id": item_id,
            "lastModifiedDateTime": modified,
            "name": os.path.basename(rel) if rel else "root",
            "webUrl": "%s/web/%s" % (ctx.base_url, urllib.parse.quote(item_id, safe="!")),
            "fileSystemInfo": {"createdDateTime": created, "lastModifiedDateTime": modified},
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
        if stat.S_ISDIR(st.st_mode):
            if want("size"):
                item["size"] = self.folder_size(full)
            if want("folder"):
                item["folder"] = {"childCount": len(self.listing(full).names),
                                  "view": {"viewType": "thumbnails", "sortBy": "name", "sortOrder": "ascending"}}
        else:
            item["size"] = st.st_size
            if want("file"):
                mime = mimetypes.guess_type(full)[0] or "application/octet-stream"
                item["file"] = {"mimeType": mime, "hashes": self.hashes(full, st)}
            if want("@microsoft.graph.downloadUrl"):
                item["@microsoft.graph.downloadUrl"] = ctx.download_url(item_id)
        return selected(item, select)

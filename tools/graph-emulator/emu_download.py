"""Download URLs, as request-handler methods: the bytes of a file, whole or one range, streamed
from the file (sendfile, or paced chunks when the link model sets a bandwidth), never read whole
into memory. An armed cut_downloads fault closes the connection after that many bytes of a body."""

import email.utils
import mimetypes
import os
import socket
import time

from emu_wire import graph_error

PACED_CHUNK_SECONDS = 0.01  # a paced download sends about this much time's worth of bytes at once


def parse_range(header, size):
    """(start, end) of a single byte range, (None, None) for the whole file, or (-1, -1) when the
    range cannot be satisfied."""
    if not header or not header.startswith("bytes=") or "," in header:
        return None, None
    first, _, last = header[len("bytes="):].strip().partition("-")
    try:
        if first == "":
            start, end = max(0, size - int(last)), size - 1
        else:
            start = int(first)
            end = min(int(last), size - 1) if last else size - 1
    except ValueError:
        return -1, -1
    return (-1, -1) if start >= size or end < start or start < 0 else (start, end)


class DownloadRoutes:
    def download(self, item_id, query):
        st, drive = self.st, self.server.drive
        tempauth = (query.get("tempauth") or [""])[0]
        problem = st.tempauth_ok(item_id, tempauth)
        if problem:
            self.entry["tempauth"] = problem
            return self.respond(401, graph_error("unauthenticated", "The tempauth of this URL is %s." % (
                "expired" if problem == "expired" else "not valid")))
        rel = drive.rel_of_id(item_id)
        full = drive.local(rel) if rel is not None else None
        if full is None or not os.path.isfile(full):
            return self.respond(404, graph_error("itemNotFound", "Item does not exist"))
        stat = os.stat(full)
        size = stat.st_size
        ctype = mimetypes.guess_type(full)[0] or "application/octet-stream"
        guid, version = drive.etag(item_id, stat)
        headers = {"Accept-Ranges": "bytes", "ETag": '"{%s},%d"' % (guid, version),
                   "Last-Modified": email.utils.formatdate(stat.st_mtime, usegmt=True)}
        if self.headers.get("Range"):
            self.entry["range"] = self.headers.get("Range")
        start, end = parse_range(self.headers.get("Range"), size)
        if start == -1:
            headers["Content-Range"] = "bytes */%d" % size
            return self.respond(416, b"", ctype, headers)
        status = 200
        if start is None:
            start, end = 0, size - 1
        else:
            status = 206
            headers["Content-Range"] = "bytes %d-%d/%d" % (start, end, size)
        length = end - start + 1
        if not self.write(self.head_bytes(status, ctype, headers, length)) or self.command == "HEAD":
            return None
        cut = st.take_fault(("cut_downloads",), "download", lambda f: f["after"] < length)
        limit = length if cut is None else cut["after"]
        sent = self.send_file(full, start, limit)
        if cut is not None:
            self.entry["fault"] = "cut_downloads"
        if sent < length:
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        return None

    def send_file(self, full, start, count):
        """Sends count bytes of the file from start; the number of bytes sent."""
        if count <= 0:
            return 0
        rate = self.st.link_now()["bandwidth_mbit"] * 125_000  # bytes per second
        try:
            with open(full, "rb") as f:
                if not rate:
                    return self.connection.sendfile(f, start, count)
                return self.send_paced(f, start, count, rate)
        except OSError:
            self.close_connection = True
            return 0

    def send_paced(self, f, start, count, rate):
        """Sends each chunk when the link would have carried its last byte: count bytes take at
        least count / rate seconds."""
        chunk = max(1024, min(1 << 16, int(rate * PACED_CHUNK_SECONDS)))
        began, sent = time.monotonic(), 0
        while sent < count:
            data = os.pread(f.fileno(), min(chunk, count - sent), start + sent)
            if not data:
                break
            wait = began + (sent + len(data)) / rate - time.monotonic()
            if wait > 0:
                time.sleep(wait)
            self.connection.sendall(data)
            sent += len(data)
        return sent

"""The emulator's request handler: which endpoint a request is for, the armed faults that answer
instead of it, and the control endpoints."""

import json
import time
import urllib.parse

from emu_download import DownloadRoutes
from emu_faults import FaultError
from emu_graph import GraphRoutes
from emu_http import Plumbing
from emu_identity import IdentityRoutes
from emu_wire import graph_error, oauth_error


class Handler(IdentityRoutes, GraphRoutes, DownloadRoutes, Plumbing):
    def route(self, body):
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
            return self.respond(405, oauth_error("invalid_request", "Method not allowed."))
        if path.startswith("/download/"):
            self.record("download", body)
            if self.apply_faults("download"):
                return None
            return self.download(urllib.parse.unquote(path[len("/download/"):]), query)
        if path.startswith("/v1.0/"):
            self.record("graph", body)
            return self.graph(path[len("/v1.0"):], url.query, query)
        self.record("other", body)
        return self.respond(404, graph_error("itemNotFound", "The resource could not be found."))

    def apply_faults(self, where):
        """Answers the request with an armed throttle, unavailable or slow fault; True when answered."""
        slow = self.st.take_fault(("slow",), where)
        if slow:
            time.sleep(slow["delay"])
        fault = self.st.take_fault(("throttle", "unavailable"), where)
        if not fault:
            return False
        headers = {}
        if fault.get("retry_after") is not None:
            headers["Retry-After"] = fault["retry_after"]
        self.entry["fault"] = fault["kind"]
        status = fault["status"]
        if where == "token":
            body = oauth_error("temporarily_unavailable", "The service is temporarily unavailable.")
        elif status == 429:
            body = graph_error("activityLimitReached", "The request has been throttled")
        else:
            body = graph_error("serviceNotAvailable", "The service is temporarily unavailable.")
        self.respond(status, body, headers=headers)
        return True

    def control(self, path, body):
        st = self.st
        method = self.command
        if path == "/_emulator/state" and method == "GET":
            with st.lock:
                state = {
                    "requests": st.requests,
                    "connections": st.connections,
                    "grants": dict(st.grants),
                    "leaks": list(st.leaks),
                    "leak_counts": {c: dict(p) for c, p in st.leak_counts.items()},
                    "faults": [dict(f) for f in st.faults],
                    "live_refresh_tokens": len(st.refresh_tokens),
                    "link": dict(st.link),
                }
            return self.respond(200, state)
        if path == "/_emulator/requests" and method == "GET":
            with st.lock:
                log = [dict(e) for e in st.log]
            return self.respond(200, log)
        if path == "/_emulator/faults" and method == "POST":
            try:
                data = json.loads(body or b"[]")
                armed = st.arm(data if isinstance(data, list) else [data])
            except (ValueError, FaultError) as exc:
                return self.respond(400, {"error": str(exc)})
            return self.respond(200, {"armed": armed})
        if path == "/_emulator/faults" and method == "DELETE":
            with st.lock:
                st.faults = []
            return self.respond(200, {"armed": 0})
        if path == "/_emulator/link" and method in ("PUT", "POST"):
            try:
                return self.respond(200, st.set_link(json.loads(body or b"{}")))
            except ValueError as exc:
                return self.respond(400, {"error": str(exc)})
        if path == "/_emulator/link" and method == "GET":
            return self.respond(200, st.link_now())
        return self.respond(404, {"error": "no such control endpoint"})

#!/usr/bin/env python3
"""Quick self-test of the Graph emulator: runs it in-process on a free loopback port over a small
temporary drive and talks to it with urllib."""

import base64
import contextlib
import gzip
import hashlib
import http.client
import io
import json
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import graph_emulator as ge  # noqa: E402

CLIENT_ID, SECRET, RT0 = "cid-selftest", "secret-selftest-123", "rt-selftest-initial"


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


OPENER = urllib.request.build_opener(NoRedirect)


class EmulatorTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        root = self.tmp.name
        os.makedirs(os.path.join(root, "Music", "Live"))
        for i in range(5):
            with open(os.path.join(root, "Music", "track%d.wav" % i), "wb") as f:
                f.write(bytes(range(256)) * (i + 1))
        args = ge.build_parser().parse_args(["--root", root, "--client-id", CLIENT_ID, "--client-secret", SECRET,
                                             "--refresh-token", RT0])
        self.emu = ge.Emulator(args).start()
        self.base = self.emu.base_url
        self.state = self.emu.httpd.state

    def tearDown(self):
        self.emu.stop()
        self.tmp.cleanup()

    # ---- helpers -----------------------------------------------------------------------------------

    def call(self, method, url, body=None, headers=None):
        req = urllib.request.Request(url, data=body, method=method, headers=headers or {})
        try:
            with OPENER.open(req) as r:
                return r.status, dict(r.headers), r.read()
        except urllib.error.HTTPError as e:
            return e.code, dict(e.headers), e.read()

    def grant(self, headers=None, **fields):
        """A refresh-token grant; a field given as None is left out of the form."""
        form = {"grant_type": "refresh_token", "client_id": CLIENT_ID, "client_secret": SECRET,
                "refresh_token": RT0, "scope": "offline_access Files.Read.All"}
        form.update(fields)
        form = {k: v for k, v in form.items() if v is not None}
        return self.call("POST", self.base + "/common/oauth2/v2.0/token", urllib.parse.urlencode(form).encode(),
                         dict({"Content-Type": "application/x-www-form-urlencoded"}, **(headers or {})))

    def token(self):
        status, _, body = self.grant()
        self.assertEqual(status, 200, body)
        return json.loads(body)

    def graph(self, path, access, raw=False, headers=None):
        url = path if path.startswith("http") else self.base + "/v1.0" + path
        url = url.replace(ge.GRAPH_SERVICE_ROOT, self.base + "/v1.0")
        status, headers, body = self.call("GET", url, headers=dict({"Authorization": "Bearer " + access},
                                                                    **(headers or {})))
        return (status, headers, body) if raw else (status, json.loads(body))

    # ---- tests -------------------------------------------------------------------------------------

    def test_token_endpoint_checks_credentials_and_rotates(self):
        cases = [({"client_secret": "wrong"}, 401, "invalid_client"),
                 ({"client_id": "other"}, 400, "unauthorized_client"),
                 ({"refresh_token": "unknown"}, 400, "invalid_grant"),
                 ({"grant_type": "password"}, 400, "unsupported_grant_type")]
        for fields, status, code in cases:
            got, _, body = self.grant(**fields)
            self.assertEqual((got, json.loads(body)["error"]), (status, code), fields)
        tok = self.token()
        self.assertEqual(tok["token_type"], "Bearer")
        self.assertGreater(tok["expires_in"], 60)
        self.assertNotEqual(tok["refresh_token"], RT0)
        self.assertEqual(self.grant()[0], 400, "the rotated-away refresh token is revoked")
        self.assertEqual(self.grant(refresh_token=tok["refresh_token"])[0], 200)

    def test_children_pages_and_items(self):
        access = self.token()["access_token"]
        status, page = self.graph("/me/drive/root:/Music:/children?$top=2", access)
        self.assertEqual(status, 200)
        names, ids, pages = [], set(), 1
        while True:
            for it in page["value"]:
                names.append(it["name"])
                ids.add(it["id"])
                self.assertEqual(it["parentReference"]["path"], "/drive/root:/Music")
                self.assertTrue(it["eTag"] and it["cTag"] and it["lastModifiedDateTime"].endswith("Z"))
            nxt = page.get("@odata.nextLink")
            if not nxt:
                break
            self.assertTrue(nxt.startswith(ge.GRAPH_SERVICE_ROOT + "/me/drive/root:/Music:/children?$top=2&"))
            status, page = self.graph(nxt, access)
            pages += 1
        self.assertEqual(names, ["Live"] + ["track%d.wav" % i for i in range(5)])
        self.assertEqual((len(ids), pages), (6, 3))

        status, by_path = self.graph("/me/drive/root:/Music/track2.wav", access)
        self.assertEqual(status, 200)
        status, by_id = self.graph("/me/drive/items/" + by_path["id"], access)
        self.assertEqual(by_id["id"], by_path["id"])
        data = bytes(range(256)) * 3
        self.assertEqual((by_id["size"], by_id["file"]["mimeType"]), (len(data), "audio/x-wav"))
        self.assertEqual(by_id["file"]["hashes"]["sha1Hash"], hashlib.sha1(data).hexdigest().upper())
        status, folder = self.graph("/me/drive/root:/Music", access)
        self.assertEqual(folder["folder"]["childCount"], 6)
        status, kids = self.graph("/me/drive/items/%s/children" % folder["id"], access)
        self.assertEqual(len(kids["value"]), 6)
        status, root = self.graph("/me/drive/root/children", access)
        self.assertEqual([it["name"] for it in root["value"]], ["Music"])
        for path in ("/me/drive/root:/Nope", "/me/drive/items/%s!999" % ge.DRIVE_ID):
            status, env = self.graph(path, access)
            self.assertEqual((status, env["error"]["code"]), (404, "itemNotFound"))

    def test_graph_checks_authorization(self):
        for token in ("", "not-a-token"):
            status, env = self.graph("/me/drive/root/children", token)
            self.assertEqual((status, env["error"]["code"]), (401, "InvalidAuthenticationToken"))

    def test_download_with_ranges(self):
        access = self.token()["access_token"]
        _, item = self.graph("/me/drive/root:/Music/track1.wav", access)
        url = item["@microsoft.graph.downloadUrl"]
        self.assertIn("tempauth=", url)
        data = bytes(range(256)) * 2
        cases = [("bytes=0-9", 206, data[0:10], "bytes 0-9/512"),
                 ("bytes=500-", 206, data[500:], "bytes 500-511/512"),
                 ("bytes=-4", 206, data[-4:], "bytes 508-511/512"),
                 ("bytes=600-700", 416, b"", "bytes */512"),
                 (None, 200, data, None)]
        for rng, status, body, content_range in cases:
            got, headers, got_body = self.call("GET", url, headers={"Range": rng} if rng else {})
            self.assertEqual((got, got_body, headers.get("Content-Range")), (status, body, content_range), rng)
        self.assertEqual(self.call("GET", url.split("?")[0] + "?tempauth=v1.9999999999.forged")[0], 401)

    def test_download_urls_expire(self):
        """An armed expire_downloads fault shortens the life of every download URL, those issued before
        it included; disarmed, the same URL works again. A URL's tempauth is bound to its item."""
        access = self.token()["access_token"]
        urls = [self.graph("/me/drive/root:/Music/track%d.wav" % i, access)[1]["@microsoft.graph.downloadUrl"]
                for i in (1, 2)]
        self.assertEqual(self.call("GET", urls[0])[0], 200)
        status, _, _ = self.call("POST", self.base + "/_emulator/faults",
                                 json.dumps({"kind": "expire_downloads", "lifetime": 0}).encode())
        self.assertEqual(status, 200)
        status, _, body = self.call("GET", urls[0])
        self.assertEqual((status, json.loads(body)["error"]["message"]), (401, "The tempauth of this URL is expired."))
        self.assertEqual(self.state.log[-1]["tempauth"], "expired")
        self.call("DELETE", self.base + "/_emulator/faults")
        self.assertEqual(self.call("GET", urls[0])[0], 200)
        swapped = urls[0].split("?")[0] + "?" + urls[1].split("?")[1]
        self.assertEqual(self.call("GET", swapped)[0], 401, "a tempauth of another item")
        self.assertEqual(self.state.log[-1]["tempauth"], "forged")

    def test_fault_switches(self):
        access = self.state.issue("")["access_token"]
        self.state.faults = [ge.parse_fault(f) for f in (
            "throttle:retry_after=7", "unavailable", "expire:after=3", "slow:delay=0.01", "invalid_grant:count=1")]
        status, headers, _ = self.graph("/me/drive/root/children", access, raw=True)
        self.assertEqual((status, headers.get("Retry-After")), (429, "7"))
        status, headers, _ = self.graph("/me/drive/root/children", access, raw=True)
        self.assertEqual((status, headers.get("Retry-After")), (503, None))
        self.assertEqual(self.graph("/me/drive/root/children", access)[0], 200)
        self.assertEqual(self.graph("/me/drive/root/children", access)[0], 401, "expired after three authorised calls")
        self.assertEqual(self.graph("/me/drive/root/children", access)[0], 401, "the expired token stays dead")
        status, _, body = self.grant()
        self.assertEqual((status, json.loads(body)["error"]), (400, "invalid_grant"))
        self.assertEqual(self.grant()[0], 200, "invalid_grant was armed for one grant")
        self.assertEqual(self.state.faults, [])
        status, _, _ = self.call("POST", self.base + "/_emulator/faults", json.dumps({"kind": "throttle"}).encode())
        self.assertEqual(status, 200)
        self.assertEqual(len(self.state.faults), 1)

    def test_leaks_are_recorded(self):
        tok = self.token()
        self.graph("/me/drive/root/children", tok["access_token"])
        self.assertEqual(list(self.state.leaks), [])
        self.call("GET", self.base + "/v1.0/me/drive/root/children?access_token=" + tok["access_token"])
        self.call("GET", self.base + "/v1.0/me/drive/root/children%23TROVIK-BEARER:x",
                  headers={"Authorization": "Bearer " + tok["access_token"]})
        self.call("GET", self.base + "/v1.0/me/drive/root/children",
                  headers={"Authorization": "Bearer " + tok["access_token"], "X-Token": tok["refresh_token"]})
        problems = [leak["problem"] for leak in self.state.leaks]
        self.assertEqual(problems, ["a token or secret in the request line", "bearer marker in the request line",
                                    "a token or secret in header X-Token"])

    def test_authorization_code_flow(self):
        redirect = "http://localhost:53682/"
        query = urllib.parse.urlencode({"client_id": CLIENT_ID, "response_type": "code", "redirect_uri": redirect,
                                        "scope": "offline_access Files.Read.All", "state": "xyz"})
        status, headers, _ = self.call("GET", self.base + "/common/oauth2/v2.0/authorize?" + query)
        self.assertEqual(status, 302)
        location = urllib.parse.urlsplit(headers["Location"])
        params = urllib.parse.parse_qs(location.query)
        self.assertEqual((location.netloc, params["state"]), ("localhost:53682", ["xyz"]))
        form = {"grant_type": "authorization_code", "code": params["code"][0], "redirect_uri": redirect,
                "client_id": CLIENT_ID, "client_secret": SECRET}
        post = lambda: self.call("POST", self.base + "/common/oauth2/v2.0/token", urllib.parse.urlencode(form).encode(),
                                 {"Content-Type": "application/x-www-form-urlencoded"})
        status, _, body = post()
        self.assertEqual(status, 200)
        self.assertIn("refresh_token", json.loads(body))
        self.assertEqual(post()[0], 400, "a code is redeemed once")

    def test_drive_by_id_and_paths_relative_to_items(self):
        """The drive under its id as under /me/drive; paths relative to an item with or without the
        closing colon, and their children; the root as an item id; bad routes."""
        access = self.token()["access_token"]
        drive = "/drives/" + ge.DRIVE_ID.lower()
        music = self.graph("/me/drive/root:/Music", access)[1]["id"]
        kids = ["Live"] + ["track%d.wav" % i for i in range(5)]
        names = lambda answer: [it["name"] for it in answer["value"]]
        cases = [
            (drive, 200, lambda a: a["id"] == ge.DRIVE_ID.lower() and a["driveType"] == "personal" and a["quota"]),
            ("/me/drives", 200, lambda a: [d["id"] for d in a["value"]] == [ge.DRIVE_ID.lower()]),
            ("/drives/%s/root" % ge.DRIVE_ID, 200, lambda a: a["name"] == "root" and "root" in a),
            ("/drive/root:/Music", 200, lambda a: a["id"] == music),
            (drive + "/items/%s:/track2.wav:" % music, 200, lambda a: a["name"] == "track2.wav"),
            (drive + "/items/%s:/track2.wav" % music, 200, lambda a: a["name"] == "track2.wav"),
            (drive + "/items/%s:/Live:/children" % music, 200, lambda a: a["value"] == []),
            (drive + "/items/root:/Music:/children", 200, lambda a: names(a) == kids),
            ("/me/drive/items/root/children", 200, lambda a: names(a) == ["Music"]),
            (drive + "/root:/Music:/children?$top=2&$select=name", 200, lambda a: names(a) == kids[:2]),
            ("/drives/0123456789ABCDEF/root", 404, lambda a: a["error"]["code"] == "itemNotFound"),
            (drive + "/items/%s:/nope.wav:" % music, 404, lambda a: a["error"]["code"] == "itemNotFound"),
            ("/me/drive/items/%s/thumbnails" % music, 400, lambda a: a["error"]["code"] == "invalidRequest"),
            ("/me/drive/root:/Music/../Music", 400, lambda a: a["error"]["code"] == "invalidRequest"),
        ]
        for path, status, good in cases:
            got, answer = self.graph(path, access)
            self.assertEqual(got, status, (path, answer))
            self.assertTrue(good(answer), (path, answer))

    def test_content_redirects_to_the_download_url(self):
        access = self.token()["access_token"]
        item = self.graph("/me/drive/root:/Music/track1.wav", access)[1]
        for path in ("/me/drive/items/%s/content" % item["id"], "/me/drive/root:/Music/track1.wav:/content",
                     "/drives/%s/items/%s:/track1.wav:/content" % (ge.DRIVE_ID, self.graph(
                         "/me/drive/root:/Music", access)[1]["id"])):
            status, headers, _ = self.graph(path, access, raw=True)
            self.assertEqual(status, 302, path)
            self.assertTrue(headers["Location"].startswith(self.base + "/download/%s?tempauth=" % item["id"]))
            self.assertEqual(self.call("GET", headers["Location"])[2], bytes(range(256)) * 2)
        status, answer = self.graph("/me/drive/root:/Music:/content", access)
        self.assertEqual((status, answer["error"]["code"]), (400, "invalidRequest"))

    def test_client_authentication_by_basic(self):
        """Basic (form-encoded, then base64) or the form, not both with different values; a Basic
        header at the token endpoint is no leak, a bearer there is."""
        basic = lambda cid, secret: {"Authorization": "Basic " + base64.b64encode(
            ("%s:%s" % (urllib.parse.quote_plus(cid), urllib.parse.quote_plus(secret))).encode()).decode()}
        rt = RT0
        cases = [  # headers, form fields, status, OAuth error
            (basic(CLIENT_ID, SECRET), {"client_id": None, "client_secret": None}, 200, None),
            (basic(CLIENT_ID, SECRET), {}, 200, None),
            (basic(CLIENT_ID, "wrong"), {"client_secret": None}, 401, "invalid_client"),
            (basic(CLIENT_ID, SECRET), {"client_secret": "other"}, 400, "invalid_request"),
            ({"Authorization": "Basic not-base64!"}, {}, 401, "invalid_client"),
        ]
        for headers, fields, status, error in cases:
            got, got_headers, body = self.grant(headers, refresh_token=rt, **fields)
            answer = json.loads(body)
            self.assertEqual((got, answer.get("error")), (status, error), (headers, fields))
            if status == 200:
                rt = answer["refresh_token"]
            if status == 401:
                self.assertIn("Basic", got_headers.get("WWW-Authenticate", ""))
        self.assertEqual(list(self.state.leaks), [])
        self.grant({"Authorization": "Bearer x"}, refresh_token=rt)
        self.assertEqual([leak["problem"] for leak in self.state.leaks],
                         ["an Authorization header sent to the token endpoint"])

    def test_gzip_select_and_top(self):
        access = self.token()["access_token"]
        for i in range(1005):
            open(os.path.join(self.tmp.name, "Music", "Live", "f%04d" % i), "wb").close()
        path = "/me/drive/root:/Music/Live:/children?$select=name,size"
        plain = self.graph(path, access, raw=True)
        for accept, coded in (("gzip", True), ("deflate, gzip;q=0.5", True), ("gzip;q=0", False), ("br", False)):
            status, headers, body = self.graph(path, access, raw=True, headers={"Accept-Encoding": accept})
            self.assertEqual((status, headers.get("Content-Encoding") == "gzip"), (200, coded), accept)
            self.assertEqual(gzip.decompress(body) if coded else body, plain[2], accept)
        page = json.loads(plain[2])
        self.assertEqual(len(page["value"]), 200)
        self.assertTrue(all(set(it) == {"id", "name", "size"} for it in page["value"]))
        item = self.graph("/me/drive/root:/Music/track0.wav?$select=name,@microsoft.graph.downloadUrl", access)[1]
        self.assertEqual(set(item), {"id", "name", "@microsoft.graph.downloadUrl"})
        for top, size in (("5000", 1000), ("1000", 1000), ("7", 7)):
            page = self.graph("/me/drive/root:/Music/Live:/children?$top=" + top, access)[1]
            self.assertEqual((len(page["value"]), "@odata.nextLink" in page), (size, True), top)
        self.assertEqual(self.graph("/me/drive/root/children?$top=many", access)[0], 400)

    def test_cursor_pages_survive_changes(self):
        """A page goes on after the last item of the one before, whatever was added or removed in
        front of it since: nothing is listed twice or skipped."""
        access = self.token()["access_token"]
        music = os.path.join(self.tmp.name, "Music")
        first = self.graph("/me/drive/root:/Music:/children?$top=3", access)[1]
        self.assertEqual([it["name"] for it in first["value"]], ["Live", "track0.wav", "track1.wav"])
        open(os.path.join(music, "a-new.wav"), "wb").close()
        os.remove(os.path.join(music, "track0.wav"))
        rest = self.graph(first["@odata.nextLink"], access)[1]
        self.assertEqual([it["name"] for it in rest["value"]], ["track2.wav", "track3.wav", "track4.wav"])
        fresh = self.graph("/me/drive/root:/Music:/children", access)[1]
        self.assertEqual([it["name"] for it in fresh["value"]][:2], ["a-new.wav", "Live"])
        bad = self.graph("/me/drive/root:/Music:/children?$skiptoken=b2Zmc2V0OjM", access)
        self.assertEqual(bad[0], 400, "an offset token of the old format is refused")

    def test_delta_pages_latest_and_changes(self):
        """/root/delta gives the root and everything below it, each folder before what it holds, in
        pages linked by @odata.nextLink and ending in @odata.deltaLink; token=latest gives no items;
        a deltaLink's token gives what changed since (the folder a new item went into, and the item);
        the same under /drives/{id}; a bad token and a file's delta are refused."""
        access = self.token()["access_token"]
        items, url, pages = [], "/me/drive/root/delta?$top=3", 0
        while url:
            status, page = self.graph(url, access)
            self.assertEqual(status, 200, page)
            items += page["value"]
            pages += 1
            url = page.get("@odata.nextLink")
            if url:
                self.assertNotIn("@odata.deltaLink", page)
                self.assertTrue(url.startswith(ge.GRAPH_SERVICE_ROOT + "/me/drive/root/delta?$top=3&token="), url)
        self.assertEqual(pages, 3)
        paths = [(it["parentReference"].get("path", "") + "/" + it["name"]) for it in items]
        self.assertEqual(paths, ["/root", "/drive/root:/Music", "/drive/root:/Music/Live"] +
                         ["/drive/root:/Music/track%d.wav" % i for i in range(5)])
        self.assertEqual(len({it["id"] for it in items}), 8)
        self.assertTrue(page["@odata.deltaLink"].startswith(ge.GRAPH_SERVICE_ROOT + "/me/drive/root/delta?"))

        time.sleep(1.1)  # the drive made by setUp is older than a token's second of grace
        status, latest = self.graph("/drives/%s/root/delta?token=latest" % ge.DRIVE_ID.lower(), access)
        self.assertEqual((status, latest["value"]), (200, []))
        link = latest["@odata.deltaLink"]
        self.assertTrue(link.startswith(ge.GRAPH_SERVICE_ROOT + "/drives/%s/root/delta?token=" % ge.DRIVE_ID.lower()))
        os.mkdir(os.path.join(self.tmp.name, "Music", "New"))
        status, changes = self.graph(link, access)
        self.assertEqual(sorted(it["name"] for it in changes["value"]), ["Music", "New"])
        self.assertIn("@odata.deltaLink", changes)

        for path in ("/me/drive/root/delta?token=bm90LWEtdG9rZW4", "/me/drive/root:/Music/track0.wav:/delta"):
            status, env = self.graph(path, access)
            self.assertEqual((status, env["error"]["code"]), (400, "invalidRequest"), path)

    def test_malformed_faults_are_refused(self):
        """One syntax, KIND:key=value,key=value; a malformed fault exits 2 on the command line and
        answers 400 with a JSON message at run time, and arms nothing."""
        good = [("slow:delay=0.05,count=3", {"kind": "slow", "delay": 0.05, "count": 3, "on": "graph"}),
                ("cut_downloads:after=10", {"kind": "cut_downloads", "after": 10, "count": 1, "on": "download"}),
                ("throttle:on=any,count=-1", {"kind": "throttle", "status": 429, "retry_after": 1, "count": -1,
                                              "on": "any"})]
        for text, fault in good:
            self.assertEqual(ge.parse_fault(text), fault)
        bad = ["slow:delay=0.05:count=3", "slow:delay=soon", "nope", "throttle:on=elsewhere", "cut_downloads",
               "expire:after=-1", "throttle:count=0", "slow:delay", "slow:", "slow:delay=1,delay=2",
               "invalid_grant:on=graph", "throttle:retry_after=1.5"]
        for text in bad:
            with self.assertRaises(ge.FaultError, msg=text):
                ge.parse_fault(text)
            err = io.StringIO()
            with contextlib.redirect_stderr(err), self.assertRaises(SystemExit) as exit_:
                ge.main(["--root", self.tmp.name, "--fault", text])
            self.assertEqual(exit_.exception.code, 2, text)
            self.assertIn("argument --fault", err.getvalue())
        for body in (json.dumps([{"kind": "throttle"}, {"kind": "slow", "delay": "0.05:count=3"}]),
                     json.dumps({"kind": "cut_downloads", "after": True}), "[1]", "{not json"):
            status, _, answer = self.call("POST", self.base + "/_emulator/faults", body.encode())
            self.assertEqual(status, 400, body)
            self.assertIsInstance(json.loads(answer)["error"], str)
        self.assertEqual(self.state.faults, [], "a refused list arms none of its faults")

    def test_cut_downloads(self):
        """A cut download ends after that many bytes with its connection closed; a body no longer
        than the cut does not use the fault up."""
        access = self.token()["access_token"]
        urls = [self.graph("/me/drive/root:/Music/track%d.wav" % i, access)[1]["@microsoft.graph.downloadUrl"]
                for i in (0, 3)]
        self.state.arm([{"kind": "cut_downloads", "after": 300}])
        self.assertEqual(self.call("GET", urls[0])[2], bytes(range(256)), "256 bytes are not cut at 300")
        conn = http.client.HTTPConnection(urllib.parse.urlsplit(self.base).netloc, timeout=10)
        conn.request("GET", urls[1][len(self.base):])
        answer = conn.getresponse()
        with self.assertRaises(http.client.IncompleteRead) as cut:
            answer.read()
        conn.close()
        self.assertEqual((answer.status, cut.exception.partial), (200, (bytes(range(256)) * 4)[:300]))
        self.assertEqual(self.state.faults, [])
        self.assertEqual(self.state.log[-1]["fault"], "cut_downloads")
        self.assertEqual(self.call("GET", urls[1])[2], bytes(range(256)) * 4)

    def test_link_model(self):
        """Latency per request, cost per listed item and download bandwidth, set at run time; each
        adds at least its time. Bad settings answer 400."""
        access = self.token()["access_token"]
        url = self.graph("/me/drive/root:/Music/track4.wav", access)[1]["@microsoft.graph.downloadUrl"]
        link = self.base + "/_emulator/link"
        cases = [({"latency_ms": 40}, lambda: self.graph("/me/drive/root", access), 0.040),
                 ({"latency_ms": 0, "item_cost_us": 10000}, lambda: self.graph("/me/drive/root:/Music:/children",
                                                                               access), 0.060),
                 ({"item_cost_us": 0, "bandwidth_mbit": 0.08}, lambda: self.call("GET", url), 0.128)]
        for settings, request, at_least in cases:
            self.assertEqual(self.call("PUT", link, json.dumps(settings).encode())[0], 200)
            began = time.monotonic()
            request()
            self.assertGreaterEqual(time.monotonic() - began, at_least, settings)
        self.assertEqual(json.loads(self.call("GET", link)[2]),
                         {"latency_ms": 0.0, "item_cost_us": 0.0, "bandwidth_mbit": 0.08})
        for body in ('{"latency_ms": -1}', '{"jitter": 1}', '{"latency_ms": "fast"}', '[]'):
            status, _, answer = self.call("PUT", link, body.encode())
            self.assertEqual((status, "error" in json.loads(answer)), (400, True), body)

    def test_leak_check_stays_bounded(self):
        """Download URLs are not remembered, and a leak names the client that sent it."""
        access = self.token()["access_token"]
        words = len(self.state.secrets.words)
        urls = [self.graph("/me/drive/root:/Music/track1.wav", access)[1]["@microsoft.graph.downloadUrl"]
                for _ in range(20)]
        self.assertEqual(len(self.state.secrets.words), words)
        self.call("GET", urls[0], headers={"Authorization": "Bearer " + access, "User-Agent": "peer/2.1 (x)"})
        self.call("GET", self.base + "/v1.0/me/drive/root?u=" + urls[1], headers={"Authorization": "Bearer " + access})
        self.assertEqual(self.state.leak_counts,
                         {"peer": {"an Authorization header sent to the download endpoint": 1},
                          "python-urllib": {"a download tempauth in the request line": 1}})

    def test_tls(self):
        """--tls-cert and --tls-key: the same drive over TLS, with download URLs under https."""
        if not shutil.which("openssl"):
            self.skipTest("no openssl")
        cert, key = (os.path.join(self.tmp.name, n) for n in ("c.pem", "k.pem"))
        made = subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                               "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
                               "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert], capture_output=True)
        self.assertEqual(made.returncode, 0, made.stderr)
        args = ge.build_parser().parse_args(["--root", self.tmp.name, "--client-id", CLIENT_ID, "--client-secret",
                                             SECRET, "--tls-cert", cert, "--tls-key", key])
        emu = ge.Emulator(args).start()
        try:
            self.assertTrue(emu.base_url.startswith("https://127.0.0.1:"))
            access = emu.httpd.state.issue("")["access_token"]
            req = urllib.request.Request(emu.base_url + "/v1.0/me/drive/root:/Music/track0.wav",
                                         headers={"Authorization": "Bearer " + access})
            with urllib.request.urlopen(req, context=ssl.create_default_context(cafile=cert), timeout=10) as r:
                item = json.load(r)
            self.assertTrue(item["@microsoft.graph.downloadUrl"].startswith(emu.base_url + "/download/"))
        finally:
            emu.stop()


if __name__ == "__main__":
    unittest.main(verbosity=1)

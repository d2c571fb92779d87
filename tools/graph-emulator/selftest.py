#!/usr/bin/env python3
"""Quick self-test of the Graph emulator: runs it in-process on a free loopback port over a small
temporary drive and talks to it with urllib."""

import hashlib
import json
import os
import sys
import tempfile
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

    def grant(self, **fields):
        form = {"grant_type": "refresh_token", "client_id": CLIENT_ID, "client_secret": SECRET,
                "refresh_token": RT0, "scope": "offline_access Files.Read.All"}
        form.update(fields)
        return self.call("POST", self.base + "/common/oauth2/v2.0/token", urllib.parse.urlencode(form).encode(),
                         {"Content-Type": "application/x-www-form-urlencoded"})

    def token(self):
        status, _, body = self.grant()
        self.assertEqual(status, 200, body)
        return json.loads(body)

    def graph(self, path, access, raw=False):
        url = path if path.startswith("http") else self.base + "/v1.0" + path
        url = url.replace(ge.GRAPH_SERVICE_ROOT, self.base + "/v1.0")
        status, headers, body = self.call("GET", url, headers={"Authorization": "Bearer " + access})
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


if __name__ == "__main__":
    unittest.main(verbosity=1)

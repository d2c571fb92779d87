#!/usr/bin/env python3
"""End-to-end tests of `trovik serve --dlna`: the drive of the Graph emulator as a UPnP/DLNA media
server, found by the suite's own SSDP M-SEARCH and browsed over SOAP as a TV does. Each case runs in a
private network namespace of its own (loopback with multicast, 239.0.0.0/8 routed through it) when the
machine allows one; there the server announces itself and nothing leaves the namespace. Where namespaces
cannot be made, the SSDP case is skipped and the others talk SOAP over loopback directly.

    dlna.py --trovik PATH --emulator PATH CASE...   run cases (all of them with --all)
    dlna.py --list                                  print the case names
"""

import os
import re
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.parse
import urllib.request
import xml.etree.ElementTree as ET

from _common import *  # noqa: F401,F403

NS = {
    "s": "http://schemas.xmlsoap.org/soap/envelope/",
    "d": "urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/",
    "dc": "http://purl.org/dc/elements/1.1/",
    "upnp": "urn:schemas-upnp-org:metadata-1-0/upnp/",
    "dev": "urn:schemas-upnp-org:device-1-0",
    "scpd": "urn:schemas-upnp-org:service-1-0",
    "ctl": "urn:schemas-upnp-org:control-1-0",
    "sec": "http://www.sec.co.kr/",
}
CDS = "urn:schemas-upnp-org:service:ContentDirectory:1"
CM = "urn:schemas-upnp-org:service:ConnectionManager:1"
MSR = "urn:microsoft.com:service:X_MS_MediaReceiverRegistrar:1"
FEATURES = "DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000"
NAME = 'Den "TV" & <co>'  # the friendly name: quotes, an ampersand and angle brackets

# Relative path -> content, beside make_drive's Music/{Aria,Bolero,Canon}.wav, Music/Live/ and Empty/.
EXTRA = {
    "Music/Ça \"live\" & more.mp3": b"ID3" + bytes(range(256)) * 8,
    "Music/cover.jpg": b"\xff\xd8\xff" + b"jpeg" * 100,
    "Music/clip.mp4": b"\x00\x00\x00\x18ftypmp42" + b"m" * 3000,
    "Music/notes.txt": b"not media: left out",
}
CLASSES = {".wav": "object.item.audioItem.musicTrack", ".mp3": "object.item.audioItem.musicTrack",
           ".jpg": "object.item.imageItem.photo", ".mp4": "object.item.videoItem"}
MIMES = {".wav": "audio/wav", ".mp3": "audio/mpeg", ".jpg": "image/jpeg", ".mp4": "video/mp4"}


def make_media_drive(root, big=0):
    make_drive(root, big=big)
    for rel, data in EXTRA.items():
        with open(os.path.join(root, rel), "wb") as f:
            f.write(data)


# ---- a private network ------------------------------------------------------------------------------

INSIDE = "TROVIK_E2E_NETNS"
SETUP = "ip link set lo up && ip link set lo multicast on && ip route add 239.0.0.0/8 dev lo"


def namespaces_work():
    try:
        return subprocess.run(["unshare", "-rn", "sh", "-c", SETUP], capture_output=True, timeout=20).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


def ran_in_own_network(name):
    """Runs this case again in a network namespace of its own and returns True, or returns False when
    it already runs in one or none can be made (it then runs here, over loopback)."""
    if os.environ.get(INSIDE) or not namespaces_work():
        return False
    cmd = ["unshare", "-rn", "sh", "-c", SETUP + ' && exec "$@"', "sh", sys.executable, os.path.abspath(__file__),
           "--trovik", trovik_path(), "--emulator", emulator_path(), name]
    p = subprocess.run(cmd, capture_output=True, text=True, timeout=170, env=dict(os.environ, **{INSIDE: "1"}))
    if p.returncode == 77:
        raise Skip(p.stdout.strip().splitlines()[-2] if p.stdout.strip() else "skipped in the namespace")
    check(p.returncode == 0, "the case failed in its network namespace", p.stdout[-3000:], p.stderr[-2000:])
    return True


# ---- the media server -------------------------------------------------------------------------------

class MediaServe(Serve):
    """trovik serve --dlna; upnp is http://ADDRESS:PORT of its UPnP face, uuid its device UUID."""

    def __init__(self, emu, *args, listen="127.0.0.1:0"):
        super().__init__(emu, "--dlna", *args, listen=listen)
        line = self.proc.stdout.readline()
        m = re.search(r'DLNA media server "(.*)" \(uuid:([0-9a-f-]{36})\) on lo ([0-9.]+):(\d+)', line)
        if not m:
            self.proc.kill()
            raise Failure("no DLNA start line", line, "".join(self.err))
        self.name, self.uuid = m.group(1), m.group(2)
        self.upnp = "http://%s:%s" % (m.group(3), m.group(4))

    def http(self, path, data=None, headers=None, host=None):
        """(status, body bytes) of a request to the UPnP face."""
        req = urllib.request.Request(self.upnp + path, data=data, headers=dict(headers or {}),
                                     method="POST" if data is not None else "GET")
        if host:
            req.add_header("Host", host)
        try:
            with urllib.request.urlopen(req, timeout=30) as r:
                return r.status, r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.read()

    def soap(self, service, action, args=(), raw=None):
        """(status, [(name, text)] of the response's arguments in their order, or the UPnP error code)."""
        name = service.split(":")[-2]
        body = raw if raw is not None else (
            '<?xml version="1.0"?><s:Envelope xmlns:s="%s" s:encodingStyle="http://schemas.xmlsoap.org/soap/'
            'encoding/"><s:Body><u:%s xmlns:u="%s">%s</u:%s></s:Body></s:Envelope>' % (
                NS["s"], action, service, "".join("<%s>%s</%s>" % (k, xml_text(v), k) for k, v in args), action)).encode()
        status, data = self.http("/%s/control" % name, body, {"SOAPACTION": '"%s#%s"' % (service, action),
                                                               "Content-Type": 'text/xml; charset="utf-8"'})
        if status != 200:
            code = None
            try:
                code = ET.fromstring(data).find(".//ctl:errorCode", NS)
            except ET.ParseError:
                pass
            return status, (int(code.text) if code is not None else None)
        reply = ET.fromstring(data).find("s:Body", NS)[0]
        check(reply.tag == "{%s}%sResponse" % (service, action), "not the action's response", data[:300])
        return status, [(child.tag, child.text or "") for child in reply]

    def browse(self, object_id, flag="BrowseDirectChildren", start=0, count=0):
        """(the DIDL-Lite objects, NumberReturned, TotalMatches)."""
        status, out = self.soap(CDS, "Browse", [("ObjectID", object_id), ("BrowseFlag", flag), ("Filter", "*"),
                                                ("StartingIndex", start), ("RequestedCount", count),
                                                ("SortCriteria", "")])
        check(status == 200, "Browse %s %s answered %s" % (object_id, flag, status), out)
        values = dict(out)
        didl = ET.fromstring(values["Result"])
        check(didl.tag == "{%s}DIDL-Lite" % NS["d"], "Result is not DIDL-Lite", values["Result"][:300])
        return list(didl), int(values["NumberReturned"]), int(values["TotalMatches"])


def xml_text(value):
    return str(value).replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def describe(obj):
    """(kind, id, parentID, title, class, res URL or None, res attributes) of a DIDL-Lite object."""
    res = obj.find("d:res", NS)
    return (obj.tag.split("}")[1], obj.get("id"), obj.get("parentID"), obj.find("dc:title", NS).text,
            obj.find("upnp:class", NS).text, res.text if res is not None else None,
            dict(res.attrib) if res is not None else {})


def expected_children(root, rel, serve_base):
    """What a folder of the local tree must list: folders and media files, with their ids and URLs."""
    out = {}
    parent_id = "0" + ("/" + urllib.parse.quote(rel) if rel else "")
    for name in os.listdir(os.path.join(root, rel)):
        path = os.path.join(rel, name) if rel else name
        oid = "0/" + urllib.parse.quote(path)
        if os.path.isdir(os.path.join(root, path)):
            out[name] = ("container", oid, parent_id, name, "object.container.storageFolder", None)
            continue
        ext = os.path.splitext(name)[1].lower()
        if ext in CLASSES:
            out[name] = ("item", oid, parent_id, name, CLASSES[ext], serve_base + "/" + urllib.parse.quote(path))
    return out


def initial_event(srv, service):
    """{variable: value} of the first NOTIFY after a SUBSCRIBE to the service's events."""
    import http.client
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(10)
    host, port = srv.upnp[len("http://"):].rsplit(":", 1)
    conn = http.client.HTTPConnection(host, int(port), timeout=10)
    conn.request("SUBSCRIBE", "/%s/event" % service.split(":")[-2], headers={
        "CALLBACK": "<http://127.0.0.1:%d/event>" % listener.getsockname()[1], "NT": "upnp:event",
        "TIMEOUT": "Second-300"})
    answer = conn.getresponse()
    check(answer.status == 200 and answer.getheader("SID", "").startswith("uuid:"), "SUBSCRIBE", answer.status)
    peer, _ = listener.accept()
    peer.settimeout(10)
    data = b""
    while b"</e:propertyset>" not in data:
        chunk = peer.recv(65536)
        if not chunk:
            break
        data += chunk
    peer.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
    peer.close()
    listener.close()
    props = ET.fromstring(data.partition(b"\r\n\r\n")[2])
    return {v.tag: v.text or "" for p in props for v in p}


# ---- cases ------------------------------------------------------------------------------------------

def msearch(target, wait=3.0):
    """The SSDP answers to one M-SEARCH sent from loopback: a list of {header: value}."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("127.0.0.1"))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 2)
    sock.bind(("127.0.0.1", 0))
    sock.settimeout(0.3)
    ask = ("M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\n"
           "ST: %s\r\n\r\n" % target).encode()
    answers, end = [], time.monotonic() + wait
    sock.sendto(ask, ("239.255.255.250", 1900))
    while time.monotonic() < end:
        try:
            data, _ = sock.recvfrom(65536)
        except socket.timeout:
            continue
        lines = data.decode("latin-1").split("\r\n")
        answers.append({k.strip().lower(): v.strip() for k, _, v in (l.partition(":") for l in lines[1:] if l)})
    sock.close()
    return answers


@case
def ssdp_finds_the_server(tmp):
    """An M-SEARCH for a MediaServer finds the device; its description names it, once escaped."""
    if ran_in_own_network("ssdp_finds_the_server"):
        return
    if not os.environ.get(INSIDE):
        raise Skip("no private network namespace can be made here (unshare -rn), so no multicast is sent")
    root = os.path.join(tmp, "drive")
    make_media_drive(root)
    with Emulator(tmp, root) as emu, MediaServe(emu, "--dlna-name", NAME) as srv:
        found = [a for a in msearch("urn:schemas-upnp-org:device:MediaServer:1")
                 if a.get("usn", "").startswith("uuid:" + srv.uuid)]
        check(found, "no SSDP answer for the MediaServer", srv.uuid)
        location = found[0]["location"]
        check(location.startswith(srv.upnp + "/"), "LOCATION is not the UPnP face", location)
        with urllib.request.urlopen(location, timeout=10) as r:
            desc = ET.fromstring(r.read())
        dev = desc.find("dev:device", NS)
        check(dev.find("dev:friendlyName", NS).text == NAME, "the friendly name is not the one given",
              dev.find("dev:friendlyName", NS).text)
        check(dev.find("dev:UDN", NS).text == "uuid:" + srv.uuid, "the UDN is not the device's UUID")
        services = [s.find("dev:serviceType", NS).text for s in dev.find("dev:serviceList", NS)]
        check(services == [CDS, CM, MSR], "the services", services)
        for st in ("upnp:rootdevice", CDS):
            check(any(a.get("usn", "").startswith("uuid:" + srv.uuid) for a in msearch(st, wait=2)),
                  "no SSDP answer for " + st)


@case
def browse_lists_the_drive(tmp):
    """Browse of the root and of a folder lists exactly its folders and media files, with their classes,
    ids, the server's URLs and DLNA protocolInfo; the URLs give the files' bytes and ranges."""
    if ran_in_own_network("browse_lists_the_drive"):
        return
    root = os.path.join(tmp, "drive")
    make_media_drive(root)
    with Emulator(tmp, root) as emu, MediaServe(emu) as srv:
        for rel, oid in (("", "0"), ("", ""), ("Music", "0/Music"), ("Music/Live", "0/Music/Live"), ("Empty", "0/Empty")):
            objs, returned, total = srv.browse(oid)
            want = expected_children(root, rel, srv.base)
            got = {}
            for obj in objs:
                d = describe(obj)
                got[d[3]] = d[:6]
                check(obj.get("restricted") == "1", "an object is not restricted", d)
                if d[0] == "item":
                    ext = os.path.splitext(d[3])[1].lower()
                    pn = "DLNA.ORG_PN=MP3;" if ext == ".mp3" else ""
                    check(d[6]["protocolInfo"] == "http-get:*:%s:%s%s" % (MIMES[ext], pn, FEATURES),
                          "protocolInfo of " + d[3], d[6])
                    check(int(d[6]["size"]) == os.path.getsize(os.path.join(root, rel, d[3])), "res size", d)
            check(got == want, "Browse %r lists other entries" % oid, sorted(got.items()), sorted(want.items()))
            check(returned == total == len(want), "the counts of %r" % oid, returned, total, len(want))

        # Metadata: the root, a folder (with its count of listed entries) and an item.
        (top,), n, t = srv.browse("0", "BrowseMetadata")
        check(describe(top)[:5] == ("container", "0", "-1", "trovik: /", "object.container.storageFolder")
              and n == t == 1, "the root's metadata", describe(top))
        (music,), _, _ = srv.browse("0/Music", "BrowseMetadata")
        check(music.get("childCount") == str(len(expected_children(root, "Music", srv.base))), "Music's childCount",
              music.attrib)
        name = "Ça \"live\" & more.mp3"
        (item,), _, _ = srv.browse("0/Music/" + urllib.parse.quote(name), "BrowseMetadata")
        d = describe(item)
        check(d[3] == name and d[2] == "0/Music", "an item's metadata (its title is escaped once)", d)

        # The res URL is serve's: the exact bytes, a range, and the DLNA headers asked for.
        data = EXTRA["Music/" + name]
        with urllib.request.urlopen(d[5], timeout=10) as r:
            check(r.read() == data, "the res URL gives other bytes")
        req = urllib.request.Request(d[5], headers={"Range": "bytes=100-299", "transferMode.dlna.org": "Streaming",
                                                    "getcontentFeatures.dlna.org": "1"})
        with urllib.request.urlopen(req, timeout=10) as r:
            check(r.status == 206 and r.read() == data[100:300], "a range of the res URL")
            check(r.headers["transferMode.dlna.org"] == "Streaming", "transferMode.dlna.org", dict(r.headers))
            check(r.headers["contentFeatures.dlna.org"] == "DLNA.ORG_PN=MP3;" + FEATURES, "contentFeatures",
                  dict(r.headers))
        with urllib.request.urlopen(d[5], timeout=10) as r:
            check("contentFeatures.dlna.org" not in r.headers, "DLNA headers the request did not ask for")


@case
def browse_tells_media_facts(tmp):
    """A file's facts come once its probe has run: a tagged MP3 is titled by its tag, with its artist,
    album, track, year, length and the folder's cover; a video with a same-named .srt names the
    subtitles in sec:CaptionInfoEx and in a text/srt res, and gets no cover."""
    if ran_in_own_network("browse_tells_media_facts"):
        return
    album = os.path.join(tmp, "drive", "Album")
    os.makedirs(album)
    ffmpeg("-f", "lavfi", "-i", "sine=d=2", "-metadata", "title=T", "-metadata", "artist=A", "-metadata", "album=L",
           "-metadata", "track=3/9", "-metadata", "date=2001", os.path.join(album, "x.mp3"))
    ffmpeg("-f", "lavfi", "-i", "testsrc=d=1:s=64x48:r=5", "-pix_fmt", "yuv420p", os.path.join(album, "film.mp4"))
    srt = b"1\r\n00:00:01,000 --> 00:00:02,500\r\nHello\r\n"
    for name, data in (("film.srt", srt), ("cover.jpg", b"\xff\xd8\xff not really a picture")):
        with open(os.path.join(album, name), "wb") as f:
            f.write(data)
    with Emulator(tmp, os.path.join(tmp, "drive")) as emu, \
            MediaServe(emu, "--meta-cache", os.path.join(tmp, "meta")) as srv:
        (song,), _, _ = srv.browse("0/Album/x.mp3", "BrowseMetadata")
        check(describe(song)[3] == "x.mp3" and "duration" not in describe(song)[6],
              "facts before the probe ran", describe(song))
        deadline = time.time() + 30
        while describe(song)[3] != "T" and time.time() < deadline:
            time.sleep(0.2)
            objs, _, _ = srv.browse("0/Album")
            song = {o.get("id"): o for o in objs}["0/Album/x.mp3"]
        (alone,), _, _ = srv.browse("0/Album/x.mp3", "BrowseMetadata")
        for obj in (song, alone):
            text = {tag: obj.find(tag, NS).text if obj.find(tag, NS) is not None else None
                    for tag in ("dc:title", "upnp:artist", "upnp:album", "upnp:originalTrackNumber", "dc:date",
                                "upnp:albumArtURI")}
            check(text == {"dc:title": "T", "upnp:artist": "A", "upnp:album": "L", "upnp:originalTrackNumber": "3",
                           "dc:date": "2001", "upnp:albumArtURI": srv.base + "/Album/cover.jpg"},
                  "the song's facts", text)
            check(re.fullmatch(r"0:00:0[12]\.\d{3}", describe(obj)[6].get("duration", "")), "the song's duration",
                  describe(obj)[6])

        (film,), _, _ = srv.browse("0/Album/film.mp4", "BrowseMetadata")
        caption = film.find("sec:CaptionInfoEx", NS)
        url = srv.base + "/Album/film.srt"
        check(caption is not None and caption.text == url and caption.get("{%s}type" % NS["sec"]) == "srt",
              "the video's caption element", ET.tostring(film))
        subtitle_res = [r for r in film.findall("d:res", NS) if r.get("protocolInfo") == "http-get:*:text/srt:*"]
        check([r.text for r in subtitle_res] == [url], "the video's subtitle res", ET.tostring(film))
        check(film.find("upnp:albumArtURI", NS) is None, "a video got the folder's cover", ET.tostring(film))
        with urllib.request.urlopen(url, timeout=10) as r:
            check(r.read() == srt, "the subtitle URL gives other bytes")


@case
def pages_of_a_cached_folder(tmp):
    """StartingIndex/RequestedCount give exact slices of a 2,001-entry folder; once it is cached a page
    costs no Graph request, and no subfolder is listed to count its entries. (Nothing is probed, so
    the Graph requests counted are Browse's own.)"""
    if ran_in_own_network("pages_of_a_cached_folder"):
        return
    root = os.path.join(tmp, "drive")
    make_drive(root, big=2000)
    with Emulator(tmp, root) as emu, MediaServe(emu, "--no-probe") as srv:
        whole, n, total = srv.browse("0/Big")
        check(n == total == 2001, "the whole folder", n, total)
        ids = [o.get("id") for o in whole]
        check(len(set(ids)) == 2001, "ids are not distinct")
        before = len(emu.requests("graph"))
        for start, count in ((0, 1), (0, 100), (150, 50), (1999, 100), (2000, 1), (2001, 10), (5000, 3), (37, 0)):
            objs, returned, total = srv.browse("0/Big", start=start, count=count)
            want = ids[start:] if count == 0 else ids[start:start + count]
            check([o.get("id") for o in objs] == want and returned == len(want) and total == 2001,
                  "the page %d+%d" % (start, count), returned, total)
        srv.browse("0/Big", "BrowseMetadata")
        check(len(emu.requests("graph")) == before, "pages of a cached folder asked Graph",
              emu.requests("graph")[before:][:5])
        check(not any("Sub" in r["path"] for r in emu.requests("graph")), "a subfolder was listed")


@case
def soap_faults_and_limits(tmp):
    """Unknown objects, bad arguments, malformed and oversized bodies and foreign Host names get error
    answers, and the server goes on answering."""
    if ran_in_own_network("soap_faults_and_limits"):
        return
    root = os.path.join(tmp, "drive")
    make_media_drive(root)
    with Emulator(tmp, root) as emu, MediaServe(emu) as srv:
        for args, code in (
                ([("ObjectID", "0/Nothing"), ("BrowseFlag", "BrowseDirectChildren")], 701),
                ([("ObjectID", "0/Music/notes.txt"), ("BrowseFlag", "BrowseMetadata")], 701),
                ([("ObjectID", "0/../etc"), ("BrowseFlag", "BrowseMetadata")], 701),
                ([("ObjectID", "0//Music"), ("BrowseFlag", "BrowseMetadata")], 701),
                ([("ObjectID", "Music"), ("BrowseFlag", "BrowseMetadata")], 701),
                ([("ObjectID", "0/Music/Aria.wav"), ("BrowseFlag", "BrowseDirectChildren")], 710),
                ([("ObjectID", "0"), ("BrowseFlag", "BrowseEverything")], 402),
                ([("ObjectID", "0"), ("BrowseFlag", "BrowseDirectChildren"), ("StartingIndex", "-1")], 402),
                ([("ObjectID", "0"), ("BrowseFlag", "BrowseDirectChildren"), ("RequestedCount", "x")], 402)):
            status, got = srv.soap(CDS, "Browse", args)
            check(status == 500 and got == code, "Browse %r" % args, status, got)
        check(srv.soap(CM, "GetCurrentConnectionInfo", [("ConnectionID", "7")]) == (500, 706), "an unknown connection")
        check(srv.soap(CDS, "Search", [("ContainerID", "0")]) == (500, 401), "an action the service does not have")
        for body in (b"<s:Envelope><broken", b"\x00\xff" * 100, b"", b"<x>" + b"a" * 200_000 + b"</x>"):
            status, _ = srv.soap(CDS, "Browse", raw=body)
            check(400 <= status < 600, "a malformed or oversized body answered %d" % status)
        status, _ = srv.soap(CDS, "Browse", raw=b"<x>" + b"a" * 200_000 + b"</x>")
        check(status == 413, "an oversized body answered %d, not 413" % status)
        status, _ = srv.http("/description.xml", host="evil.example:%s" % srv.upnp.rsplit(":", 1)[1])
        check(status in (400, 421), "a foreign Host was answered %d" % status)
        objs, _, _ = srv.browse("0")
        check(len(objs) == 2, "the server stopped answering after the faults")


@case
def every_action_answers_in_scpd_order(tmp):
    """Each action of the three services answers with exactly its SCPD's output arguments, in the SCPD's
    order, and says yes to the registrar's questions."""
    if ran_in_own_network("every_action_answers_in_scpd_order"):
        return
    root = os.path.join(tmp, "drive")
    make_media_drive(root)
    inputs = {"ObjectID": "0", "BrowseFlag": "BrowseDirectChildren", "Filter": "*", "StartingIndex": "0",
              "RequestedCount": "0", "SortCriteria": "", "ConnectionID": "0", "DeviceID": "tv",
              "RegistrationReqMsg": ""}
    with Emulator(tmp, root) as emu, MediaServe(emu) as srv:
        values = {}
        for service in (CDS, CM, MSR):
            status, scpd = srv.http("/%s.xml" % service.split(":")[-2])
            check(status == 200, "the SCPD of " + service)
            for action in ET.fromstring(scpd).find("scpd:actionList", NS):
                name = action.find("scpd:name", NS).text
                args = [(a.find("scpd:name", NS).text, a.find("scpd:direction", NS).text)
                        for a in action.find("scpd:argumentList", NS)]
                status, out = srv.soap(service, name, [(a, inputs[a]) for a, d in args if d == "in"])
                check(status == 200, "%s answered %s" % (name, status), out)
                check([k for k, _ in out] == [a for a, d in args if d == "out"], name + "'s arguments", out, args)
                values.update({name + "." + k: v for k, v in out})
        check(values["IsAuthorized.Result"] == values["IsValidated.Result"] == "1", "the registrar says no")
        check(values["GetSystemUpdateID.Id"] == values["Browse.UpdateID"], "two update ids")
        check(initial_event(srv, CDS) == {"SystemUpdateID": values["GetSystemUpdateID.Id"]},
              "the ContentDirectory's first event")
        check(initial_event(srv, CM).get("SourceProtocolInfo") == values["GetProtocolInfo.Source"],
              "the ConnectionManager's first event")
        check("http-get:*:audio/mpeg:*" in values["GetProtocolInfo.Source"].split(","), "the source protocols",
              values["GetProtocolInfo.Source"])
        features = ET.fromstring(values["X_GetFeatureList.FeatureList"])
        check(features.tag.endswith("Features") and len(features[0]) == 3, "the feature list",
              values["X_GetFeatureList.FeatureList"])


@case
def device_identity_and_options(tmp):
    """The UUID stays from run to run and differs between folders; interfaces that --listen does not
    reach, and --listen on every address without an interface, are usage errors."""
    if ran_in_own_network("device_identity_and_options"):
        return
    root = os.path.join(tmp, "drive")
    make_media_drive(root)
    with Emulator(tmp, root) as emu:
        uuids = []
        for folder in ((), (), ("/Music",)):
            with MediaServe(emu, *folder) as srv:
                uuids.append(srv.uuid)
                check(srv.name == "trovik: " + (folder[0] if folder else "/"), "the default name", srv.name)
        check(uuids[0] == uuids[1] != uuids[2], "the device UUIDs", uuids)
        for args, words in ((["--listen", "127.0.0.1:0", "--dlna-interface", "no-such0"], "no such network interface"),
                            (["--listen", "0.0.0.0:0"], "--dlna-interface"),
                            (["--listen", "[::1]:0"], "IPv4"),
                            (["--no-dlna", "--dlna-name", "x"], "need --dlna")):
            dlna = [] if "--no-dlna" in args else ["--dlna"]
            rc, out, err = trovik(emu, "serve", *dlna, *[a for a in args if a != "--no-dlna"], timeout=30)
            check(rc == 2 and words in err, "serve --dlna %s" % " ".join(args), rc, err)


if __name__ == "__main__":
    sys.exit(main(__doc__))

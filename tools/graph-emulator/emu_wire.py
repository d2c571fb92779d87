"""What the emulator's answers look like on the wire: the service's constants, Graph and identity
platform error envelopes, timestamps, content coding and $select."""

import gzip
import time
import uuid

GRAPH_SERVICE_ROOT = "https://graph.microsoft.com/v1.0"
DRIVE_ID = "4E1A5C0FFEE0B1A5"
DEFAULT_TOP = 200
MAX_TOP = 1000
MARKER = "TROVIK-BEARER"
GZIP_MIN_BYTES = 256  # smaller answers gain nothing from compression
GZIP_LEVEL = 1  # the fastest level: compression must not dominate the emulator's cost per page


def iso8601_ns(ns):
    """Nanoseconds since the epoch as Graph writes times: UTC with milliseconds and a Z. Integer
    arithmetic, so a time of exactly .123 s is never written as .122."""
    sec, frac = divmod(ns, 1_000_000_000)
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(sec)) + ".%03dZ" % (frac // 1_000_000)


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


def accepts_gzip(header):
    """True when an Accept-Encoding header value admits gzip (by name or by *, with a q above 0)."""
    for part in (header or "").split(","):
        name, _, params = part.partition(";")
        if name.strip().lower() not in ("gzip", "x-gzip", "*"):
            continue
        q = 1.0
        for param in params.split(";"):
            key, _, value = param.partition("=")
            if key.strip().lower() == "q":
                try:
                    q = float(value)
                except ValueError:
                    q = 0.0
        if q > 0:
            return True
    return False


def gzip_body(body):
    return gzip.compress(body, compresslevel=GZIP_LEVEL, mtime=0)


def parse_select(query):
    """The property names of $select (a set, id always among them), or None when all are wanted."""
    raw = ",".join(query.get("$select") or [])
    names = {n.strip() for n in raw.split(",") if n.strip()}
    return (names | {"id"}) if names else None


def selected(resource, select):
    """The resource with only the properties of select (and OData annotations such as @odata.context)."""
    if select is None:
        return resource
    return {k: v for k, v in resource.items() if k in select or k.startswith("@odata.")}

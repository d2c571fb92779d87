"""Fault switches: one syntax, KIND[:key=value,key=value], and one check of every fault, whether it
came from the command line or as JSON to the control endpoint. A fault that does not pass the check
is refused with a FaultError whose message says what is wrong; nothing malformed is ever armed."""

import json

WHERE = ("graph", "token", "download", "any")


class FaultError(ValueError):
    pass


def _integer(low):
    def convert(key, value):
        if isinstance(value, bool) or not isinstance(value, (int, float, str)):
            raise FaultError("%s must be a whole number, not %s" % (key, json.dumps(value)))
        try:
            number = int(value) if not isinstance(value, float) or value.is_integer() else None
        except ValueError:
            number = None
        if number is None or number < low:
            raise FaultError("%s must be a whole number of at least %d, not %s" % (key, low, json.dumps(value)))
        return number
    return convert


def _seconds(key, value):
    if isinstance(value, bool) or not isinstance(value, (int, float, str)):
        raise FaultError("%s must be a number of seconds, not %s" % (key, json.dumps(value)))
    try:
        number = float(value)
    except ValueError:
        raise FaultError("%s must be a number of seconds, not %s" % (key, json.dumps(value))) from None
    if not number >= 0 or number == float("inf"):
        raise FaultError("%s must be a number of seconds of at least 0, not %s" % (key, json.dumps(value)))
    return number


def _where(key, value):
    if value not in WHERE:
        raise FaultError("%s must be one of %s, not %s" % (key, ", ".join(WHERE), json.dumps(value)))
    return value


def _count(key, value):
    """count=N uses the fault up after N requests; -1 keeps it armed until disarmed."""
    number = _integer(-1)(key, value)
    if number == 0:
        raise FaultError("%s must be at least 1 (or -1: until disarmed), not 0" % key)
    return number


_status = _integer(100)

# Per kind: the keys it takes, each with its check; the values armed when a key is not given; the
# keys that must be given.
KINDS = {
    "expire": ({"after": _integer(0)}, {"after": 0}, ()),
    "invalid_grant": ({"count": _count}, {"count": -1, "on": "token"}, ()),
    "throttle": ({"status": _status, "retry_after": _integer(0), "count": _count, "on": _where},
                 {"status": 429, "retry_after": 1, "count": 1, "on": "graph"}, ()),
    "unavailable": ({"status": _status, "retry_after": _integer(0), "count": _count, "on": _where},
                    {"status": 503, "count": 1, "on": "graph"}, ()),
    "slow": ({"delay": _seconds, "count": _count, "on": _where}, {"delay": 1.0, "count": 1, "on": "graph"}, ()),
    "expire_downloads": ({"lifetime": _seconds}, {"lifetime": 1.0, "count": -1, "on": "download"}, ()),
    "cut_downloads": ({"after": _integer(0), "count": _count}, {"count": 1, "on": "download"}, ("after",)),
}
SYNTAX = "KIND[:key=value,key=value]"


def arm(fault):
    """A checked fault dictionary with its defaults filled in, from a dictionary with a "kind"."""
    if not isinstance(fault, dict):
        raise FaultError("a fault is a JSON object with a \"kind\", not %s" % json.dumps(fault))
    kind = fault.get("kind")
    if kind not in KINDS:
        raise FaultError("unknown fault kind %s (known: %s)" % (json.dumps(kind), ", ".join(sorted(KINDS))))
    checks, defaults, required = KINDS[kind]
    armed = dict(defaults, kind=kind)
    for key, value in fault.items():
        if key == "kind":
            continue
        if key not in checks:
            raise FaultError("%s takes no key %s (it takes: %s)" % (kind, json.dumps(key), ", ".join(checks) or "none"))
        try:
            armed[key] = checks[key](key, value)
        except FaultError as exc:
            raise FaultError("%s: %s" % (kind, exc)) from None
    missing = [k for k in required if k not in armed]
    if missing:
        raise FaultError("%s needs %s" % (kind, ", ".join(k + "=" for k in missing)))
    return armed


def parse_fault(text):
    """KIND[:key=value,key=value] into a checked fault dictionary."""
    kind, colon, rest = text.partition(":")
    fault = {"kind": kind.strip()}
    if colon and not rest.strip():
        raise FaultError("%r: nothing after the colon (write %s)" % (text, SYNTAX))
    for pair in (p.strip() for p in rest.split(",")) if rest.strip() else ():
        key, eq, value = pair.partition("=")
        key, value = key.strip(), value.strip()
        if not eq or not key or not value:
            raise FaultError("%r: %r is not key=value (write %s)" % (text, pair, SYNTAX))
        if ":" in value or "=" in value:
            raise FaultError("%r: the value of %s is %r; pairs are separated by commas (write %s)"
                             % (text, key, value, SYNTAX))
        if key in fault:
            raise FaultError("%r: %s is given twice" % (text, key))
        fault[key] = value
    try:
        return arm(fault)
    except FaultError as exc:
        raise FaultError("%r: %s" % (text, exc)) from None

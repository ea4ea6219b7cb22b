"""Scripts of the webhook emulators (format in docs/emulators.md): entries taken by
calls in arrival order, named entries, and a default; one entry per call.

A script is checked whole when it is read, so a mistake shows at once instead of as
a webhook that quietly answers something else. Entries come out as plain dicts with
every key present."""
import json
import threading

import grpc

# The field checks the Azure emulator's scripts use, so that both read alike.
from azure_speech.script import (  # noqa: F401  (ScriptError is this module's too)
    ScriptError, _bool, _expect, _fields, _headers, _hex, _int, _keys, _number, _string)

KINDS = ("grpc", "http")
# HTTP moments at which an answer can stop (stall) or the connection end (reset).
MOMENTS = ("before_response", "after_headers", "mid_body")
# Statuses whose responses carry no body.
BODYLESS = (204, 304)


def _string_or_null(value, where):
    return None if value is None else _string(value, where)


def _grpc_code(value, where):
    _expect(isinstance(value, str) and value in grpc.StatusCode.__members__, where,
            f"expected a gRPC status name such as OK or UNAVAILABLE, got {value!r}")
    return value


def _http_status(value, where):
    return _int(value, where, 200, 599)


def _count(value, where):
    return _int(value, where, 0, 2**62)


def _moment(value, where):
    if value is True:
        return "before_response"
    _expect(value in MOMENTS, where, f"true or one of {MOMENTS}")
    return value


def _reset(value, where):
    """true, "rst", a moment, or {"at": moment, "rst": bool}; kept as (moment, rst)."""
    if value == "rst":
        return "before_response", True
    if isinstance(value, dict):
        _keys(value, ("at", "rst"), where)
        return _moment(value.get("at", True), where + ".at"), _bool(value.get("rst", False), where + ".rst")
    return _moment(value, where), False


GRPC_FIELDS = {"content": _string_or_null, "content_type": _string, "status": _grpc_code,
               "message": _string, "delay_ms": _number, "stall": _bool}
GRPC_DEFAULTS = {"content": None, "content_type": "text/plain", "status": "OK", "message": "",
                 "delay_ms": 0, "stall": False}

HTTP_FIELDS = {"status": _http_status, "body": _string_or_null, "body_hex": _hex,
               "body_bytes": _count, "content_type": _string_or_null, "headers": _headers,
               "chunked": _bool, "delay_ms": _number, "stall": _moment, "reset": _reset}
HTTP_DEFAULTS = {"status": 200, "body": None, "body_hex": None, "body_bytes": None,
                 "content_type": "text/plain; charset=utf-8", "headers": [], "chunked": False,
                 "delay_ms": 0, "stall": None, "reset": (None, False)}


def grpc_entry(obj, where):
    e = _fields(obj, where, GRPC_DEFAULTS, GRPC_FIELDS)
    _expect(e["status"] == "OK" or "content" not in obj, where,
            "content goes with status OK (an error status carries no response)")
    return e


def http_entry(obj, where):
    e = _fields(obj, where, HTTP_DEFAULTS, HTTP_FIELDS)
    bodies = [k for k in ("body", "body_hex", "body_bytes") if k in obj]
    _expect(len(bodies) <= 1, where, "at most one of body, body_hex, body_bytes")
    _expect(not (bodies and e["status"] in BODYLESS), where, f"status {e['status']} has no body")
    _expect(not (e["stall"] and e["reset"][0]), where, "stall or reset, not both")
    e["reset"], e["rst"] = e["reset"]
    return e


PARSERS = {"grpc": grpc_entry, "http": http_entry}


def parse_script(obj, kind):
    """{"calls": [ENTRY, ...], "named": {"name": ENTRY}, "default": ENTRY}."""
    parse = PARSERS[kind]
    _keys(obj, ("calls", "named", "default"), "script")
    calls = obj.get("calls", [])
    _expect(isinstance(calls, list), "script", "calls must be a list")
    named = obj.get("named", {})
    _expect(isinstance(named, dict), "script", "named must be an object")
    return {
        "calls": [parse(e, f"calls[{i}]") for i, e in enumerate(calls)],
        "named": {k: parse(e, f"named.{k}") for k, e in named.items()},
        "default": parse(obj["default"], "default") if "default" in obj else None,
    }


class ScriptSource:
    """Picks the entry for each call. The file is read again when its contents change,
    and the order of calls then starts again from the first entry, so one emulator can
    serve a sequence of tests that each write their own script."""

    def __init__(self, path, kind):
        self._path = path
        self._kind = kind
        self._lock = threading.Lock()
        self._text = None  # guarded by _lock
        self._script = parse_script({}, kind)  # guarded by _lock
        self._next = 0  # guarded by _lock
        if path:
            self._reload()

    def _reload(self):
        with open(self._path, "rb") as f:
            text = f.read()
        if text == self._text:
            return
        try:
            obj = json.loads(text)
        except ValueError as e:
            raise ScriptError(f"{self._path}: not JSON: {e}") from None
        self._script = parse_script(obj, self._kind)
        self._text = text
        self._next = 0

    def select(self, name=None):
        """(label, entry); (None, None) when the script has nothing for this call.
        Raises ScriptError for an unknown name or a broken script."""
        with self._lock:
            if self._path:
                self._reload()
            if name is not None:
                entry = self._script["named"].get(name)
                if entry is None:
                    raise ScriptError(f"no named entry {name!r}")
                return f"named:{name}", entry
            if self._next < len(self._script["calls"]):
                self._next += 1
                return f"calls[{self._next - 1}]", self._script["calls"][self._next - 1]
            if self._script["default"] is not None:
                return "default", self._script["default"]
            return None, None

"""Scripts of the webhook emulators (format in docs/emulators.md): entries taken by
calls in arrival order, named entries, and a default; one entry per call.

A script is checked whole when it is read, so a mistake shows at once instead of as
a webhook that quietly answers something else. Entries come out as plain dicts with
every key present."""
import grpc

import emukit.script
from emukit.script import (  # noqa: F401  (ScriptError is this module's too)
    ScriptError, boolean, expect, fields, headers, hex_bytes, integer, keys, number, parse_sequence,
    string)

KINDS = ("grpc", "http")
# HTTP moments at which an answer can stop (stall) or the connection end (reset).
MOMENTS = ("before_response", "after_headers", "mid_body")
# Statuses whose responses carry no body.
BODYLESS = (204, 304)


def _string_or_null(value, where):
    return None if value is None else string(value, where)


def _grpc_code(value, where):
    expect(isinstance(value, str) and value in grpc.StatusCode.__members__, where,
           f"expected a gRPC status name such as OK or UNAVAILABLE, got {value!r}")
    return value


def _http_status(value, where):
    return integer(value, where, 200, 599)


def _count(value, where):
    return integer(value, where, 0, 2**62)


def _moment(value, where):
    if value is True:
        return "before_response"
    expect(value in MOMENTS, where, f"true or one of {MOMENTS}")
    return value


def _reset(value, where):
    """true, "rst", a moment, or {"at": moment, "rst": bool}; kept as (moment, rst)."""
    if value == "rst":
        return "before_response", True
    if isinstance(value, dict):
        keys(value, ("at", "rst"), where)
        return _moment(value.get("at", True), where + ".at"), boolean(value.get("rst", False), where + ".rst")
    return _moment(value, where), False


GRPC_FIELDS = {"content": _string_or_null, "content_type": string, "status": _grpc_code,
               "message": string, "delay_ms": number, "stall": boolean}
GRPC_DEFAULTS = {"content": None, "content_type": "text/plain", "status": "OK", "message": "",
                 "delay_ms": 0, "stall": False}

HTTP_FIELDS = {"status": _http_status, "body": _string_or_null, "body_hex": hex_bytes,
               "body_bytes": _count, "content_type": _string_or_null, "headers": headers,
               "chunked": boolean, "delay_ms": number, "stall": _moment, "reset": _reset}
HTTP_DEFAULTS = {"status": 200, "body": None, "body_hex": None, "body_bytes": None,
                 "content_type": "text/plain; charset=utf-8", "headers": [], "chunked": False,
                 "delay_ms": 0, "stall": None, "reset": (None, False)}


def grpc_entry(obj, where):
    e = fields(obj, where, GRPC_DEFAULTS, GRPC_FIELDS)
    expect(e["status"] == "OK" or "content" not in obj, where,
           "content goes with status OK (an error status carries no response)")
    return e


def http_entry(obj, where):
    e = fields(obj, where, HTTP_DEFAULTS, HTTP_FIELDS)
    bodies = [k for k in ("body", "body_hex", "body_bytes") if k in obj]
    expect(len(bodies) <= 1, where, "at most one of body, body_hex, body_bytes")
    expect(not (bodies and e["status"] in BODYLESS), where, f"status {e['status']} has no body")
    expect(not (e["stall"] and e["reset"][0]), where, "stall or reset, not both")
    e["reset"], e["rst"] = e["reset"]
    return e


PARSERS = {"grpc": grpc_entry, "http": http_entry}


def parse_script(obj, kind):
    """{"calls": [ENTRY, ...], "named": {"name": ENTRY}, "default": ENTRY}."""
    return {"calls": parse_sequence(obj, "script", "calls", PARSERS[kind])}


class ScriptSource(emukit.script.ScriptSource):
    """Picks the entry for each call (see emukit.script.ScriptSource)."""

    def __init__(self, path, kind):
        super().__init__(path, lambda obj: parse_script(obj, kind))

    def select(self, name=None):
        """(label, entry); (None, None) when the script has nothing for this call.
        Raises ScriptError for an unknown name or a broken script."""
        return super().select("calls", name)

"""Scripts of the Azure emulator (format in docs/emulators.md): one section per
service, each with entries taken in arrival order, named entries, and a default.

A script is checked whole when it is read, so a mistake shows at once instead of as
a service that quietly behaves differently. Entries come out as plain dicts with
every key present."""
import json

import emukit.script
from emukit.script import (  # noqa: F401  (ScriptError is this module's too)
    ScriptError, boolean, expect, fields, headers, hex_bytes, integer, keys, number, parse_sequence,
    string)

SECTIONS = ("token", "speech", "tts", "proxy")
SEQUENCE_KEY = {"token": "requests", "speech": "connections", "tts": "requests",
                "proxy": "connections"}

STATUSES = ("Success", "NoMatch", "InitialSilenceTimeout", "BabbleTimeout", "Error",
            "EndOfDictation")
TRIGGERS = ("audio", "end_of_stream")
MESSAGE_ACTIONS = ("start_detected", "hypothesis", "fragment", "end_detected", "phrase",
                   "turn_start", "turn_end", "message")
OTHER_ACTIONS = ("close", "drop", "ping", "frame", "hang", "wait")
ACTIONS = MESSAGE_ACTIONS + OTHER_ACTIONS
TTS_MOMENTS = ("before_response", "after_headers", "after_first_chunk")


def _body(value, where):
    """A response body: a string as it is, anything else as compact JSON."""
    if isinstance(value, str):
        return value
    return json.dumps(value, separators=(",", ":"))


# ---- token service ----

def _status(minimum):
    return lambda value, where: integer(value, where, minimum, 599)


def _true_or_rst(value, where):
    expect(value in (True, "rst"), where, 'true or "rst"')
    return value


TOKEN_FIELDS = {"status": _status(200), "body": _body, "headers": headers, "delay_ms": number,
                "stall": boolean, "reset": _true_or_rst, "ttl_ms": number}


def token_entry(obj, where):
    return fields(obj, where, {"status": 200, "body": None, "headers": [], "delay_ms": 0,
                               "stall": False, "reset": None, "ttl_ms": None}, TOKEN_FIELDS)


# ---- speech WebSocket service ----

def _offset(obj, where, e):
    for key in ("offset_ms", "duration_ms"):
        if key in obj:
            e[key] = number(obj[key], f"{where}.{key}")


def _alternative(obj, where):
    if isinstance(obj, str):
        obj = {"text": obj}
    keys(obj, ("text", "lexical", "itn", "masked_itn", "display", "confidence"), where)
    alt = {}
    for key in ("text", "lexical", "itn", "masked_itn", "display"):
        if key in obj:
            alt[key] = string(obj[key], f"{where}.{key}")
    expect(any(k in alt for k in ("text", "lexical", "display")), where,
           "an alternative needs text, lexical or display")
    alt["confidence"] = number(obj.get("confidence", 0.9), where + ".confidence", 0, 1)
    return alt


def _phrase(value, where):
    if isinstance(value, str):
        value = {"text": value}
    keys(value, ("status", "text", "confidence", "alternatives", "display_text", "offset_ms",
                 "duration_ms"), where)
    p = {"status": value.get("status", "Success")}
    expect(isinstance(p["status"], str) and p["status"], where + ".status",
           f"a RecognitionStatus such as {STATUSES}")
    if "alternatives" in value:
        expect("text" not in value and "confidence" not in value, where,
               "give either text/confidence or alternatives")
        alts = value["alternatives"]
        expect(isinstance(alts, list) and alts, where, "alternatives must be a non-empty list")
        p["alternatives"] = [_alternative(a, f"{where}.alternatives[{i}]") for i, a in enumerate(alts)]
    elif "text" in value:
        p["alternatives"] = [_alternative({k: value[k] for k in ("text", "confidence") if k in value},
                                          where)]
    else:
        p["alternatives"] = []
    expect(p["status"] != "Success" or p["alternatives"], where,
           "a Success phrase needs text or alternatives")
    if "display_text" in value:
        p["display_text"] = string(value["display_text"], where + ".display_text")
    _offset(value, where, p)
    return p


def _text_event(value, where):
    if isinstance(value, str):
        value = {"text": value}
    keys(value, ("text", "offset_ms", "duration_ms"), where)
    e = {"text": string(value.get("text"), where + ".text")}
    _offset(value, where, e)
    return e


def _flag_or_offset(value, where):
    if value is True:
        return {}
    keys(value, ("offset_ms",), where)
    e = {}
    _offset(value, where, e)
    return e


def _message(value, where):
    keys(value, ("path", "body", "headers", "raw"), where)
    if "raw" in value:
        expect(len(value) == 1, where, "raw goes alone")
        return {"raw": string(value["raw"], where + ".raw")}
    m = {"path": string(value.get("path"), where + ".path"),
         "body": _body(value.get("body", {}), where + ".body")}
    if "headers" in value:
        m["headers"] = headers(value["headers"], where + ".headers")
    return m


def _close(value, where):
    if value is True:
        value = {}
    keys(value, ("code", "reason", "payload_hex"), where)
    c = {"code": integer(value.get("code", 1000), where + ".code", 0, 65535),
         "reason": string(value.get("reason", ""), where + ".reason")}
    if "payload_hex" in value:
        expect("code" not in value and "reason" not in value, where,
               "payload_hex replaces code and reason")
        c["payload"] = hex_bytes(value["payload_hex"], where + ".payload_hex")
    return c


def _frame(value, where):
    keys(value, ("opcode", "fin", "rsv", "payload", "payload_hex"), where)
    f = {"opcode": integer(value.get("opcode"), where + ".opcode", 0, 15),
         "fin": boolean(value.get("fin", True), where + ".fin"),
         "rsv": integer(value.get("rsv", 0), where + ".rsv", 0, 7)}
    expect(not ("payload" in value and "payload_hex" in value), where, "payload or payload_hex")
    if "payload_hex" in value:
        f["payload"] = hex_bytes(value["payload_hex"], where + ".payload_hex")
    else:
        f["payload"] = string(value.get("payload", ""), where + ".payload").encode("utf-8")
    return f


def _step(obj, where, on_connect=False):
    modifiers = ("request_id", "fragments", "ping_between")
    keys(obj, ("on", "after_audio_ms", "delay_ms") + modifiers + ACTIONS, where)
    s = {"on": obj.get("on", "audio"), "after_audio_ms": 0, "delay_ms": 0,
         "request_id": None, "fragments": 1, "ping_between": False}
    expect(s["on"] in TRIGGERS, where, f"on must be one of {TRIGGERS}")
    expect(not (on_connect and "on" in obj), where, "on_connect steps have no trigger")
    if "after_audio_ms" in obj:
        expect(s["on"] == "audio" and not on_connect, where, "after_audio_ms goes with on=audio")
        s["after_audio_ms"] = number(obj["after_audio_ms"], where + ".after_audio_ms")
    s["delay_ms"] = number(obj.get("delay_ms", 0), where + ".delay_ms")
    actions = [a for a in ACTIONS if a in obj]
    expect(len(actions) == 1, where, f"exactly one action of {ACTIONS} per step")
    action = s["action"] = actions[0]
    value = obj[action]
    w = f"{where}.{action}"
    if action == "phrase":
        s["phrase"] = _phrase(value, w)
    elif action in ("hypothesis", "fragment"):
        s[action] = _text_event(value, w)
    elif action in ("start_detected", "end_detected"):
        s[action] = _flag_or_offset(value, w)
    elif action in ("turn_start", "turn_end", "hang"):
        expect(value is True, w, "must be true")
    elif action == "message":
        s["message"] = _message(value, w)
    elif action == "close":
        s["close"] = _close(value, w)
    elif action == "drop":
        expect(value in (True, "rst"), w, 'true or "rst"')
        s["drop"] = value
    elif action == "ping":
        s["ping"] = b"" if value is True else string(value, w).encode("utf-8")
    elif action == "frame":
        s["frame"] = _frame(value, w)
    elif action == "wait":
        s["wait"] = number(value, w)
    if on_connect:
        expect(action in ("message", "close", "drop", "ping", "frame", "wait"), where,
               "on_connect steps: message, close, drop, ping, frame or wait")
    if "request_id" in obj:
        expect(action in MESSAGE_ACTIONS, where, "request_id goes with a service message")
        s["request_id"] = string(obj["request_id"], where + ".request_id")
    if "fragments" in obj:
        expect(action in MESSAGE_ACTIONS, where, "fragments goes with a service message")
        s["fragments"] = integer(obj["fragments"], where + ".fragments", 1, 1000)
    if "ping_between" in obj:
        s["ping_between"] = boolean(obj["ping_between"], where + ".ping_between")
        expect(s["fragments"] > 1, where, "ping_between needs fragments > 1")
    return s


def _say(value, where):
    """"say": the usual service sequence for one utterance."""
    phrase = _phrase(value, where)
    expect(phrase["status"] == "Success", where, "say speaks a Success phrase")
    words = (phrase["alternatives"][0].get("lexical") or phrase["alternatives"][0].get("text")
             or phrase["alternatives"][0]["display"]).split()
    steps = [_step({"start_detected": True}, where)]
    for i in range(1, len(words) + 1):
        steps.append(_step({"after_audio_ms": 100 * i, "hypothesis": " ".join(words[:i])}, where))
    steps.append(_step({"on": "end_of_stream", "end_detected": True}, where))
    steps.append(_step({"on": "end_of_stream", "phrase": value}, where))
    return steps


def turn_entry(obj, where):
    keys(obj, ("steps", "say", "turn_start", "turn_end", "local_recognition"), where)
    t = {"steps": [], "turn_start": True, "turn_end": "auto", "local_recognition": False}
    expect(not ("steps" in obj and "say" in obj), where, "steps or say, not both")
    if "say" in obj:
        t["steps"] = _say(obj["say"], where + ".say")
    steps = obj.get("steps", [])
    expect(isinstance(steps, list), where, "steps must be a list")
    t["steps"] += [_step(s, f"{where}.steps[{i}]") for i, s in enumerate(steps)]
    if "turn_start" in obj:
        t["turn_start"] = boolean(obj["turn_start"], where + ".turn_start")
    if "turn_end" in obj:
        expect(obj["turn_end"] in ("auto", "explicit"), where + ".turn_end", '"auto" or "explicit"')
        t["turn_end"] = obj["turn_end"]
    if "local_recognition" in obj:
        t["local_recognition"] = boolean(obj["local_recognition"], where + ".local_recognition")
    return t


UPGRADE_FIELDS = {"status": _status(100), "body": _body, "headers": headers, "delay_ms": number,
                  "stall": boolean, "drop": _true_or_rst, "split_ms": number, "extra_hex": hex_bytes}


def upgrade_entry(value, where):
    u = fields(value, where, {"status": 101, "body": "", "headers": [], "delay_ms": 0,
                              "stall": False, "drop": None, "split_ms": None, "extra_hex": b""},
               UPGRADE_FIELDS)
    expect(u["status"] == 101 or not u["extra_hex"], where, "extra_hex goes with status 101")
    return u


def speech_entry(obj, where):
    keys(obj, ("upgrade", "turns", "default_turn", "local_recognition", "phrases",
               "end_silence_ms", "initial_silence_ms", "max_connection_ms", "idle_timeout_ms",
               "on_connect", "on_client_close"), where)
    e = {"upgrade": upgrade_entry(obj.get("upgrade", {}), where + ".upgrade"),
         "turns": [], "default_turn": None, "local_recognition": None, "phrases": [],
         "end_silence_ms": None, "initial_silence_ms": None, "max_connection_ms": None,
         "idle_timeout_ms": None, "on_connect": [], "on_client_close": "answer"}
    turns = obj.get("turns", [])
    expect(isinstance(turns, list), where, "turns must be a list")
    e["turns"] = [turn_entry(t, f"{where}.turns[{i}]") for i, t in enumerate(turns)]
    if "default_turn" in obj:
        e["default_turn"] = turn_entry(obj["default_turn"], where + ".default_turn")
    if "local_recognition" in obj:
        e["local_recognition"] = boolean(obj["local_recognition"], where + ".local_recognition")
    phrases = obj.get("phrases", [])
    expect(isinstance(phrases, list) and all(isinstance(p, str) for p in phrases), where,
           "phrases must be a list of strings")
    e["phrases"] = phrases
    for key in ("end_silence_ms", "initial_silence_ms", "max_connection_ms", "idle_timeout_ms"):
        if key in obj:
            e[key] = number(obj[key], f"{where}.{key}", minimum=1)
    on_connect = obj.get("on_connect", [])
    expect(isinstance(on_connect, list), where, "on_connect must be a list")
    e["on_connect"] = [_step(s, f"{where}.on_connect[{i}]", on_connect=True)
                       for i, s in enumerate(on_connect)]
    if "on_client_close" in obj:
        expect(obj["on_client_close"] in ("answer", "ignore", "drop"), where + ".on_client_close",
               '"answer", "ignore" or "drop"')
        e["on_client_close"] = obj["on_client_close"]
    return e


# ---- text-to-speech service ----

def _moment(value, where):
    expect(value in TTS_MOMENTS, where, f"one of {TTS_MOMENTS}")
    return value


def _reset_moment(value, where):
    """A moment, or {"at": moment, "rst": bool}; kept as (moment, rst)."""
    if isinstance(value, dict):
        keys(value, ("at", "rst"), where)
        return _moment(value.get("at"), where + ".at"), boolean(value.get("rst", False), where + ".rst")
    return _moment(value, where), False


TTS_FIELDS = {"status": _status(200), "body": _body, "headers": headers, "delay_ms": number,
              "stall": _moment, "reset": _reset_moment,
              "chunk_ms": lambda v, w: number(v, w, minimum=1), "pace": number,
              "chunked": boolean, "keep_alive": boolean}
TTS_DEFAULTS = {"status": 200, "body": None, "headers": [], "delay_ms": 0, "stall": None,
                "reset": (None, False), "chunk_ms": 100, "pace": 0, "chunked": True,
                "keep_alive": True}


def tts_entry(obj, where):
    e = fields(obj, where, TTS_DEFAULTS, TTS_FIELDS)
    expect(not (e["stall"] and e["reset"][0]), where, "stall or reset, not both")
    e["reset"], e["rst"] = e["reset"]
    return e


# ---- CONNECT proxy stub ----

PROXY_FIELDS = {"status": _status(200), "headers": headers, "split_ms": number, "stall": boolean,
                "reset": boolean}


def proxy_entry(obj, where):
    return fields(obj, where, {"status": 200, "headers": [], "split_ms": None, "stall": False,
                               "reset": False}, PROXY_FIELDS)


PARSERS = {"token": token_entry, "speech": speech_entry, "tts": tts_entry, "proxy": proxy_entry}


def parse_script(obj):
    keys(obj, SECTIONS, "script")
    return {section: parse_sequence(obj.get(section, {}), section, SEQUENCE_KEY[section],
                                    PARSERS[section], f"{section}.")
            for section in SECTIONS}


class ScriptSource(emukit.script.ScriptSource):
    """Picks the entry for each new request or connection, in each section by itself."""

    def __init__(self, path):
        super().__init__(path, parse_script, "no named {section} entry {name!r}")

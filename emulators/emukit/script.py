"""What the emulators' scripts have in common: checks of JSON values that name the
place of a mistake, sequences of entries with named ones and a default, and a source
that picks entries and reads the file again when it changes.

Every check takes the value and `where` (its place in the script, e.g.
"calls[2].delay_ms") and returns the value, or raises ScriptError."""
import json
import threading


class ScriptError(Exception):
    pass


def expect(cond, where, what):
    if not cond:
        raise ScriptError(f"{where}: {what}")


def number(value, where, minimum=0, maximum=None):
    ok = isinstance(value, (int, float)) and not isinstance(value, bool) and value >= minimum
    ok = ok and (maximum is None or value <= maximum)
    bounds = f">= {minimum}" + (f" and <= {maximum}" if maximum is not None else "")
    expect(ok, where, f"expected a number {bounds}, got {value!r}")
    return value


def integer(value, where, minimum, maximum):
    expect(isinstance(value, int) and not isinstance(value, bool) and minimum <= value <= maximum,
           where, f"expected an integer {minimum}..{maximum}, got {value!r}")
    return value


def string(value, where):
    expect(isinstance(value, str), where, f"expected a string, got {value!r}")
    return value


def boolean(value, where):
    expect(isinstance(value, bool), where, f"expected true or false, got {value!r}")
    return value


def keys(obj, allowed, where, comment=True):
    """obj is an object with no keys but the allowed ones (and "comment")."""
    expect(isinstance(obj, dict), where, f"expected an object, got {obj!r}")
    unknown = sorted(set(obj) - set(allowed) - ({"comment"} if comment else set()))
    expect(not unknown, where, f"unknown keys {unknown}")


def headers(value, where):
    """Extra response headers: an object, or a list of [name, value] to keep order."""
    pairs = list(value.items()) if isinstance(value, dict) else value
    expect(isinstance(pairs, list), where, "headers must be an object or a list of pairs")
    out = []
    for i, pair in enumerate(pairs):
        expect(isinstance(pair, (list, tuple)) and len(pair) == 2
               and all(isinstance(x, str) for x in pair), f"{where}[{i}]",
               "each header is a [name, value] pair of strings")
        expect(all("\r" not in x and "\n" not in x for x in pair), f"{where}[{i}]",
               "no CR or LF in headers")
        out.append((pair[0], pair[1]))
    return out


def hex_bytes(value, where):
    string(value, where)
    try:
        return bytes.fromhex(value)
    except ValueError:
        raise ScriptError(f"{where}: not hex: {value!r}") from None


def fields(obj, where, defaults, kinds):
    """defaults with obj's keys laid over them, each checked by its kind."""
    keys(obj, kinds, where)
    out = dict(defaults)
    for key, check in kinds.items():
        if key in obj:
            out[key] = check(obj[key], f"{where}.{key}")
    return out


def parse_sequence(obj, where, sequence_key, parse, prefix=""):
    """{sequence_key: [ENTRY, ...], "named": {"name": ENTRY}, "default": ENTRY}, each
    ENTRY read by parse(entry, where); entries' places start with prefix."""
    keys(obj, (sequence_key, "named", "default"), where)
    sequence = obj.get(sequence_key, [])
    expect(isinstance(sequence, list), where, f"{sequence_key} must be a list")
    named = obj.get("named", {})
    expect(isinstance(named, dict), where, "named must be an object")
    return {
        "key": sequence_key,
        "sequence": [parse(e, f"{prefix}{sequence_key}[{i}]") for i, e in enumerate(sequence)],
        "named": {k: parse(e, f"{prefix}named.{k}") for k, e in named.items()},
        "default": parse(obj["default"], f"{prefix}default") if "default" in obj else None,
    }


class ScriptSource:
    """Picks the entry for each new stream, call, request or connection. The file is read
    again when its contents change, and every sequence then starts again from its first
    entry, so one emulator can serve a sequence of tests that each write their own script.

    parse(obj) checks a whole script and returns {section: parse_sequence(...)}; unknown
    is the message for a name no entry has, formatted with section and name."""

    def __init__(self, path, parse, unknown="no named entry {name!r}"):
        self._path = path
        self._parse = parse
        self._unknown = unknown
        self._lock = threading.Lock()
        self._text = None  # guarded by _lock
        self._script = parse({})  # guarded by _lock
        self._next = dict.fromkeys(self._script, 0)  # guarded by _lock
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
        self._script = self._parse(obj)
        self._text = text
        self._next = dict.fromkeys(self._script, 0)

    def select(self, section, name=None):
        """(label, entry) for the section: the named entry, else the next of the sequence,
        else the default; (None, None) when the script has none. Raises ScriptError for an
        unknown name or a broken script."""
        with self._lock:
            if self._path:
                self._reload()
            part = self._script[section]
            if name is not None:
                entry = part["named"].get(name)
                if entry is None:
                    raise ScriptError(self._unknown.format(section=section, name=name))
                return f"named:{name}", entry
            i = self._next[section]
            if i < len(part["sequence"]):
                self._next[section] = i + 1
                return f"{part['key']}[{i}]", part["sequence"][i]
            if part["default"] is not None:
                return "default", part["default"]
            return None, None

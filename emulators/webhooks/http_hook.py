"""The HTTP webhook: any POST, answered as the script says (status, body, content
type, headers, delay, a stall at some moment, a dropped connection, a body of any
size). Requests are read as they came on the wire (emukit.http1): every header
line in order and spelling, and the body byte for byte, go into the record."""
import asyncio
import json
import re
import ssl
import time

from emukit import http1
from webhooks.script import BODYLESS, ScriptError, http_entry

PIECE_BYTES = 64 * 1024
FILLER = b"x" * PIECE_BYTES

# The recognizer's request: headers in this order and spelling (Authorization only
# with a token), these fixed values, and a compact JSON body with these members.
EXPECTED_HEADERS = ["Host", "Connection", "Content-type", "Content-Length", "Authorization",
                    "User-Agent", "X-ConnectionId"]
FIXED_VALUES = {"Connection": "close", "Content-type": "application/json", "User-Agent": "oxavesk"}
BODY_MEMBERS = ["conversation-id", "request-id", "transcribed-text", "confidence-score", "params"]
CONNECTION_ID = re.compile(r"[0-9A-Za-z]{32}")
# Without a script entry: 200 with the transcript as plain text.
DEFAULT_ENTRY = http_entry({}, "built-in")


def _is_number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def _compact(text):
    """No white space outside strings."""
    in_string = escaped = False
    for ch in text:
        if in_string:
            if escaped:
                escaped = False
            elif ch == "\\":
                escaped = True
            elif ch == '"':
                in_string = False
        elif ch == '"':
            in_string = True
        elif ch in " \t\r\n":
            return False
    return True


def parse_body(body):
    """(text or None, JSON value or None, top-level member names in order or None, problem)."""
    try:
        text = body.decode("utf-8")
    except UnicodeDecodeError:
        return None, None, None, "body is not UTF-8"
    try:
        obj = json.loads(text)
        pairs = json.loads(text, object_pairs_hook=lambda p: p)
    except ValueError as e:
        return text, None, None, f"body is not JSON: {e}"
    keys = [k for k, _ in pairs] if isinstance(obj, dict) else None
    return text, obj, keys, None


def body_problems(text, obj, keys):
    if not isinstance(obj, dict):
        return ["body is not a JSON object"]
    problems = []
    if not _compact(text):
        problems.append("body is not compact JSON")
    expected = BODY_MEMBERS[:4] + (["params"] if "params" in obj else [])
    if keys != expected:
        problems.append(f"body members {keys}, expected {expected}")
    for key, ok in (("conversation-id", lambda v: isinstance(v, str) and v),
                    ("request-id", lambda v: isinstance(v, int) and not isinstance(v, bool)),
                    ("transcribed-text", lambda v: isinstance(v, str)),
                    ("confidence-score", lambda v: _is_number(v) and 0 <= v <= 1)):
        if key in obj and not ok(obj[key]):
            problems.append(f"{key} {obj[key]!r} is not as expected")
    params = obj.get("params")
    if params is not None:
        if not isinstance(params, dict) or not params \
                or not all(isinstance(v, str) for v in params.values()):
            problems.append("params is not a non-empty object of strings")
        elif list(params) != sorted(params):
            problems.append(f"params {list(params)} are not in key order")
    return problems


def request_problems(req):
    """What differs from the request the recognizer writes."""
    problems = []
    if req.method != "POST":
        problems.append(f"method {req.method}, expected POST")
    names = [n for n, _ in req.headers]
    expected = [n for n in EXPECTED_HEADERS
                if n != "Authorization" or req.header("Authorization") is not None]
    if names != expected:
        problems.append(f"headers {names}, expected {expected}")
    for name, want in FIXED_VALUES.items():
        value = req.header(name)
        if value is not None and value != want:
            problems.append(f"{name}: {value!r}, expected {want!r}")
    if not req.header("Host"):
        problems.append("no Host")
    cid = req.header("X-ConnectionId")
    if cid is not None and not CONNECTION_ID.fullmatch(cid):
        problems.append(f"X-ConnectionId {cid!r} is not 32 letters and digits")
    auth = req.header("Authorization")
    if auth is not None:
        scheme, _, token = auth.partition(" ")
        if scheme != "Bearer" or not token or token != token.strip():
            problems.append(f"Authorization {auth!r} is not 'Bearer <token>'")
    if req.body_framing != "content-length":
        problems.append(f"body framing {req.body_framing}, expected Content-Length")
    return problems


def tls_record(writer):
    obj = writer.get_extra_info("ssl_object")
    if obj is None:
        return None
    return {"version": obj.version(), "sni": getattr(obj, "oxa_sni", None)}


def note_server_name(ctx):
    """Keeps the name a client asks for (SNI) for its records: clients should name the
    host they verify."""

    def note(obj, name, _ctx):
        obj.oxa_sni = name

    ctx.sni_callback = note


async def handle_connection(rt, reader, writer):
    """Requests on one connection until one of them ends it."""
    connection = rt.next_connection()
    tls = tls_record(writer)

    async def on_request(req, on_connection):
        return await Exchange(rt, req, reader, writer, connection, on_connection, tls).run()

    def on_bad_request(e):
        number = rt.next_number()
        rt.announce_call(number)
        rt.write_record(number, {
            "kind": "http", "number": number, "connection": connection, "tls": tls,
            "outcome": "bad_request", "problems": [f"bad request: {e}"],
            "started": time.time()})

    await http1.serve_connection(reader, writer, on_request, on_bad_request)


class Exchange:
    """One request and its scripted answer. The record is written once: before the
    last byte of the answer goes out (so a client that has the whole answer can read
    it at once), or when the exchange ends otherwise (client gone, reset, stop)."""

    def __init__(self, rt, req, reader, writer, connection, on_connection, tls):
        self.rt = rt
        self.req = req
        self.reader = reader
        self.writer = writer
        self.number = rt.next_number()
        self.t0 = time.monotonic()
        self.written = False
        text, obj, keys, problem = parse_body(req.body)
        self.body_json = obj
        problems = request_problems(req) + ([problem] if problem else body_problems(text, obj, keys))
        request = req.record()
        request["query_params"] = [[k, v] for k, v in req.query]
        self.record = {
            "kind": "http", "number": self.number, "connection": connection,
            "request_on_connection": on_connection, "tls": tls,
            "peer": "%s:%s" % writer.get_extra_info("peername")[:2],
            "request": request, "authorization": req.header("Authorization"),
            "body_bytes": len(req.body), "body_text": text, "body_json": obj,
            "body_json_keys": keys, "problems": problems, "script_entry": None,
            "outcome": None, "ended_by": None, "stopped_at": None, "response": None,
            "started": time.time(),
        }

    def _write_record(self, outcome, ended_by):
        if self.written:
            return
        self.written = True
        if outcome == "answered":  # written just before the last bytes go out
            self.record["response"]["body_bytes_sent"] = self.record["response"]["body_bytes"]
        self.record.update({"outcome": outcome, "ended_by": ended_by,
                            "duration_ms": round((time.monotonic() - self.t0) * 1000, 1)})
        self.rt.write_record(self.number, self.record, self.req.body)

    def _select(self):
        name = self.req.selected_entry()
        if name is None and isinstance(self.body_json, dict) \
                and isinstance(self.body_json.get("params"), dict):
            name = self.body_json["params"].get(http1.SELECT_QUERY_KEY)
        return self.rt.scripts.select(name)

    def _echo(self):
        obj = self.body_json
        text = obj.get("transcribed-text") if isinstance(obj, dict) else None
        return (text if isinstance(text, str) else "").encode("utf-8")

    async def run(self):
        """Returns whether the connection serves a further request."""
        self.rt.announce_call(self.number)
        try:
            return await self._answer()
        except asyncio.CancelledError:
            self._write_record("stalled" if self.record["stopped_at"] else "cancelled",
                               "emulator_stop")
            raise
        except (ConnectionError, ssl.SSLError):
            self._write_record("client_closed", "client")
            return False

    async def _answer(self):
        entry = None
        if not self.rt.token_ok(self.req.header("Authorization")):
            entry = http_entry({"status": 401, "body": "Unauthorized"}, "built-in")
        else:
            try:
                self.record["script_entry"], entry = self._select()
            except ScriptError as e:
                entry = http_entry({"status": 500, "body": f"emulator script: {e}"}, "built-in")
        entry = entry or DEFAULT_ENTRY
        if entry["delay_ms"] and not await self._delay(entry["delay_ms"] / 1000):
            self._write_record("client_closed", "client")
            return False
        body, size = self._body(entry)
        keep = self.req.keep_alive()
        headers = []
        if entry["content_type"] is not None and entry["status"] not in BODYLESS:
            headers.append(("Content-Type", entry["content_type"]))
        headers += entry["headers"]
        if entry["status"] not in BODYLESS:
            headers.append(("Transfer-Encoding", "chunked") if entry["chunked"]
                           else ("Content-Length", str(size)))
        if not keep:
            headers.append(("Connection", "close"))
        self.record["response"] = {"status": entry["status"], "headers": [list(h) for h in headers],
                                   "body_bytes": size, "body_bytes_sent": 0,
                                   "chunked": entry["chunked"]}
        if await self._stop_at("before_response", entry):
            return False
        if size == 0 and not entry["chunked"]:
            self._write_record("answered", "response")  # the head is all there is
        self.writer.write(http1.response_head(entry["status"], headers))
        await self.writer.drain()
        if await self._stop_at("after_headers", entry):
            return False
        mid = size // 2 if "mid_body" in (entry["stall"], entry["reset"]) else size
        for start, end in ((0, mid), (mid, size)):
            for piece in self._pieces(body, start, end):
                await self._write_piece(piece, entry, size)
            if start == 0 and await self._stop_at("mid_body", entry):
                return False
        if entry["chunked"]:
            self._write_record("answered", "response")
            self.writer.write(http1.LAST_CHUNK)
            await self.writer.drain()
        return keep

    async def _delay(self, seconds):
        """Waits; False as soon as the client closes the connection meanwhile (what it
        sends meanwhile is dropped: the recognizer never sends a second request)."""
        loop = asyncio.get_running_loop()
        end = loop.time() + seconds
        try:
            while (left := end - loop.time()) > 0:
                if not await asyncio.wait_for(self.reader.read(65536), left):
                    return False
        except asyncio.TimeoutError:
            pass
        except (ConnectionError, ssl.SSLError):
            return False
        return True

    def _body(self, entry):
        """(bytes, or None for a filler body; size)."""
        if entry["status"] in BODYLESS:
            return b"", 0
        if entry["body_bytes"] is not None:
            return None, entry["body_bytes"]
        if entry["body_hex"] is not None:
            return entry["body_hex"], len(entry["body_hex"])
        body = entry["body"].encode("utf-8") if entry["body"] is not None else self._echo()
        return body, len(body)

    @staticmethod
    def _pieces(body, start, end):
        for offset in range(start, end, PIECE_BYTES):
            n = min(PIECE_BYTES, end - offset)
            yield FILLER[:n] if body is None else body[offset:offset + n]

    async def _write_piece(self, piece, entry, size):
        response = self.record["response"]
        if not entry["chunked"] and response["body_bytes_sent"] + len(piece) == size:
            self._write_record("answered", "response")
        self.writer.write(http1.chunk(piece) if entry["chunked"] else piece)
        await self.writer.drain()
        response["body_bytes_sent"] += len(piece)

    async def _stop_at(self, moment, entry):
        """Stalls or resets here when the script says so; True when the answer ends."""
        if entry["reset"] == moment:
            self.record["stopped_at"] = moment
            self._write_record("reset", "reset")
            http1.drop(self.writer, entry["rst"])
            return True
        if entry["stall"] != moment:
            return False
        # Never go on. The record is written once the client gives up (or at stop), so
        # it also tells that the client let the connection go.
        self.record["stopped_at"] = moment
        try:
            while await self.reader.read(65536):
                pass
        except (ConnectionError, ssl.SSLError):
            pass
        self._write_record("stalled", "client")
        return True

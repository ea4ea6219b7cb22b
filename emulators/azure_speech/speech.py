"""The speech-to-text WebSocket service (/speech/recognition/<mode>/cognitiveservices/v1).

What clients send is checked as the service needs it and recorded as it came:
`speech.config` before any audio; turns made of `audio` messages (a 2-byte
big-endian header length, header lines, then audio; the first message of a turn
carries a 44-byte WAV header), ended by an `audio` message without audio; a
`telemetry` message after each `turn.end`. The service answers each turn with
`turn.start`, speech events, `speech.phrase` and `turn.end`, as the connection's
script says (script.py), or from local recognition, or with the default: an
InitialSilenceTimeout (EndOfDictation in dictation mode) once the audio has ended."""
import asyncio
import json
import re
import struct
import time
import uuid

from azure_speech import tokens, ws
from azure_speech.script import ScriptError, upgrade_entry
from emukit import http1
from emukit.serve import log

PATH_RE = re.compile(r"^/speech/recognition/(interactive|conversation|dictation)/cognitiveservices/v1$")
JSON_TYPE = "application/json; charset=utf-8"
TIMESTAMP_RE = re.compile(r"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{1,9})?(Z|[+-]\d{2}:?\d{2})?$")
REQUEST_ID_RE = re.compile(r"^[0-9A-Fa-f]{32}$")
CLIENT_PATHS = ("speech.config", "speech.context", "audio", "telemetry")
CLOSE_WAIT_S = 5
TICKS_PER_MS = 10000
WAV_HEADER_BYTES = 44

IDLE_REASON = "Exceeded maximum websocket connection idle duration(> {ms}ms)"
LIMIT_REASON = "Exceeded maximum websocket connection duration(> {ms}ms)"


def parse_header_block(text):
    """[(name, value)] of "Name:Value" lines (a space after the colon is allowed)."""
    headers = []
    for line in text.split("\r\n"):
        if not line:
            continue
        name, sep, value = line.partition(":")
        if not sep:
            raise ValueError(f"header line without a colon: {line!r}")
        headers.append((name.strip(), value.strip()))
    return headers


def header_value(headers, name):
    low = name.lower()
    for n, v in headers:
        if n.lower() == low:
            return v
    return None


def parse_wav_header(data):
    """The fields of a 44-byte PCM WAV header, or None when it is not one."""
    if len(data) < WAV_HEADER_BYTES or data[:4] != b"RIFF" or data[8:16] != b"WAVEfmt ":
        return None
    riff_size, fmt_size, fmt, channels, rate, byte_rate, align, bits = struct.unpack_from(
        "<I4x4xIHHIIHH", data, 4)
    if data[36:40] != b"data":
        return None
    data_size = struct.unpack_from("<I", data, 40)[0]
    return {"riff_size": riff_size, "fmt_size": fmt_size, "format": fmt, "channels": channels,
            "rate": rate, "byte_rate": byte_rate, "block_align": align, "bits": bits,
            "data_size": data_size}


def phrase_body(phrase, fmt, offset_ms, duration_ms):
    body = {"RecognitionStatus": phrase["status"],
            "Offset": int(phrase.get("offset_ms", offset_ms) * TICKS_PER_MS),
            "Duration": int(phrase.get("duration_ms", duration_ms) * TICKS_PER_MS)}
    alts = phrase["alternatives"]
    if not alts:
        return body
    best = [_nbest(a) for a in alts]
    if fmt == "simple":
        body["DisplayText"] = phrase.get("display_text", best[0]["Display"])
        return {k: body[k] for k in ("RecognitionStatus", "DisplayText", "Offset", "Duration")}
    if "display_text" in phrase:
        body["DisplayText"] = phrase["display_text"]
    body["NBest"] = best
    return body


def _nbest(alt):
    text = alt.get("text")
    lexical = alt.get("lexical")
    if lexical is None:
        lexical = " ".join(re.sub(r"[^\w' ]+", " ", text or alt.get("display", "")).lower().split())
    display = alt.get("display")
    if display is None:
        display = text if text is not None else lexical
        if display and display[-1] not in ".?!":
            display = display[:1].upper() + display[1:] + "."
    itn = alt.get("itn", lexical)
    return {"Confidence": alt["confidence"], "Lexical": lexical, "ITN": itn,
            "MaskedITN": alt.get("masked_itn", itn), "Display": display}


class ConnectionClosed(Exception):
    pass


class Turn:
    def __init__(self, index, request_id, script, rate):
        self.index = index
        self.request_id = request_id
        self.script = script
        self.rate = rate
        self.audio = bytearray()
        self.audio_offset = None  # into the connection's raw audio
        self.messages = 0
        self.late_messages = 0
        self.wav = None
        self.eos = False
        self.started = False
        self.ended = False
        self.sent_paths = []
        self.phrase_statuses = []
        self.telemetry = None
        self.changed = asyncio.Event()
        self.task = None

    @property
    def audio_ms(self):
        return len(self.audio) / 2 / self.rate * 1000

    def record(self):
        return {"index": self.index, "request_id": self.request_id,
                "script": self.script.get("label"), "audio_messages": self.messages,
                "audio_bytes": len(self.audio), "audio_ms": round(self.audio_ms, 3),
                "audio_offset": self.audio_offset or 0, "wav": self.wav,
                "end_of_stream": self.eos, "turn_end_sent": self.ended,
                "late_audio_messages": self.late_messages, "sent_paths": self.sent_paths,
                "phrase_statuses": self.phrase_statuses, "telemetry": self.telemetry}


class SpeechConnection:
    def __init__(self, rt, req, reader, writer, connection):
        self.rt = rt
        self.req = req
        self.reader = reader
        self.writer = writer
        self.connection = connection
        self.number = rt.next_number()
        self.loop = asyncio.get_running_loop()
        self.t0 = self.loop.time()
        self.started_wall = time.time()
        self.problems = []
        self.messages = []
        self.turns = []
        self.current = None
        self.raw_audio = bytearray()
        self.config = None
        self.contexts = {}  # request id -> speech.context JSON
        self.entry = None
        self.label = None
        self.mode = None
        self.format = "simple"
        self.closing = None  # who started the close handshake
        self.close_record = {}
        self.ended_by = None
        self.last_activity = self.loop.time()
        self.tasks = []
        self.done = asyncio.Event()
        self.recorded = False
        self.upgrade_record = None

    # ---- helpers ----

    def t_ms(self):
        return round((self.loop.time() - self.t0) * 1000, 3)

    def problem(self, text):
        self.problems.append(text)
        log(f"speech {self.number}: {text}")

    def _limit(self, key, default):
        value = self.entry.get(key) if self.entry else None
        return value if value is not None else default

    # ---- upgrade ----

    async def run(self):
        """Serves the connection to its end; the caller closes the socket."""
        self.rt.count("speech_connections")
        self.rt.live.add(self)
        try:
            if await self._upgrade():
                await self._serve()
        except (ConnectionError, asyncio.IncompleteReadError, ConnectionClosed):
            self.ended_by = self.ended_by or "transport"
        finally:
            self.rt.live.discard(self)
            for task in self.tasks:
                task.cancel()
            self.write_record()

    async def _refuse(self, status, message, headers=(), body=None):
        if body is None:
            body = tokens.error_body(status, message) if message else ""
        head = [("Content-Type", "application/json; charset=utf-8")] if body else []
        self.upgrade_record["response_status"] = status
        self.ended_by = f"upgrade-{status}"
        self.rt.count("speech_upgrades_refused")
        self.writer.write(http1.response(status, head + list(headers) + [("Connection", "close")], body))
        await self.writer.drain()
        return False

    async def _upgrade(self):
        req = self.req
        self.upgrade_record = req.record()
        m = PATH_RE.match(req.path)
        self.mode = m.group(1) if m else None
        self.format = (req.query_value("format") or "simple").lower()
        if self.format not in ("simple", "detailed"):
            self.problem(f"format {self.format!r}, expected simple or detailed")
            self.format = "simple"
        self.language = req.query_value("language")
        try:
            self.label, self.entry = self.rt.select("speech", req)
        except ScriptError as e:
            return await self._refuse(500, f"emulator script: {e}")
        self.entry = self.entry or {}
        up = self.entry.get("upgrade") or upgrade_entry({}, "upgrade")
        if req.method != "GET":
            self.problem(f"upgrade with method {req.method}")
        for name, want in (("Upgrade", "websocket"), ("Sec-WebSocket-Version", "13")):
            if (req.header(name) or "").lower() != want:
                self.problem(f"{name}: {req.header(name)!r}, expected {want!r}")
        if "upgrade" not in [t.strip().lower() for t in (req.header("Connection") or "").split(",")]:
            self.problem(f"Connection: {req.header('Connection')!r} lacks upgrade")
        key = req.header("Sec-WebSocket-Key") or ""
        if not ws.key_ok(key):
            self.problem(f"Sec-WebSocket-Key {key!r} is not 16 bytes in base64")
        if req.header("Host") is None:
            self.problem("no Host header")
        if not req.header("X-ConnectionId") and not req.query_value("X-ConnectionId"):
            self.problem("no X-ConnectionId")
        if up["delay_ms"]:
            await asyncio.sleep(up["delay_ms"] / 1000)
        if up["stall"]:
            self.ended_by = "upgrade-stalled"
            self.rt.count("speech_upgrades_stalled")
            await self._hold()
            return False
        if up["drop"]:
            self.ended_by = "upgrade-dropped"
            http1.drop(self.writer, up["drop"] == "rst")
            return False
        if up["status"] != 101:
            return await self._refuse(up["status"], None, up["headers"], up["body"])
        if self.mode is None:
            return await self._refuse(404, "Resource not found.")
        ok, how, message = tokens.authorize(req, self.rt.keys)
        self.upgrade_record["auth"] = how
        if not ok:
            return await self._refuse(401, message)
        if not ws.key_ok(key) or (req.header("Upgrade") or "").lower() != "websocket":
            return await self._refuse(400, "Invalid WebSocket upgrade request.")
        head = http1.response_head(101, [("Upgrade", "websocket"), ("Connection", "Upgrade"),
                                         ("Sec-WebSocket-Accept", ws.accept_key(key))]
                                   + list(up["headers"]))
        self.upgrade_record["response_status"] = 101
        data = head + up["extra_hex"]
        if up["split_ms"] is not None:
            # Pieces of a few bytes with pauses: a client must wait for the blank line.
            for i in range(0, len(data), 7):
                self.writer.write(data[i:i + 7])
                await self.writer.drain()
                await asyncio.sleep(up["split_ms"] / 1000)
        else:
            self.writer.write(data)
            await self.writer.drain()
        return True

    async def _hold(self):
        """Reads and discards until the client goes."""
        while await self.reader.read(65536):
            pass

    # ---- the WebSocket session ----

    async def _serve(self):
        limit_ms = self._limit("max_connection_ms", self.rt.max_connection_ms)
        asked = self.req.query_value("maxConnectionDurationSecs")
        if asked and asked.isdigit() and int(asked) > 0:
            limit_ms = min(limit_ms, int(asked) * 1000)
        self.tasks.append(asyncio.ensure_future(self._watch_limits(limit_ms)))
        if self.entry.get("on_connect"):
            self.tasks.append(asyncio.ensure_future(self._on_connect_steps()))
        frames = ws.FrameReader()
        assembler = ws.MessageAssembler()
        while True:
            data = await self.reader.read(65536)
            if not data:
                self.ended_by = self.ended_by or "client-eof"
                return
            self.last_activity = self.loop.time()
            try:
                for frame in frames.feed(data):
                    if not frame.mask:
                        raise ws.ProtocolError("unmasked client frame")
                    message = assembler.feed(frame)
                    if message is not None and await self._on_message(*message):
                        return
            except ws.ProtocolError as e:
                self.problem(f"WebSocket protocol error: {e}")
                await self._send_close(ws.close_payload(e.code, str(e)[:100]), "protocol-error")
                return

    async def _on_connect_steps(self):
        try:
            await self._run_steps(None, self.entry["on_connect"])
        except (ConnectionError, ConnectionClosed):
            pass

    async def _on_message(self, opcode, payload, frames):
        """Handles one client message; True when the connection is over."""
        entry = {"dir": "in", "t_ms": self.t_ms(), "type": ws.OPCODE_NAMES[opcode],
                 "frames": len(frames), "masks": sorted({f.mask.hex() for f in frames})}
        self.messages.append(entry)
        if opcode == ws.TEXT:
            self._on_text(payload, entry)
        elif opcode == ws.BINARY:
            self._on_binary(payload, entry)
        elif opcode == ws.PING:
            entry["payload_hex"] = payload.hex()
            if not self.closing:
                self._write(ws.encode(ws.PONG, payload))
        elif opcode == ws.PONG:
            entry["payload_hex"] = payload.hex()
        elif opcode == ws.CLOSE:
            return await self._on_close(payload, entry)
        return False

    def _on_text(self, payload, entry):
        try:
            text = payload.decode("utf-8")
        except UnicodeDecodeError:
            self.problem("text message that is not UTF-8")
            entry["payload_hex"] = payload.hex()
            return
        entry["text"] = text
        head, sep, body = text.partition("\r\n\r\n")
        if not sep:
            self.problem("text message without the blank line after its headers")
        try:
            headers = parse_header_block(head)
        except ValueError as e:
            self.problem(f"text message: {e}")
            return
        path = header_value(headers, "Path")
        rid = header_value(headers, "X-RequestId")
        entry["path"], entry["request_id"] = path, rid
        self._check_common(headers, path, entry)
        if path == "speech.config":
            if self.config is not None:
                self.problem("a second speech.config")
            if any(m.get("path") == "audio" for m in self.messages[:-1]):
                self.problem("speech.config after audio")
            self.config = {"text": text, "json": self._json(body, path)}
        elif path == "speech.context":
            self.contexts[rid] = self._json(body, path)
        elif path == "telemetry":
            self._on_telemetry(rid, body, text)
        elif path not in CLIENT_PATHS:
            self.problem(f"unknown client path {path!r}")

    def _check_common(self, headers, path, entry):
        if path is None:
            self.problem("message without Path")
        stamp = header_value(headers, "X-Timestamp")
        if stamp is None:
            if path != "audio":
                self.problem(f"{path}: no X-Timestamp")
        elif not TIMESTAMP_RE.match(stamp):
            self.problem(f"{path}: X-Timestamp {stamp!r} is not an ISO 8601 time")
        rid = header_value(headers, "X-RequestId")
        if rid is not None and not REQUEST_ID_RE.match(rid):
            self.problem(f"{path}: X-RequestId {rid!r} is not 32 hexadecimal digits")
        if path in ("speech.config", "telemetry", "speech.context"):
            ctype = header_value(headers, "Content-Type")
            if ctype is None or not ctype.lower().startswith("application/json"):
                self.problem(f"{path}: Content-Type {ctype!r}, expected application/json")

    def _json(self, body, path):
        try:
            value = json.loads(body)
        except ValueError:
            self.problem(f"{path}: body is not JSON")
            return None
        if not isinstance(value, dict):
            self.problem(f"{path}: body is not a JSON object")
        return value

    def _on_telemetry(self, rid, body, text):
        turn = next((t for t in self.turns if t.request_id == rid), None)
        if turn is None:
            self.problem(f"telemetry for unknown request id {rid!r}")
            return
        if not turn.ended:
            self.problem(f"telemetry for turn {rid} before its turn.end")
        if turn.telemetry is not None:
            self.problem(f"a second telemetry for turn {rid}")
        value = self._json(body, "telemetry")
        paths = None
        if isinstance(value, dict) and isinstance(value.get("ReceivedMessages"), list):
            paths = [k for item in value["ReceivedMessages"] if isinstance(item, dict) for k in item]
        turn.telemetry = {"text": text, "json": value, "paths": paths}

    def _on_binary(self, payload, entry):
        if len(payload) < 2:
            self.problem("binary message shorter than its header length")
            return
        size = struct.unpack_from("!H", payload)[0]
        entry["header_length"] = size
        if 2 + size > len(payload):
            self.problem(f"binary header length {size} beyond the message ({len(payload)} bytes)")
            return
        try:
            head = payload[2:2 + size].decode("utf-8")
            headers = parse_header_block(head)
        except (UnicodeDecodeError, ValueError) as e:
            self.problem(f"binary message header: {e}")
            return
        entry["header"] = head
        if head and not head.endswith("\r\n"):
            self.problem("binary message header does not end in CR LF")
        path = header_value(headers, "Path")
        rid = header_value(headers, "X-RequestId")
        entry["path"], entry["request_id"] = path, rid
        self._check_common(headers, path, entry)
        if path != "audio":
            self.problem(f"binary message with path {path!r}")
            return
        if self.config is None:
            self.problem("audio before speech.config")
        data = payload[2 + size:]
        self._on_audio(rid, headers, data, entry)

    def _on_audio(self, rid, headers, data, entry):
        turn = self.current
        if turn is not None and turn.request_id == rid and not turn.ended:
            first = False
        elif any(t.request_id == rid for t in self.turns):
            old = next(t for t in self.turns if t.request_id == rid)
            old.late_messages += 1
            entry["late"] = True
            if not data:
                entry["end_of_stream"] = True
            return
        elif turn is not None and not turn.ended:
            self.problem(f"audio for request id {rid} while turn {turn.request_id} is in progress")
            entry["ignored"] = True
            return
        else:
            if not data:
                self.problem(f"end of stream for request id {rid} that has no turn")
                entry["end_of_stream"] = True
                return
            turn = self._new_turn(rid)
            first = True
        turn.messages += 1
        if not data:
            entry["end_of_stream"] = True
            if turn.eos:
                self.problem(f"a second end of stream for turn {rid}")
            turn.eos = True
            turn.changed.set()
            return
        ctype = header_value(headers, "Content-Type")
        if first:
            if ctype is None or ctype.lower() != "audio/x-wav":
                self.problem(f"first audio message: Content-Type {ctype!r}, expected audio/x-wav")
            wav = parse_wav_header(data)
            if wav is None:
                self.problem("first audio message of a turn without a WAV header")
            else:
                entry["wav_header_hex"] = data[:WAV_HEADER_BYTES].hex()
                data = data[WAV_HEADER_BYTES:]
                turn.wav = wav
                if (wav["format"], wav["channels"], wav["bits"]) != (1, 1, 16):
                    self.problem(f"WAV header: format {wav['format']}, {wav['channels']} channels, "
                                 f"{wav['bits']} bits; expected 16-bit mono PCM")
                if wav["rate"] != 16000:
                    self.problem(f"WAV header: {wav['rate']} Hz, expected 16000")
                if wav["byte_rate"] != 2 * wav["rate"] or wav["block_align"] != 2:
                    self.problem("WAV header: byte rate or block align do not match")
                if wav["rate"] in (8000, 16000):
                    turn.rate = wav["rate"]
        elif data[:4] == b"RIFF" and parse_wav_header(data) is not None:
            self.problem(f"a WAV header in a later audio message of turn {rid}")
        if len(data) % 2:
            self.problem(f"audio message of {len(data)} bytes: not whole 16-bit samples")
        entry["audio_bytes"] = len(data)
        entry["audio_offset"] = len(self.raw_audio)
        if turn.audio_offset is None:
            turn.audio_offset = len(self.raw_audio)
        self.raw_audio += data
        turn.audio += data
        turn.changed.set()

    def _new_turn(self, rid):
        index = len(self.turns)
        scripted = self.entry.get("turns") or []
        if index < len(scripted):
            script = dict(scripted[index], label=f"turns[{index}]")
        elif self.entry.get("default_turn") is not None:
            script = dict(self.entry["default_turn"], label="default_turn")
        else:
            local = self.entry.get("local_recognition")
            local = self.rt.local_by_default if local is None else local
            script = {"steps": [], "turn_start": True, "turn_end": "auto",
                      "local_recognition": local, "label": None}
        if self.entry.get("local_recognition") and not script["steps"]:
            script["local_recognition"] = True
        turn = Turn(index, rid, script, 16000)
        self.turns.append(turn)
        self.current = turn
        self.rt.count("speech_turns")
        turn.task = asyncio.ensure_future(self._run_turn(turn))
        self.tasks.append(turn.task)
        return turn

    # ---- the service's side of a turn ----

    async def _run_turn(self, turn):
        try:
            if turn.script["turn_start"]:
                self._send_message(turn, "turn.start", {"context": {"serviceTag": uuid.uuid4().hex}})
            if turn.script["local_recognition"]:
                await self._local_turn(turn)
            if await self._run_steps(turn, turn.script["steps"]) == "hang":
                return
            if turn.script["turn_end"] != "auto" or turn.ended:
                return
            while not (turn.eos or self._final_phrase_sent(turn)):
                await self._changed(turn)
            if turn.eos and not self._final_phrase_sent(turn):
                # What the service says when the audio ends: dictation closes with
                # EndOfDictation; a turn that heard nothing times out.
                status = None
                if self.mode == "dictation":
                    status = "EndOfDictation"
                elif not turn.phrase_statuses:
                    status = "InitialSilenceTimeout"
                if status:
                    self._send_phrase(turn, {"status": status, "alternatives": []})
            self._end_turn(turn)
        except (ConnectionError, ConnectionClosed):
            pass

    def _final_phrase_sent(self, turn):
        if not turn.phrase_statuses:
            return False
        if self.mode == "interactive":
            return True
        return turn.phrase_statuses[-1] != "Success"

    async def _changed(self, turn):
        turn.changed.clear()
        await turn.changed.wait()

    async def _run_steps(self, turn, steps):
        for step in steps:
            if turn is not None:
                while not self._ready(turn, step):
                    await self._changed(turn)
            if step["delay_ms"]:
                await asyncio.sleep(step["delay_ms"] / 1000)
            if self.closing:
                return "hang"
            if await self._fire(turn, step) == "hang":
                return "hang"
        return None

    @staticmethod
    def _ready(turn, step):
        # Audio steps still waiting when the audio ends are due at once.
        if step["on"] == "end_of_stream":
            return turn.eos
        return turn.eos or turn.audio_ms >= step["after_audio_ms"]

    async def _fire(self, turn, step):
        action = step["action"]
        now_ms = turn.audio_ms if turn else 0
        if action == "hang":
            return "hang"
        if action == "wait":
            await asyncio.sleep(step["wait"] / 1000)
        elif action == "turn_start":
            self._send_message(turn, "turn.start", {"context": {"serviceTag": uuid.uuid4().hex}},
                               step)
        elif action == "turn_end":
            self._end_turn(turn, step)
        elif action in ("start_detected", "end_detected"):
            offset = step[action].get("offset_ms", 0 if action == "start_detected" else now_ms)
            path = "speech.startDetected" if action == "start_detected" else "speech.endDetected"
            self._send_message(turn, path, {"Offset": int(offset * TICKS_PER_MS)}, step)
        elif action in ("hypothesis", "fragment"):
            ev = step[action]
            body = {"Text": ev["text"], "Offset": int(ev.get("offset_ms", 0) * TICKS_PER_MS),
                    "Duration": int(ev.get("duration_ms", now_ms) * TICKS_PER_MS)}
            self._send_message(turn, f"speech.{action}", body, step)
        elif action == "phrase":
            self._send_phrase(turn, step["phrase"], step)
        elif action == "message":
            msg = step["message"]
            if "raw" in msg:
                self._send_text(msg["raw"], step, turn)
            else:
                self._send_message(turn, msg["path"], msg["body"], step, msg.get("headers"))
        elif action == "close":
            close = step["close"]
            payload = close.get("payload")
            if payload is None:
                payload = ws.close_payload(close["code"], close["reason"])
            await self._send_close(payload, "script")
        elif action == "drop":
            self.ended_by = "service-drop"
            http1.drop(self.writer, step["drop"] == "rst")
            raise ConnectionClosed()
        elif action == "ping":
            self.messages.append({"dir": "out", "t_ms": self.t_ms(), "type": "ping",
                                  "payload_hex": step["ping"].hex()})
            self._write(ws.encode(ws.PING, step["ping"]))
        elif action == "frame":
            f = step["frame"]
            self.messages.append({"dir": "out", "t_ms": self.t_ms(), "type": "frame",
                                  "opcode": f["opcode"], "fin": f["fin"],
                                  "payload_hex": f["payload"].hex()})
            self._write(ws.encode(f["opcode"], f["payload"], fin=f["fin"], rsv=f["rsv"]))
        await self.writer.drain()
        return None

    def _send_phrase(self, turn, phrase, step=None):
        now = turn.audio_ms
        body = phrase_body(phrase, self.format, 0, now)
        turn.phrase_statuses.append(phrase["status"])
        self._send_message(turn, "speech.phrase", body, step)

    def _end_turn(self, turn, step=None):
        self._send_message(turn, "turn.end", {"context": {"serviceTag": uuid.uuid4().hex}}, step)
        if turn is not None:
            turn.ended = True

    def _send_message(self, turn, path, body, step=None, headers=None):
        rid = turn.request_id if turn is not None else None
        if step is not None and step.get("request_id"):
            rid = uuid.uuid4().hex.upper() if step["request_id"] == "foreign" else step["request_id"]
        if not isinstance(body, str):
            body = json.dumps(body, separators=(",", ":"))
        if headers is None:
            headers = ([("X-RequestId", rid)] if rid else []) + \
                [("Content-Type", JSON_TYPE), ("Path", path)]
        else:
            headers = [(n, v.replace("{request_id}", rid or "")) for n, v in headers]
        text = "".join(f"{n}:{v}\r\n" for n, v in headers) + "\r\n" + body
        if turn is not None:
            turn.sent_paths.append(path)
        self._send_text(text, step, turn, path, rid)

    def _send_text(self, text, step, turn, path=None, rid=None):
        payload = text.encode("utf-8")
        parts = step["fragments"] if step else 1
        self.messages.append({"dir": "out", "t_ms": self.t_ms(), "type": "text", "path": path,
                              "request_id": rid, "frames": parts, "text": text})
        if parts == 1:
            self._write(ws.encode(ws.TEXT, payload))
            return
        size = -(-len(payload) // parts) if payload else 0
        pieces = [payload[i * size:(i + 1) * size] for i in range(parts)]
        out = bytearray()
        for i, piece in enumerate(pieces):
            out += ws.encode(ws.TEXT if i == 0 else ws.CONTINUATION, piece, fin=(i == parts - 1))
            if step["ping_between"] and i < parts - 1:
                out += ws.encode(ws.PING, b"emulator")
        self._write(bytes(out))

    def _write(self, data, closing_frame=False):
        # Nothing follows a close frame (RFC 6455, 5.5.1), whoever sent the first.
        if self.writer.is_closing() or (self.closing and not closing_frame):
            raise ConnectionClosed()
        self.writer.write(data)

    # ---- local recognition ----

    async def _local_turn(self, turn):
        from google_speech.local_recognition import EndPointer
        recognizer = self.rt.recognizer
        end_silence = self._limit("end_silence_ms", 700)
        initial_silence = self._limit("initial_silence_ms", 5000)
        pointer = EndPointer(turn.rate, end_silence_ms=end_silence)
        phrases = list(self.entry.get("phrases") or []) + _context_phrases(self.contexts.get(turn.request_id))
        fed = 0
        heard = False
        announced = False  # speech.startDetected sent for the utterance in progress
        ms_per_byte = 1000 / (2 * turn.rate)
        while True:
            ended = pointer.feed(bytes(turn.audio[fed:]))
            fed = len(turn.audio)
            if turn.eos:
                last = pointer.flush()
                if last:
                    ended.append(last)
            # A whole utterance can come within one read: it is announced all the same.
            for start, end in ended:
                if not announced:
                    self._send_message(turn, "speech.startDetected",
                                       {"Offset": int(start * ms_per_byte * TICKS_PER_MS)})
                announced, heard = False, True
                await self._local_phrase(turn, recognizer, pointer.buffer[start:end], start, end,
                                         phrases)
                if self.mode == "interactive":
                    return
            if pointer.in_speech and not announced:
                announced = heard = True
                self._send_message(turn, "speech.startDetected",
                                   {"Offset": int(turn.audio_ms * TICKS_PER_MS)})
            await self.writer.drain()
            if not heard and self.mode == "interactive" and turn.audio_ms >= initial_silence:
                self._send_phrase(turn, {"status": "InitialSilenceTimeout", "alternatives": []})
                return
            if turn.eos:
                return
            await self._changed(turn)

    async def _local_phrase(self, turn, recognizer, pcm, start, end, phrases):
        ms = 1000 / (2 * turn.rate)
        self._send_message(turn, "speech.endDetected", {"Offset": int(end * ms * TICKS_PER_MS)})
        result = None
        if recognizer is None:
            log(f"speech {self.number}: local recognition unavailable")
            status = "Error"
        else:
            result = await recognizer.recognize(bytes(pcm), turn.rate, phrases)
            status = "Success" if result else "NoMatch"
        phrase = {"status": status, "alternatives": [],
                  "offset_ms": start * ms, "duration_ms": (end - start) * ms}
        if result:
            phrase["alternatives"] = [{"text": result[0], "confidence": round(result[1], 4)}]
        self._send_phrase(turn, phrase)

    # ---- closing ----

    async def _on_close(self, payload, entry):
        entry["payload_hex"] = payload.hex()
        code = struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else None
        entry["code"] = code
        entry["reason"] = payload[2:].decode("utf-8", "replace") if len(payload) > 2 else ""
        if len(payload) == 1:
            self.problem("close frame with a 1-byte payload")
        if self.closing:
            self.close_record["client_reply"] = entry
            self.ended_by = self.ended_by or "service-close"
            return True
        self.close_record["client"] = entry
        self.closing = "client"
        self.ended_by = "client-close"
        how = self.entry.get("on_client_close", "answer")
        if how == "drop":
            http1.drop(self.writer)
        elif how == "answer":
            reply = payload if len(payload) != 1 else ws.close_payload(1002)
            self.messages.append({"dir": "out", "t_ms": self.t_ms(), "type": "close",
                                  "payload_hex": reply.hex()})
            self._write(ws.encode(ws.CLOSE, reply), closing_frame=True)
            await self.writer.drain()
        else:
            await self._hold()
        return True

    async def _send_close(self, payload, why):
        """Starts the close handshake; the client's answer (or a timeout) ends it."""
        if self.closing:
            return
        self.closing = "service"
        self.ended_by = f"service-close:{why}"
        self.close_record["service"] = {"payload_hex": payload.hex(), "why": why}
        self.messages.append({"dir": "out", "t_ms": self.t_ms(), "type": "close",
                              "payload_hex": payload.hex()})
        self._write(ws.encode(ws.CLOSE, payload), closing_frame=True)
        await self.writer.drain()
        self.tasks.append(asyncio.ensure_future(self._close_after(CLOSE_WAIT_S)))

    async def _close_after(self, seconds):
        await asyncio.sleep(seconds)
        self.close_record["client_reply"] = None
        self.writer.transport.abort()

    async def _watch_limits(self, limit_ms):
        idle_ms = self._limit("idle_timeout_ms", self.rt.idle_timeout_ms)
        deadline = self.t0 + limit_ms / 1000
        while True:
            idle_at = self.last_activity + idle_ms / 1000
            now = self.loop.time()
            if now >= deadline:
                await self._send_close(ws.close_payload(1000, LIMIT_REASON.format(ms=int(limit_ms))),
                                       "connection-limit")
                return
            if now >= idle_at:
                await self._send_close(ws.close_payload(1000, IDLE_REASON.format(ms=int(idle_ms))),
                                       "idle")
                return
            await asyncio.sleep(min(deadline, idle_at) - now)

    # ---- record ----

    def write_record(self):
        if self.recorded:
            return
        self.recorded = True
        self.rt.count("speech_problems", len(self.problems))
        record = {
            "kind": "speech", "number": self.number, "connection": self.connection,
            "script_entry": self.label, "upgrade": self.upgrade_record, "mode": self.mode,
            "language": getattr(self, "language", None), "format": self.format,
            "config": self.config, "turns": [t.record() for t in self.turns],
            "messages": self.messages, "close": self.close_record, "ended_by": self.ended_by,
            "problems": self.problems, "started": self.started_wall,
            "duration_ms": self.t_ms(),
        }
        self.rt.write_record(self.number, record, self.problems, bytes(self.raw_audio))


def _context_phrases(context):
    """Phrase-list items of an SDK speech.context ({"dgi": {"Groups": [{"Items": [...]}]}})."""
    out = []
    try:
        for group in context["dgi"]["Groups"]:
            out += [item["Text"] for item in group.get("Items", []) if isinstance(item.get("Text"), str)]
    except (KeyError, TypeError, AttributeError):
        pass
    return out

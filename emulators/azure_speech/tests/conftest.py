import json
import os
import socket
import struct
import sys
import uuid

import pytest

EMULATORS = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
if EMULATORS not in sys.path:
    sys.path.insert(0, EMULATORS)

from emukit.process import scripted_emulator  # noqa: E402

TIMEOUT = 15
SPEECH_PATH = "/speech/recognition/{mode}/cognitiveservices/v1"
TEXT_MASK = b"\x01\x02\x03\x04"
BINARY_MASK = b"\x01\x03\x02\x04"
CONFIG_BODY = ('{"context":{"system":{"version":"2.0.12341"},"device":{"manufacturer":"Zantivo",'
               '"model":"oxavesk","version":"1.24.4"}}}')


def request_id():
    return uuid.uuid4().hex.upper()


def timestamp():
    return "2024-05-06T07:08:09.123456"


def mask(data, key):
    return bytes(b ^ key[i % 4] for i, b in enumerate(data))


def client_frame(opcode, payload, key, fin=True):
    """A masked frame as the recognizer writes it (lengths 7-bit, 16-bit, 64-bit)."""
    n = len(payload)
    first = (0x80 if fin else 0) | opcode
    if n <= 125:
        head = bytes([first, 0x80 | n])
    elif n <= 0xFFFF:
        head = bytes([first, 0x80 | 126]) + struct.pack("!H", n)
    else:
        head = bytes([first, 0x80 | 127]) + struct.pack("!Q", n)
    return head + key + mask(payload, key)


def wav_header(rate=16000):
    return (b"RIFF" + struct.pack("<I", 0) + b"WAVEfmt " +
            struct.pack("<IHHIIHH", 16, 1, 1, rate, 2 * rate, 2, 16) + b"data" + struct.pack("<I", 0))


def audio_message(rid, pcm, first=False, rate=16000):
    head = f"Path:audio\r\nX-RequestId:{rid}\r\nX-Timestamp:{timestamp()}\r\nContent-Type:audio/x-wav\r\n"
    body = (wav_header(rate) if first else b"") + pcm
    return struct.pack("!H", len(head)) + head.encode() + body


def config_message():
    return (f"Path:speech.config\r\nX-Timestamp:{timestamp()}\r\n"
            f"Content-Type:application/json; charset=utf-8\r\n\r\n{CONFIG_BODY}")


def telemetry_message(rid, paths):
    items = ",\n    ".join(f'{{\n      "{p}": "{timestamp()}"\n    }}' for p in paths)
    body = f'{{\n  "ReceivedMessages": [\n    {items}\n  ]\n}}'
    return (f"Path:telemetry\r\nX-RequestId:{rid}\r\nX-Timestamp:{timestamp()}\r\n"
            f"Content-Type:application/json; charset=utf-8\r\n\r\n{body}")


def upgrade_request(port, path, query="format=detailed&language=en-US", token=None, key="k1",
                    connection_id="0123456789abcdef0123456789abcdef"):
    """The upgrade exactly as the recognizer writes it: absolute target, no spaces."""
    lines = [f"GET http://127.0.0.1:{port}{path}?{query} HTTP/1.1", f"Host:127.0.0.1:{port}",
             "Upgrade:websocket", "Connection:upgrade", "Sec-WebSocket-Key:dGhlIHNhbXBsZSBub25jZQ==",
             "Sec-WebSocket-Version:13"]
    if token:
        lines.append(f"Authorization:Bearer {token}")
    elif key:
        lines.append(f"Ocp-Apim-Subscription-Key:{key}")
    lines.append(f"X-ConnectionId:{connection_id}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


class ServiceMessage:
    def __init__(self, text):
        self.text = text
        head, _, self.body = text.partition("\r\n\r\n")
        self.header_lines = head.split("\r\n")
        self.headers = dict(line.split(":", 1) for line in self.header_lines)
        self.path = self.headers.get("Path")
        self.request_id = self.headers.get("X-RequestId")

    def json(self):
        return json.loads(self.body)


class WsClient:
    """A raw-socket client speaking as the recognizer does."""

    def __init__(self, port, mode="interactive", query=None, token=None, key="k1", expect=101,
                 entry=None):
        self.conn_id = uuid.uuid4().hex
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        q = "format=detailed&language=en-US" + (f"&{query}" if query else "")
        if entry:
            q += f"&x-emulator={entry}"
        self.sock.sendall(upgrade_request(port, SPEECH_PATH.format(mode=mode), q, token, key,
                                          self.conn_id))
        self.buf = b""
        self.upgrade_response = self._read_head()
        self.status = int(self.upgrade_response.split(b" ", 2)[1])
        if expect is not None:
            assert self.status == expect, self.upgrade_response

    def _read_head(self):
        while b"\r\n\r\n" not in self.buf:
            data = self.sock.recv(65536)
            if not data:
                raise ConnectionError(f"closed during the upgrade: {self.buf!r}")
            self.buf += data
        head, _, self.buf = self.buf.partition(b"\r\n\r\n")
        return head + b"\r\n\r\n"

    def send_text(self, text):
        self.sock.sendall(client_frame(0x1, text.encode(), TEXT_MASK))

    def send_binary(self, data):
        self.sock.sendall(client_frame(0x2, data, BINARY_MASK))

    def send_config(self):
        self.send_text(config_message())

    def send_audio(self, rid, pcm, first=False):
        self.send_binary(audio_message(rid, pcm, first))

    def send_eos(self, rid):
        head = f"Path:audio\r\nX-RequestId:{rid}\r\nX-Timestamp:{timestamp()}\r\nContent-Type:audio/x-wav\r\n"
        self.send_binary(struct.pack("!H", len(head)) + head.encode())

    def send_close(self, payload):
        self.sock.sendall(client_frame(0x8, payload, BINARY_MASK))

    def _need(self, n):
        while len(self.buf) < n:
            data = self.sock.recv(65536)
            if not data:
                raise ConnectionError("closed")
            self.buf += data

    def frame(self):
        """(fin, opcode, payload) of the next frame from the service (never masked)."""
        self._need(2)
        first, second = self.buf[0], self.buf[1]
        assert not second & 0x80, "the service masked a frame"
        n, pos = second & 0x7F, 2
        if n == 126:
            self._need(4)
            n, pos = struct.unpack_from("!H", self.buf, 2)[0], 4
        elif n == 127:
            self._need(10)
            n, pos = struct.unpack_from("!Q", self.buf, 2)[0], 10
        self._need(pos + n)
        payload = self.buf[pos:pos + n]
        self.buf = self.buf[pos + n:]
        return bool(first & 0x80), first & 0x0F, payload

    def message(self):
        """The next text message; fails on anything else."""
        fin, opcode, payload = self.frame()
        assert (fin, opcode) == (True, 1), (fin, opcode, payload)
        return ServiceMessage(payload.decode())

    def messages_until(self, path):
        out = []
        while True:
            m = self.message()
            out.append(m)
            if m.path == path:
                return out

    def closed(self):
        """True once the service has closed the TCP connection (reads what is left)."""
        try:
            while True:
                data = self.sock.recv(65536)
                if not data:
                    return True
                self.buf += data
        except ConnectionResetError:
            return True

    def close(self):
        self.sock.close()


def pcm(ms, rate=16000, value=0):
    return struct.pack("<h", value) * (rate * ms // 1000)


def run_turn(client, rid, chunks=3, chunk_ms=100, eos=True):
    client.send_audio(rid, pcm(chunk_ms), first=True)
    for _ in range(chunks - 1):
        client.send_audio(rid, pcm(chunk_ms))
    if eos:
        client.send_eos(rid)


# Named speech entries of the shared emulator's script; tests pick theirs with the
# query key x-emulator (the recognizer passes it as an azure.stt. parameter).
SCRIPT = {
    "speech": {"named": {
        "say": {"turns": [{"say": {"alternatives": [
            {"text": "call home", "confidence": 0.91},
            {"lexical": "call holm", "display": "Call Holm.", "confidence": 0.4}]}}]},
        "two_turns": {"turns": [
            {"steps": [{"on": "end_of_stream", "phrase": {"status": "InitialSilenceTimeout"}}]},
            {"steps": [{"start_detected": True},
                       {"on": "end_of_stream", "phrase": "second turn"}]}]},
        "foreign": {"turns": [{"steps": [
            {"hypothesis": "not yours", "request_id": "foreign"},
            {"hypothesis": "yours", "fragments": 3, "ping_between": True},
            {"on": "end_of_stream", "phrase": "done"}]}]},
        "hang": {"turns": [{"steps": [{"hang": True}]}]},
        "explicit": {"turns": [{"turn_end": "explicit", "steps": [
            {"on": "end_of_stream", "phrase": "no end"}]}]},
        "close_1011": {"turns": [{"steps": [
            {"after_audio_ms": 100, "close": {"code": 1011, "reason": "internal"}}]}]},
        "close_empty": {"turns": [{"steps": [{"close": {"payload_hex": ""}}]}]},
        "close_one_byte": {"turns": [{"steps": [{"close": {"payload_hex": "03"}}]}]},
        "drop": {"turns": [{"steps": [{"after_audio_ms": 100, "drop": True}]}]},
        "ping": {"on_connect": [{"ping": "are you there"}]},
        "refuse_403": {"upgrade": {"status": 403, "body": {"error": "forbidden"}}},
        "stall_upgrade": {"upgrade": {"stall": True}},
        "split_upgrade": {"upgrade": {"split_ms": 1, "extra_hex": "8900"}},
        "short_limit": {"max_connection_ms": 300},
        "short_idle": {"idle_timeout_ms": 200},
        "ignore_close": {"on_client_close": "ignore"},
        "dictation_default": {},
    }},
}


@pytest.fixture(scope="session")
def emulator(tmp_path_factory):
    with scripted_emulator("azure_speech", tmp_path_factory.mktemp("azure"), SCRIPT) as emu:
        yield emu


@pytest.fixture
def record_of(emulator):
    """record_of(kind, predicate) waits for the first such record."""

    def find(kind, predicate=lambda r: True):
        return emulator.wait_record(lambda r: r.get("kind") == kind and predicate(r))

    return find


def speech_record(emulator, client):
    """The record of a client's connection (written when it has ended)."""
    line = f"X-ConnectionId:{client.conn_id}"
    return emulator.wait_record(
        lambda r: r.get("kind") == "speech" and line in r["upgrade"]["header_lines"])

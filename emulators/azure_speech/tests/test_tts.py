"""The text-to-speech service driven as the synthesizer drives it."""
import array
import json
import math
import socket

import pytest
from conftest import TIMEOUT

from emukit.process import scripted_emulator

SSML = ('<speak version="1.0" xmlns="http://www.w3.org/2001/10/synthesis" xml:lang="en-US">'
        '<voice name="en-US-JennyNeural">{text}</voice></speak>')


def synth_request(ssml, fmt="raw-16khz-16bit-mono-pcm", persistent=False, target="/cognitiveservices/v1",
                  credentials=("Ocp-Apim-Subscription-Key", "k1")):
    """The request exactly as the synthesizer writes it, headers in its order."""
    body = ssml.encode()
    lines = [f"POST {target} HTTP/1.1", "Host: 127.0.0.1",
             f"Connection: {'keep-alive' if persistent else 'close'}",
             "Content-type: application/ssml+xml"]
    if fmt:
        lines.append(f"X-Microsoft-OutputFormat: {fmt}")
    lines.append(f"Content-Length: {len(body)}")
    if credentials:
        lines.append(f"{credentials[0]}: {credentials[1]}")
    lines += ["User-Agent: oxalumo", "X-ConnectionId: 0123456789ABCDEF0123456789ABCDEF"]
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


class Reader:
    def __init__(self, sock):
        self.sock = sock
        self.buf = b""

    def _fill(self):
        data = self.sock.recv(65536)
        if not data:
            raise ConnectionError("closed")
        self.buf += data

    def until(self, sep):
        while sep not in self.buf:
            self._fill()
        out, _, self.buf = self.buf.partition(sep)
        return out

    def exactly(self, n):
        while len(self.buf) < n:
            self._fill()
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def response(self):
        """(status, {header: value}, [body chunks]) of one response."""
        lines = self.until(b"\r\n\r\n").decode().split("\r\n")
        status = int(lines[0].split(" ")[1])
        headers = dict(line.split(": ", 1) for line in lines[1:])
        if headers.get("Transfer-Encoding") == "chunked":
            chunks = []
            while True:
                size = int(self.until(b"\r\n"), 16)
                data = self.exactly(size + 2)[:-2]
                if not size:
                    return status, headers, chunks
                chunks.append(data)
        return status, headers, [self.exactly(int(headers["Content-Length"]))]


def synthesize(port, request):
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as s:
        s.sendall(request)
        return Reader(s).response()


def rms(pcm16):
    samples = array.array("h", pcm16)
    return math.sqrt(sum(x * x for x in samples) / max(1, len(samples)))


SCRIPT = {"tts": {"named": {
    "paced": {"chunk_ms": 50, "pace": 20},
    "whole": {"chunked": False},
    "e429": {"status": 429},
    "e500": {"status": 500, "body": {"error": {"code": "InternalServerError", "message": "x"}}},
    "e503": {"status": 503},
    "reset_before": {"reset": "before_response"},
    "reset_after": {"reset": {"at": "after_first_chunk", "rst": True}},
    "stall_headers": {"stall": "after_headers"},
    "close_after": {"keep_alive": False},
}}}


@pytest.fixture(scope="module")
def emu(tmp_path_factory):
    with scripted_emulator("azure_speech", tmp_path_factory.mktemp("tts"), SCRIPT) as e:
        yield e


def tts_record(emu, text):
    return emu.wait_record(lambda r: r["kind"] == "tts" and text in r["ssml"])


def test_pcm_16k_speech_is_streamed_in_chunks_and_recorded(emu):
    ssml = SSML.format(text="Welcome to the emulator. Please say a command.")
    status, headers, chunks = synthesize(emu.port, synth_request(ssml))
    assert status == 200 and headers["Transfer-Encoding"] == "chunked"
    assert headers["Connection"] == "close"
    audio = b"".join(chunks)
    assert len(audio) > 16000 * 2 and len(audio) % 2 == 0
    assert all(len(c) == 3200 for c in chunks[:-1])
    assert rms(audio) > 500
    r = tts_record(emu, "Welcome to the emulator")
    assert r["problems"] == []
    assert r["request"]["header_lines"][:4] == ["Host: 127.0.0.1", "Connection: close",
                                                "Content-type: application/ssml+xml",
                                                "X-Microsoft-OutputFormat: raw-16khz-16bit-mono-pcm"]
    assert r["ssml"] == ssml and r["voices"] == ["en-US-JennyNeural"]
    assert (r["audio_bytes"], r["chunks"]) == (len(audio), len(chunks))
    with open(r["_path"][:-4] + "raw", "rb") as f:
        assert f.read() == audio


def test_mulaw_8k_and_the_legacy_path(emu):
    ssml = SSML.format(text="Goodbye.")
    status, headers, chunks = synthesize(emu.port, synth_request(ssml, "raw-8khz-8bit-mono-mulaw",
                                                                 target="/synthesize"))
    assert status == 200 and headers["Content-Type"] == "audio/basic"
    audio = b"".join(chunks)
    assert all(len(c) == 800 for c in chunks[:-1])
    # Speech in mu-law is far from the silence byte most of the time.
    assert sum(1 for b in audio if b not in (0xFF, 0x7F)) > len(audio) // 4


def test_voices_prosody_and_breaks(emu):
    ssml = ('<speak version="1.0" xmlns="http://www.w3.org/2001/10/synthesis" xml:lang="en-US">'
            '<voice name="en-US-GuyNeural">One <break time="500ms"/> two</voice>'
            '<voice name="en-GB-RyanNeural"><prosody rate="fast" volume="loud">three</prosody>'
            '</voice></speak>')
    status, _, chunks = synthesize(emu.port, synth_request(ssml))
    assert status == 200
    r = tts_record(emu, "RyanNeural")
    assert r["voices"] == ["en-GB-RyanNeural", "en-US-GuyNeural"] and r["text"] == "One two three"


def test_keep_alive_serves_several_requests_on_one_connection(emu):
    with socket.create_connection(("127.0.0.1", emu.port), timeout=TIMEOUT) as s:
        reader = Reader(s)
        for word in ("first", "second"):
            s.sendall(synth_request(SSML.format(text=f"keep {word}"), persistent=True))
            status, headers, _ = reader.response()
            assert status == 200 and headers["Connection"] == "keep-alive"
        s.sendall(synth_request(SSML.format(text="keep third"), persistent=True)
                  .replace(b"/cognitiveservices/v1", b"/cognitiveservices/v1?x-emulator=close_after"))
        status, headers, _ = reader.response()
        assert headers["Connection"] == "close"
        assert s.recv(1) == b""
    records = [tts_record(emu, f"keep {w}") for w in ("first", "second", "third")]
    assert len({r["connection"] for r in records}) == 1
    assert [r["request_on_connection"] for r in records] == [1, 2, 3]


@pytest.mark.parametrize("change,status,message", [
    ({"fmt": "riff-44khz-99bit"}, 400, "Unsupported output format"),
    ({"fmt": None}, 400, "X-Microsoft-OutputFormat is required"),
    ({"ssml": "<speak>no voice</speak>"}, 400, "no voice element"),
    ({"ssml": "<speak><voice name='x'>unclosed"}, 400, "not well-formed"),
    ({"credentials": None}, 401, "missing subscription key"),
    ({"credentials": ("Authorization", "Bearer abc.def.ghi")}, 401, "invalid access token"),
    ({"entry": "e429"}, 429, "Too Many Requests"),
    ({"entry": "e500"}, 500, '"x"'),
    ({"entry": "e503"}, 503, "Service Unavailable"),
])
def test_errors_have_json_bodies(emu, change, status, message):
    args = {"ssml": SSML.format(text="error case")}
    args.update({k: v for k, v in change.items() if k != "entry"})
    request = synth_request(**args)
    if "entry" in change:
        request = request.replace(b" HTTP/1.1", f"?x-emulator={change['entry']} HTTP/1.1".encode(), 1)
    got, headers, chunks = synthesize(emu.port, request)
    assert got == status and headers["Content-Type"] == "application/json; charset=utf-8"
    assert message in json.loads(chunks[0])["error"]["message"] + chunks[0].decode()


@pytest.mark.parametrize("entry,expect", [
    ("reset_before", "nothing"),
    ("reset_after", "one chunk"),
    ("stall_headers", "headers only"),
])
def test_resets_and_stalls(emu, entry, expect):
    request = synth_request(SSML.format(text=f"fault {entry}"), target=f"/cognitiveservices/v1?x-emulator={entry}")
    with socket.create_connection(("127.0.0.1", emu.port), timeout=TIMEOUT) as s:
        s.sendall(request)
        r = emu.wait_record(lambda r: r["kind"] == "tts" and r["script_entry"] == f"named:{entry}")
        data = b""
        if expect == "headers only":
            s.setblocking(False)
            try:
                data = s.recv(65536)
            except BlockingIOError:
                pass
            assert data.startswith(b"HTTP/1.1 200 OK\r\n") and data.endswith(b"\r\n\r\n")
            assert r["outcome"] == "stalled after_headers"
            return
        try:
            while chunk := s.recv(65536):
                data += chunk
        except ConnectionResetError:
            pass
    if expect == "nothing":
        assert data == b"" and r["outcome"] == "reset before_response"
    else:
        assert data.startswith(b"HTTP/1.1 200 OK\r\n") and b"\r\nc80\r\n" in data
        assert r["outcome"] == "reset after_first_chunk"


def test_content_length_instead_of_chunks(emu):
    status, headers, chunks = synthesize(emu.port, synth_request(
        SSML.format(text="whole"), target="/cognitiveservices/v1?x-emulator=whole"))
    assert status == 200 and int(headers["Content-Length"]) == len(chunks[0]) > 0


def test_paced_chunks_carry_the_chunk_length(emu):
    status, _, chunks = synthesize(emu.port, synth_request(
        SSML.format(text="paced words"), fmt="raw-8khz-8bit-mono-mulaw",
        target="/cognitiveservices/v1?x-emulator=paced"))
    assert status == 200 and len(chunks) > 2 and all(len(c) == 400 for c in chunks[:-1])

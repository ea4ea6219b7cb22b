"""Start-up: scripts, TLS, the launcher, local recognition."""
import json
import os
import socket
import ssl
import subprocess

import pytest
from conftest import (BINARY_MASK, EMULATORS, TIMEOUT, WsClient, audio_message, client_frame,
                      request_id)
from test_token_proxy import split_response, token_request
from test_tts import SSML, synth_request, synthesize

from azure_speech import script
from emukit.process import EmulatorProcess, make_test_ca


@pytest.mark.parametrize("doc,message", [
    ({"speech": {"connections": [{"turns": [{"steps": [{"phrase": "a", "hypothesis": "b"}]}]}]}},
     "exactly one action"),
    ({"speech": {"default": {"turns": [{"steps": [{"on": "end_of_stream", "after_audio_ms": 3,
                                                   "phrase": "a"}]}]}}}, "after_audio_ms goes with"),
    ({"speech": {"default": {"turns": [{"steps": [{"phrase": {"status": "Success"}}]}]}}},
     "a Success phrase needs text"),
    ({"speech": {"default": {"turns": [{"steps": [{"phrase": {"text": "a", "confidence": 2}}]}]}}},
     "expected a number >= 0 and <= 1"),
    ({"speech": {"default": {"on_connect": [{"phrase": "a"}]}}}, "on_connect steps:"),
    ({"speech": {"default": {"turns": [{"steps": [{"close": {"code": 1000, "payload_hex": ""}}]}]}}},
     "payload_hex replaces code and reason"),
    ({"speech": {"default": {"upgrade": {"stalled": True}}}}, "unknown keys ['stalled']"),
    ({"tts": {"named": {"a": {"reset": "sometime"}}}}, "one of"),
    ({"tts": {"named": {"a": {"reset": "after_headers", "stall": "after_headers"}}}}, "not both"),
    ({"token": {"requests": [{"status": 99}]}}, "integer 200..599"),
    ({"proxy": {"default": {"split": 1}}}, "unknown keys ['split']"),
    ({"speeches": {}}, "unknown keys ['speeches']"),
])
def test_script_mistakes_are_refused(doc, message):
    with pytest.raises(script.ScriptError) as err:
        script.parse_script(doc)
    assert message in str(err.value)


def test_invalid_script_stops_start_up(tmp_path):
    path = tmp_path / "bad.json"
    path.write_text('{"speech": {"default": {"turns": 1}}}')
    with pytest.raises(RuntimeError):
        EmulatorProcess("azure_speech", ["--script", path])


def token_status(port):
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as s:
        s.sendall(token_request())
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    return split_response(data)[0]


def test_a_changed_script_starts_its_order_again(tmp_path):
    path = tmp_path / "script.json"
    path.write_text(json.dumps({"token": {"requests": [{"status": 401}, {"status": 500}]}}))
    with EmulatorProcess("azure_speech", ["--script", path]) as emu:
        assert [token_status(emu.port) for _ in range(3)] == [401, 500, 200]
        path.write_text(json.dumps({"token": {"requests": [{"status": 503}]}}))
        assert [token_status(emu.port) for _ in range(2)] == [503, 200]


@pytest.fixture(scope="module")
def test_ca(tmp_path_factory):
    return make_test_ca(tmp_path_factory.mktemp("ca"))


def test_tls_with_the_test_ca(test_ca):
    args = ["--tls-cert", test_ca / "server.pem", "--tls-key", test_ca / "server.key"]
    with EmulatorProcess("azure_speech", args) as emu:
        ctx = ssl.create_default_context(cafile=str(test_ca / "ca.pem"))
        with socket.create_connection(("127.0.0.1", emu.port), timeout=TIMEOUT) as raw, \
                ctx.wrap_socket(raw, server_hostname="localhost") as s:
            s.sendall(token_request())
            data = b""
            while chunk := s.recv(65536):
                data += chunk
        assert split_response(data)[0] == 200
        # The same through the proxy stub's tunnel.
        with EmulatorProcess("azure_speech", ["--proxy"]) as proxy, \
                socket.create_connection(("127.0.0.1", proxy.port), timeout=TIMEOUT) as raw:
            raw.sendall(f"CONNECT localhost:{emu.port} HTTP/1.1\r\nHost: localhost:{emu.port}\r\n\r\n"
                        .encode())
            reply = b""
            while not reply.endswith(b"\r\n\r\n"):
                reply += raw.recv(1)
            assert reply == b"HTTP/1.1 200 Connection established\r\n\r\n"
            with ctx.wrap_socket(raw, server_hostname="localhost") as s:
                s.sendall(token_request())
                data = b""
                while chunk := s.recv(65536):
                    data += chunk
            assert split_response(data)[0] == 200
        # A client that trusts only the system store refuses the test certificate.
        with socket.create_connection(("127.0.0.1", emu.port), timeout=TIMEOUT) as raw:
            with pytest.raises(ssl.SSLCertVerificationError):
                ssl.create_default_context().wrap_socket(raw, server_hostname="localhost")


def test_launcher_starts_and_stops(tmp_path):
    launcher = os.path.join(EMULATORS, "run_azure_emulator.sh")
    state = tmp_path / "state"
    out = subprocess.run([launcher, "start", str(state), "--record-dir", str(tmp_path / "rec")],
                         capture_output=True, text=True, timeout=60, check=True)
    port = int(out.stdout.strip())
    try:
        assert (state / "port").read_text().strip() == str(port)
        assert token_status(port) == 200
        counts = subprocess.run([launcher, "counts", str(state)], capture_output=True, text=True,
                                timeout=60, check=True)
        assert json.loads(counts.stdout)["token"] == 1
    finally:
        subprocess.run([launcher, "stop", str(state)], check=True, timeout=60)
    assert not (state / "pid").exists()
    assert "RECORD " in (state / "stdout.log").read_text()
    bad = subprocess.run([launcher, "start", str(tmp_path / "bad"), "--script", "/nonexistent"],
                         capture_output=True, text=True, timeout=60)
    # The emulator's reason comes after it has exited, not cut short.
    assert bad.returncode == 1 and "did not start" in bad.stderr and "/nonexistent" in bad.stderr


def test_local_recognition_of_synthesized_speech(tmp_path):
    doc = {"speech": {"default": {"local_recognition": True,
                                  "phrases": ["call home", "goodbye", "main menu"]}}}
    (tmp_path / "script.json").write_text(json.dumps(doc))
    with EmulatorProcess("azure_speech", ["--script", tmp_path / "script.json"]) as emu:
        _, _, chunks = synthesize(emu.port, synth_request(SSML.format(text="call home")))
        speech = b"".join(chunks)
        silence = b"\0" * 32000
        for mode in ("interactive", "dictation"):
            c = WsClient(emu.port, mode=mode)
            c.send_config()
            rid = request_id()
            audio = silence + speech + silence
            step = 3200
            # Interactive: all audio in one write, so an utterance can start and end
            # within one read of the service; dictation: one chunk at a time.
            frames = [client_frame(0x2, audio_message(rid, audio[i:i + step], first=(i == 0)),
                                   BINARY_MASK) for i in range(0, len(audio), step)]
            if mode == "interactive":
                c.sock.sendall(b"".join(frames))
            else:
                for frame in frames:
                    c.sock.sendall(frame)
            if mode == "dictation":
                c.send_eos(rid)
            msgs = c.messages_until("turn.end")
            paths = [m.path for m in msgs]
            assert paths[:3] == ["turn.start", "speech.startDetected", "speech.endDetected"]
            phrase = msgs[3].json()
            assert phrase["RecognitionStatus"] == "Success"
            assert phrase["NBest"][0]["Lexical"] == "call home"
            if mode == "dictation":
                assert msgs[-2].json()["RecognitionStatus"] == "EndOfDictation"
            c.close()


def test_stopping_records_connections_still_open(tmp_path):
    emu = EmulatorProcess("azure_speech", ["--record-dir", tmp_path / "rec"])
    with emu:
        c = WsClient(emu.port)
        c.send_config()
        c.send_audio(request_id(), b"\0" * 320, first=True)
        assert c.message().path == "turn.start"
    record = emu.wait_record(lambda r: r["kind"] == "speech")
    assert record["turns"][0]["audio_bytes"] == 320 and not record["turns"][0]["turn_end_sent"]
    c.close()

"""The speech WebSocket service driven as the recognizer drives it, over raw sockets."""
import json
import socket
import struct

import pytest
from conftest import (BINARY_MASK, CONFIG_BODY, TEXT_MASK, WsClient, audio_message, client_frame,
                      config_message, pcm, request_id, run_turn, speech_record, telemetry_message,
                      upgrade_request)

SERVICE_HEADER_ORDER = ["X-RequestId", "Content-Type", "Path"]


def test_scripted_turn_is_answered_and_recorded_byte_for_byte(emulator):
    c = WsClient(emulator.port, entry="say")
    assert c.upgrade_response.startswith(b"HTTP/1.1 101 Switching Protocols\r\n")
    assert b"Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n" in c.upgrade_response
    c.send_config()
    rid = request_id()
    run_turn(c, rid, chunks=3)
    msgs = c.messages_until("turn.end")
    paths = [m.path for m in msgs]
    assert paths == ["turn.start", "speech.startDetected", "speech.hypothesis", "speech.hypothesis",
                     "speech.endDetected", "speech.phrase", "turn.end"]
    for m in msgs:
        assert [line.split(":", 1)[0] for line in m.header_lines] == SERVICE_HEADER_ORDER
        assert m.request_id == rid
        assert m.headers["Content-Type"] == "application/json; charset=utf-8"
    assert [m.json()["Text"] for m in msgs if m.path == "speech.hypothesis"] == ["call", "call home"]
    phrase = msgs[5].json()
    assert phrase["RecognitionStatus"] == "Success"
    assert phrase["NBest"] == [
        {"Confidence": 0.91, "Lexical": "call home", "ITN": "call home", "MaskedITN": "call home",
         "Display": "Call home."},
        {"Confidence": 0.4, "Lexical": "call holm", "ITN": "call holm", "MaskedITN": "call holm",
         "Display": "Call Holm."}]
    assert phrase["Duration"] == 300 * 10000
    telemetry = telemetry_message(rid, ["speech.startDetected", "speech.hypothesis"])
    c.send_text(telemetry)
    c.send_close(struct.pack("!H", 1000) + b"normal clearing")
    fin, opcode, payload = c.frame()
    assert (fin, opcode, payload) == (True, 8, struct.pack("!H", 1000) + b"normal clearing")
    assert c.closed()

    r = speech_record(emulator, c)
    assert r["problems"] == []
    up = r["upgrade"]
    assert up["absolute_target"] and up["request_line"].startswith(
        f"GET http://127.0.0.1:{emulator.port}/speech/recognition/interactive/cognitiveservices/v1?")
    assert up["header_lines"][:3] == [f"Host:127.0.0.1:{emulator.port}", "Upgrade:websocket",
                                      "Connection:upgrade"]
    assert up["auth"] == "subscription-key"
    assert (r["mode"], r["language"], r["format"]) == ("interactive", "en-US", "detailed")
    assert r["config"]["text"] == config_message()
    assert r["config"]["json"] == json.loads(CONFIG_BODY)
    turn, = r["turns"]
    assert (turn["request_id"], turn["audio_messages"], turn["audio_bytes"]) == (rid, 4, 9600)
    assert turn["end_of_stream"] and turn["turn_end_sent"]
    assert turn["wav"]["rate"] == 16000
    assert turn["telemetry"]["text"] == telemetry
    assert turn["telemetry"]["paths"] == ["speech.startDetected", "speech.hypothesis"]
    ins = [m for m in r["messages"] if m["dir"] == "in"]
    assert [m["masks"] for m in ins[:2]] == [[TEXT_MASK.hex()], [BINARY_MASK.hex()]]
    first_audio = ins[1]
    assert first_audio["header_length"] == len(first_audio["header"].encode())
    assert first_audio["header"].startswith(f"Path:audio\r\nX-RequestId:{rid}\r\n")
    assert "wav_header_hex" in first_audio and "wav_header_hex" not in ins[2]
    assert r["close"]["client"]["code"] == 1000
    with open(r["_path"][:-4] + "raw", "rb") as f:
        assert f.read() == pcm(100) * 3


@pytest.mark.parametrize("mode,status", [("interactive", "InitialSilenceTimeout"),
                                         ("conversation", "InitialSilenceTimeout"),
                                         ("dictation", "EndOfDictation")])
def test_unscripted_turn_ends_when_the_audio_ends(emulator, mode, status):
    c = WsClient(emulator.port, mode=mode)
    c.send_config()
    rid = request_id()
    run_turn(c, rid, chunks=2)
    msgs = c.messages_until("turn.end")
    assert [m.path for m in msgs] == ["turn.start", "speech.phrase", "turn.end"]
    body = msgs[1].json()
    assert body["RecognitionStatus"] == status and "NBest" not in body
    c.close()


def test_turns_follow_one_another_with_their_own_request_ids(emulator):
    c = WsClient(emulator.port, entry="two_turns")
    c.send_config()
    first, second = request_id(), request_id()
    run_turn(c, first)
    msgs = c.messages_until("turn.end")
    assert msgs[1].json()["RecognitionStatus"] == "InitialSilenceTimeout"
    c.send_text(telemetry_message(first, ["speech.phrase", "turn.start", "turn.end"]))
    run_turn(c, second)
    msgs = c.messages_until("turn.end")
    assert {m.request_id for m in msgs} == {second}
    assert msgs[-2].json()["NBest"][0]["Lexical"] == "second turn"
    c.close()
    r = speech_record(emulator, c)
    assert [t["request_id"] for t in r["turns"]] == [first, second]
    assert all(t["wav"] for t in r["turns"])
    assert r["problems"] == []


def test_foreign_request_ids_and_fragmented_messages_with_a_ping_between(emulator):
    c = WsClient(emulator.port, entry="foreign")
    c.send_config()
    rid = request_id()
    c.send_audio(rid, pcm(100), first=True)
    assert c.message().path == "turn.start"
    foreign = c.message()
    assert foreign.path == "speech.hypothesis" and foreign.request_id != rid
    frames = [c.frame() for _ in range(5)]
    assert [(fin, op) for fin, op, _ in frames] == [(False, 1), (True, 9), (False, 0), (True, 9),
                                                    (True, 0)]
    whole = b"".join(p for _, op, p in frames if op in (0, 1)).decode()
    assert "Path:speech.hypothesis" in whole and f"X-RequestId:{rid}" in whole
    assert whole.endswith('"Text":"yours","Offset":0,"Duration":1000000}')
    c.send_eos(rid)
    assert c.messages_until("turn.end")[-2].path == "speech.phrase"
    c.close()


@pytest.mark.parametrize("entry,payload", [
    ("close_1011", struct.pack("!H", 1011) + b"internal"),
    ("close_empty", b""),
    ("close_one_byte", b"\x03"),
])
def test_service_close_frames(emulator, entry, payload):
    c = WsClient(emulator.port, entry=entry)
    c.send_config()
    run_turn(c, request_id(), eos=False)
    frames = []
    while True:
        frame = c.frame()
        frames.append(frame)
        if frame[1] == 8:
            break
    assert frames[-1] == (True, 8, payload)
    c.send_close(payload if len(payload) != 1 else b"")
    assert c.closed()
    r = speech_record(emulator, c)
    assert r["close"]["service"]["payload_hex"] == payload.hex()
    assert r["close"]["client_reply"]["payload_hex"] == (payload if len(payload) != 1 else b"").hex()
    assert r["turns"][0]["turn_end_sent"] is False


def test_tcp_drop_mid_turn(emulator):
    c = WsClient(emulator.port, entry="drop")
    c.send_config()
    rid = request_id()
    run_turn(c, rid, eos=False)
    assert c.message().path == "turn.start"
    assert c.closed()
    r = speech_record(emulator, c)
    assert r["ended_by"] == "service-drop"


def test_ping_on_connect_and_the_clients_pong_is_recorded(emulator):
    c = WsClient(emulator.port, entry="ping")
    assert c.frame() == (True, 9, b"are you there")
    c.sock.sendall(client_frame(0xA, b"are you there", BINARY_MASK))
    c.sock.sendall(client_frame(0x9, b"and you?", BINARY_MASK))
    assert c.frame() == (True, 0xA, b"and you?")
    c.close()
    r = speech_record(emulator, c)
    kinds = [(m["dir"], m["type"], m.get("payload_hex")) for m in r["messages"]]
    assert kinds == [("out", "ping", b"are you there".hex()), ("in", "pong", b"are you there".hex()),
                     ("in", "ping", b"and you?".hex()), ]


def test_turn_that_never_ends_and_turn_end_left_to_the_script(emulator):
    for entry, expected in (("hang", ["turn.start"]), ("explicit", ["turn.start", "speech.phrase"])):
        c = WsClient(emulator.port, entry=entry)
        c.send_config()
        run_turn(c, request_id())
        assert c.message().path == "turn.start"
        if entry == "explicit":
            assert c.message().path == "speech.phrase"
        c.close()
        turn, = speech_record(emulator, c)["turns"]
        assert turn["sent_paths"] == expected and not turn["turn_end_sent"]


@pytest.mark.parametrize("entry,reason", [
    ("short_limit", "Exceeded maximum websocket connection duration(> 300ms)"),
    ("short_idle", "Exceeded maximum websocket connection idle duration(> 200ms)"),
])
def test_connection_limits_close_with_1000(emulator, entry, reason):
    c = WsClient(emulator.port, entry=entry)
    c.send_config()
    assert c.frame() == (True, 8, struct.pack("!H", 1000) + reason.encode())
    c.send_close(struct.pack("!H", 1000))
    assert c.closed()


def test_max_connection_duration_from_the_query_shortens_the_limit(emulator):
    c = WsClient(emulator.port, query="maxConnectionDurationSecs=1")
    assert c.frame()[2] == struct.pack("!H", 1000) + \
        b"Exceeded maximum websocket connection duration(> 1000ms)"
    c.close()


def test_a_close_that_is_never_answered(emulator):
    c = WsClient(emulator.port, entry="ignore_close")
    c.send_close(struct.pack("!H", 1000) + b"cancel request")
    c.sock.shutdown(socket.SHUT_WR)
    assert c.closed() and c.buf == b""
    r = speech_record(emulator, c)
    assert r["close"]["client"]["reason"] == "cancel request"
    assert not any(m["dir"] == "out" for m in r["messages"])


@pytest.mark.parametrize("case,problem", [
    ("audio_first", "audio before speech.config"),
    ("no_wav", "first audio message of a turn without a WAV header"),
    ("rate_8k", "WAV header: 8000 Hz, expected 16000"),
    ("wav_again", "a WAV header in a later audio message"),
    ("early_telemetry", "before its turn.end"),
    ("second_turn_overlaps", "while turn"),
    ("odd_audio", "not whole 16-bit samples"),
    ("spaced_timestamp", "is not an ISO 8601 time"),
])
def test_protocol_mistakes_are_recorded_as_problems(emulator, case, problem):
    c = WsClient(emulator.port, entry="hang")
    rid = request_id()
    if case != "audio_first":
        c.send_config()
    if case == "no_wav":
        c.send_binary(audio_message(rid, pcm(10)))
    elif case == "rate_8k":
        c.send_binary(audio_message(rid, pcm(10, 8000), first=True, rate=8000))
    elif case == "wav_again":
        c.send_audio(rid, pcm(10), first=True)
        c.send_audio(rid, pcm(10), first=True)
    elif case == "early_telemetry":
        c.send_audio(rid, pcm(10), first=True)
        c.send_text(telemetry_message(rid, ["turn.start"]))
    elif case == "second_turn_overlaps":
        c.send_audio(rid, pcm(10), first=True)
        c.send_audio(request_id(), pcm(10), first=True)
    elif case == "odd_audio":
        c.send_audio(rid, pcm(10) + b"\x01", first=True)
    elif case == "spaced_timestamp":
        c.send_text(config_message().replace("X-Timestamp:2024-05-06T", "X-Timestamp:2024-05-06 "))
    else:
        c.send_audio(rid, pcm(10), first=True)
    c.send_close(struct.pack("!H", 1000))
    c.closed()
    problems = speech_record(emulator, c)["problems"]
    assert any(problem in p for p in problems), problems


@pytest.mark.parametrize("size", [300, 65535, 65536])
def test_frame_lengths_and_fragmented_client_messages(emulator, size):
    c = WsClient(emulator.port, entry="hang")
    c.send_config()
    rid = request_id()
    first = audio_message(rid, pcm(10), first=True)
    # The first audio message in three fragments with a ping between them.
    c.sock.sendall(client_frame(0x2, first[:10], BINARY_MASK, fin=False)
                   + client_frame(0x0, first[10:20], BINARY_MASK, fin=False)
                   + client_frame(0x9, b"p" * 125, BINARY_MASK)
                   + client_frame(0x0, first[20:], BINARY_MASK))
    assert c.frame() == (True, 0xA, b"p" * 125)
    later = audio_message(rid, b"")
    c.send_binary(later + b"\1" * (size - len(later)))
    c.send_close(struct.pack("!H", 1000))
    c.closed()
    r = speech_record(emulator, c)
    assert [p for p in r["problems"] if "16-bit samples" not in p] == []
    assert r["turns"][0]["audio_bytes"] == 320 + size - len(later)
    assert [m.get("frames") for m in r["messages"] if m.get("path") == "audio"] == [3, 1]


@pytest.mark.parametrize("credentials,status", [
    ({"key": None}, 401),
    ({"token": "not.a.token"}, 401),
])
def test_upgrade_needs_credentials(emulator, credentials, status):
    c = WsClient(emulator.port, expect=status, **credentials)
    assert b'"code":"401"' in c.buf or b'"code": "401"' in c.buf
    c.close()


def test_refused_and_unknown_paths(emulator):
    c = WsClient(emulator.port, entry="refuse_403", expect=403)
    assert c.buf == b'{"error":"forbidden"}'
    c.close()
    with socket.create_connection(("127.0.0.1", emulator.port), timeout=10) as s:
        s.sendall(upgrade_request(emulator.port, "/speech/recognition/other/cognitiveservices/v1"))
        assert s.recv(65536).startswith(b"HTTP/1.1 404 ")


def test_upgrade_split_across_writes_with_a_frame_behind_it(emulator):
    c = WsClient(emulator.port, entry="split_upgrade")
    assert c.frame() == (True, 9, b"")
    c.close()


def test_stalled_upgrade(emulator):
    with socket.create_connection(("127.0.0.1", emulator.port), timeout=10) as s:
        s.sendall(upgrade_request(emulator.port, "/speech/recognition/interactive/cognitiveservices/v1",
                                  "language=en-US&x-emulator=stall_upgrade"))
        s.shutdown(socket.SHUT_WR)
        assert s.recv(1) == b""
    emulator.wait_record(lambda r: r.get("ended_by") == "upgrade-stalled")


def test_relative_target_and_spaced_headers_are_accepted(emulator):
    request = upgrade_request(emulator.port, "/speech/recognition/dictation/cognitiveservices/v1")
    request = request.replace(f"GET http://127.0.0.1:{emulator.port}/".encode(), b"GET /")
    request = request.replace(b"Upgrade:websocket", b"Upgrade: websocket")
    with socket.create_connection(("127.0.0.1", emulator.port), timeout=10) as s:
        s.sendall(request)
        assert s.recv(65536).startswith(b"HTTP/1.1 101 ")

"""The HTTP webhook: what is recorded of a request, and the scripted answers."""
import json

import pytest
from conftest import exchange, recognizer_body, recognizer_request, split_response


@pytest.mark.parametrize("params,token", [
    (None, None),
    ({"b": "2", "a": "x y", "x-emulator": "json"}, "tok-1"),
])
def test_the_recognizers_request_is_recorded_byte_for_byte(post, params, token):
    body = recognizer_body(params)
    got, how, record = post(body, token=token)
    assert how == "eof"
    head_lines = recognizer_request(body, token, record["request"]["target"]) \
        .split(b"\r\n\r\n")[0].decode().split("\r\n")
    assert record["request"]["request_line"] == head_lines[0]
    assert record["request"]["header_lines"] == head_lines[1:]
    assert record["request"]["method"] == "POST" and record["request"]["path"] == "/hook"
    assert record["body_text"] == body.decode()
    assert record["body_json_keys"][:4] == ["conversation-id", "request-id", "transcribed-text",
                                            "confidence-score"]
    assert '"confidence-score":0.8700000047683716' in record["body_text"]
    assert record["authorization"] == (f"Bearer {token}" if token else None)
    assert record["problems"] == []
    with open(record["_path"].replace(".json", ".raw"), "rb") as f:
        assert f.read() == body
    status, headers, answer = split_response(got)
    assert status == 200 and record["outcome"] == "answered"
    if params:  # picked by the x-emulator parameter
        assert record["script_entry"] == "named:json" and answer == b'{"intent":"<yes>"}'
    else:  # no entry: the transcript comes back
        assert record["script_entry"] is None and answer == "call <home> & co".encode()
        assert headers == [("Content-Type", "text/plain; charset=utf-8"),
                           ("Content-Length", str(len(answer))), ("Connection", "close")]


def _swap_headers(target):
    return recognizer_request(recognizer_body(), target=target).replace(
        b"Connection: close\r\nContent-type: application/json",
        b"Content-type: application/json\r\nConnection: close")


def _body_request(body):
    return lambda target: recognizer_request(body, target=target)


@pytest.mark.parametrize("raw,problem", [
    (_swap_headers, "headers ['Host', 'Content-type', 'Connection'"),
    (lambda t: recognizer_request(recognizer_body(), target=t).replace(b"User-Agent: oxavesk", b"User-Agent: curl"),
     "User-Agent: 'curl', expected 'oxavesk'"),
    (lambda t: recognizer_request(recognizer_body(), token="", target=t),
     "is not 'Bearer <token>'"),
    (lambda t: recognizer_request(recognizer_body(), target=t, connection_id="abc"),
     "X-ConnectionId 'abc' is not 32"),
    (_body_request(b'{"conversation-id": "c", "request-id": 1, "transcribed-text": "",'
                   b' "confidence-score": 0.5}'), "not compact JSON"),
    (_body_request(b'{"request-id":1,"conversation-id":"c","transcribed-text":"","confidence-score":0.5}'),
     "body members ['request-id', 'conversation-id'"),
    (_body_request(b'{"conversation-id":"c","request-id":"1","transcribed-text":"","confidence-score":0.5}'),
     "request-id '1' is not as expected"),
    (_body_request(b'{"conversation-id":"c","request-id":1,"transcribed-text":"","confidence-score":0.5,'
                   b'"params":{"b":"1","a":"2"}}'), "are not in key order"),
    (_body_request(b'{"conversation-id":"c","request-id":1,"transcribed-text":"","confidence-score":0.5,'
                   b'"params":{}}'), "params is not a non-empty object"),
    (_body_request(b"\xff"), "not UTF-8"),
    (lambda t: f"GET {t} HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n".encode(),
     "method GET, expected POST"),
])
def test_deviations_from_the_recognizers_request_are_noted(post, raw, problem):
    _, _, record = post(raw=raw)
    assert any(problem in p for p in record["problems"]), record["problems"]


@pytest.mark.parametrize("entry,status,headers,body", [
    ("not_found", 404, [("Content-Type", "text/plain"), ("Content-Length", "12")], b"no such hook"),
    ("json", 200, [("Content-Type", "application/json"), ("X-Trace", "1"), ("Set-Cookie", "a=b"),
                   ("Content-Length", "18")], b'{"intent":"<yes>"}'),
    ("chunked", 200, [("Content-Type", "text/plain; charset=utf-8"),
                      ("Transfer-Encoding", "chunked")], b"9\r\nin pieces\r\n0\r\n\r\n"),
    ("not_modified", 304, [], b""),
    ("bytes", 200, [("Content-Length", "3")], b"\x00\xff\x0a"),
])
def test_scripted_answers(post, entry, status, headers, body):
    got, how, record = post(entry=entry)
    assert how == "eof"
    assert split_response(got) == (status, headers + [("Connection", "close")], body)
    assert record["response"]["status"] == status and record["script_entry"] == f"named:{entry}"
    assert record["response"]["headers"] == [list(h) for h in headers + [("Connection", "close")]]


def test_an_unreadable_request_is_answered_400_and_recorded(http_emulator):
    got, how = exchange(http_emulator.port, b"POST /hook?t=bad HTTP/1.1\r\nContent-Length: x\r\n\r\n")
    assert how == "eof"
    assert split_response(got) == (400, [("Connection", "close"), ("Content-Length", "18")],
                                   b"bad Content-Length")
    record = http_emulator.wait_record(lambda r: r["outcome"] == "bad_request")
    assert record["problems"] == ["bad request: bad Content-Length"]
    assert record["kind"] == "http" and record["tls"] is None


def test_an_unknown_entry_name_answers_500(post):
    got, _, record = post(entry="nope")
    status, _, body = split_response(got)
    assert status == 500 and b"no named entry 'nope'" in body
    assert record["response"]["status"] == 500


def test_a_huge_body_is_recorded_with_what_the_client_took(post):
    # A client that caps what it reads closes after 1 MiB.
    got, how, record = post(entry="huge", read_limit=1024 * 1024)
    assert how == "limit" and split_response(got)[0] == 200
    response = record["response"]
    assert (record["outcome"], record["ended_by"]) == ("client_closed", "client")
    assert response["body_bytes"] == 256 * 1024 * 1024
    assert response["body_bytes_sent"] < response["body_bytes"]
    assert ["Content-Length", str(256 * 1024 * 1024)] in response["headers"]


HEAD = (b"HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 10\r\n"
        b"Connection: close\r\n\r\n")


@pytest.mark.parametrize("moment,received", [
    ("before_response", b""),
    ("after_headers", HEAD),
    ("mid_body", HEAD + b"01234"),
])
def test_stall_and_reset_moments(post, moment, received):
    # Stalled: the client's own deadline ends the wait; the record is written once it gave up.
    got, how, record = post(entry=f"stall_{moment}", timeout=0.3)
    assert (got, how) == (received, "timeout")
    assert (record["outcome"], record["ended_by"], record["stopped_at"]) == ("stalled", "client", moment)
    got, how, record = post(entry=f"reset_{moment}")
    assert (got, how) == (received, "eof")
    assert (record["outcome"], record["ended_by"], record["stopped_at"]) == ("reset", "reset", moment)
    # A TCP reset may also throw away what the client had not read yet.
    got, how, record = post(entry=f"rst_{moment}")
    assert how in ("reset", "eof") and received.startswith(got)
    assert (record["outcome"], record["stopped_at"]) == ("reset", moment)


def test_a_client_that_gives_up_on_a_slow_answer_is_recorded_at_once(post):
    got, how, record = post(entry="slow", timeout=0.3)
    assert (got, how) == (b"", "timeout")
    assert (record["outcome"], record["ended_by"]) == ("client_closed", "client")

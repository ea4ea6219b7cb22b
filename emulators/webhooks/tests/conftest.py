import json
import os
import socket
import ssl
import struct
import sys

import pytest

EMULATORS = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
if EMULATORS not in sys.path:
    sys.path.insert(0, EMULATORS)

from webhooks.server import add_webhook_protos  # noqa: E402

add_webhook_protos(None)

import grpc  # noqa: E402
import oxa_sr_webhook_pb2 as pb  # noqa: E402
import oxa_sr_webhook_pb2_grpc as pb_grpc  # noqa: E402

from emukit.process import make_test_ca, scripted_emulator  # noqa: E402

LAUNCHER = os.path.join(EMULATORS, "run_webhook_emulator.sh")


def as_float32(value):
    """What a C++ float holds, widened back to a Python float."""
    return struct.unpack("<f", struct.pack("<f", value))[0]


# ---- gRPC ----

GRPC_SCRIPT = {"named": {
    "markup": {"content": "<b>yes</b> & co", "content_type": "application/json"},
    "empty": {"content": ""},
    "unavailable": {"status": "UNAVAILABLE", "message": "backend down"},
    "slow": {"delay_ms": 60000},
    "stall": {"stall": True},
}}

_counter = [0]


def next_tag():
    _counter[0] += 1
    return f"t{_counter[0]}"


def webhook_request(text="call home", confidence=0.87, params=None, ids="chan-1@oxazorv"):
    return pb.WebhookRequest(conversation_id=ids, request_id=ids, transcribed_text=text,
                             confidence_score=confidence, parameters=params or {})


def scripted_webhook(tmp_path_factory, protocol, doc):
    """An emulator of the protocol with the script doc, recording; a context manager."""
    return scripted_emulator("webhooks", tmp_path_factory.mktemp(protocol), doc,
                             ["--protocol", protocol])


@pytest.fixture(scope="session")
def grpc_emulator(tmp_path_factory):
    with scripted_webhook(tmp_path_factory, "grpc", GRPC_SCRIPT) as emu:
        yield emu


@pytest.fixture(scope="session")
def grpc_channel(grpc_emulator):
    with grpc.insecure_channel(grpc_emulator.target) as ch:
        yield ch


@pytest.fixture
def trigger(grpc_channel, grpc_emulator):
    """trigger(request, metadata=(), timeout=None) -> (response or None, code, details,
    record); the record is found by an x-test metadata tag."""

    def call(request, metadata=(), timeout=None):
        tag = next_tag()
        stub = pb_grpc.WebhookServiceStub(grpc_channel)
        response = None
        try:
            response = stub.TriggerWebhook(request, metadata=[("x-test", tag), *metadata],
                                           timeout=timeout)
            code, details = grpc.StatusCode.OK, ""
        except grpc.RpcError as e:
            code, details = e.code(), e.details()
        record = grpc_emulator.wait_record(lambda r: r["metadata"].get("x-test") == tag)
        return response, code, details, record

    return call


# ---- HTTP ----

HTTP_SCRIPT = {"named": {
    "not_found": {"status": 404, "body": "no such hook", "content_type": "text/plain"},
    "json": {"body": '{"intent":"<yes>"}', "content_type": "application/json",
             "headers": [["X-Trace", "1"], ["Set-Cookie", "a=b"]]},
    "chunked": {"body": "in pieces", "chunked": True},
    "not_modified": {"status": 304},
    "bytes": {"body_hex": "00ff0a", "content_type": None},
    "huge": {"body_bytes": 256 * 1024 * 1024},
    "stall": {"stall": True},
    "slow": {"delay_ms": 60000, "body": "too late"},
}}
for _moment in ("before_response", "after_headers", "mid_body"):
    HTTP_SCRIPT["named"].update({
        f"stall_{_moment}": {"body": "0123456789", "stall": _moment},
        f"reset_{_moment}": {"body": "0123456789", "reset": _moment},
        f"rst_{_moment}": {"body": "0123456789", "reset": {"at": _moment, "rst": True}}})


def recognizer_body(params=None, text="call <home> & co", confidence=0.87, request_id=7,
                    channel="chan-1@oxavesk"):
    """The JSON the recognizer writes: compact, members in this order, params by key."""
    obj = {"conversation-id": channel, "request-id": request_id, "transcribed-text": text,
           "confidence-score": as_float32(confidence)}
    if params:
        obj["params"] = dict(sorted(params.items()))
    return json.dumps(obj, separators=(",", ":"), ensure_ascii=False).encode("utf-8")


def recognizer_request(body, token=None, target="/hook", host="127.0.0.1",
                       connection_id="0123456789abcdef0123456789ABCDEF"):
    """The request head and body exactly as the recognizer writes them."""
    lines = [f"POST {target} HTTP/1.1", f"Host: {host}", "Connection: close",
             "Content-type: application/json", f"Content-Length: {len(body)}"]
    if token is not None:
        lines.append(f"Authorization: Bearer {token}")
    lines += ["User-Agent: oxavesk", f"X-ConnectionId: {connection_id}"]
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body


def exchange(port, data, read_limit=None, timeout=10, tls=None, server_name="localhost"):
    """Sends data and reads until the server closes, read_limit bytes have come, or
    the socket has been quiet for `timeout` seconds. Returns (bytes, how) with how
    "eof", "limit", "timeout" or "reset"; the socket is closed afterwards."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    if tls is not None:
        sock = tls.wrap_socket(sock, server_hostname=server_name)
    got = bytearray()
    how = "eof"
    try:
        sock.sendall(data)
        while True:
            want = 65536 if read_limit is None else min(65536, read_limit - len(got))
            if want == 0:
                how = "limit"
                break
            piece = sock.recv(want)
            if not piece:
                break
            got += piece
    except socket.timeout:
        how = "timeout"
    except (ConnectionResetError, ssl.SSLError):
        how = "reset"
    finally:
        sock.close()
    return bytes(got), how


def split_response(data):
    """(status, [(name, value)], body) of one whole response."""
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1])
    headers = [tuple(line.split(": ", 1)) for line in lines[1:]]
    return status, headers, body


@pytest.fixture(scope="session")
def http_emulator(tmp_path_factory):
    with scripted_webhook(tmp_path_factory, "http", HTTP_SCRIPT) as emu:
        yield emu


@pytest.fixture
def post(http_emulator):
    """post(body=None, entry=None, token=None, **exchange_args) -> (bytes, how, record):
    the recognizer's request to /hook?t=<tag>[&x-emulator=<entry>]."""

    def send(body=None, entry=None, token=None, raw=None, **kwargs):
        tag = next_tag()
        target = f"/hook?t={tag}" + (f"&x-emulator={entry}" if entry else "")
        data = raw(target) if raw else recognizer_request(
            recognizer_body() if body is None else body, token, target)
        got, how = exchange(http_emulator.port, data, **kwargs)
        record = http_emulator.wait_record(
            lambda r: ["t", tag] in r.get("request", {}).get("query_params", []))
        return got, how, record

    return send


@pytest.fixture(scope="session")
def test_ca(tmp_path_factory):
    return make_test_ca(tmp_path_factory.mktemp("ca"))

"""The token endpoint as the token client uses it, and the CONNECT proxy stub."""
import json
import socket

import pytest
from conftest import TIMEOUT, WsClient

from emukit.process import scripted_emulator


def token_request(host="127.0.0.1", key="k1", target="/sts/v1.0/issueToken", extra=""):
    """The request exactly as the token client writes it (the HTTP library adds the
    Content-Length of the empty body)."""
    return (f"POST {target} HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n"
            "Content-type: application/x-www-form-urlencoded\r\n"
            f"Ocp-Apim-Subscription-Key: {key}\r\n{extra}Content-Length: 0\r\n\r\n").encode()


def exchange(port, request):
    """The whole response (until the server closes), or b"" on a reset."""
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as s:
        s.sendall(request)
        data = b""
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    return data
                data += chunk
        except ConnectionResetError:
            return data


def split_response(data):
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    return int(lines[0].split(" ")[1]), lines[1:], body


SCRIPT = {
    "token": {
        "requests": [{"status": 401}, {}, {"status": 503, "delay_ms": 50}],
        "named": {
            "expired": {"ttl_ms": 0},
            "newline": {"body": "{token}\n"},
            "stall": {"stall": True},
            "reset": {"reset": "rst"},
            "server_error": {"status": 500, "body": {"error": "boom"}},
        },
    },
    "proxy": {"connections": [{"status": 407}, {"split_ms": 20}, {"status": 403}]},
}


@pytest.fixture(scope="module")
def emu(tmp_path_factory):
    args = ["--subscription-key", "k1", "--subscription-key", "k2"]
    with scripted_emulator("azure_speech", tmp_path_factory.mktemp("token"), SCRIPT, args) as e:
        yield e


def token_record(emu, number):
    return emu.wait_record(lambda r: r["kind"] == "token" and r["number"] == number)


def test_token_requests_follow_the_script_in_order(emu):
    answers = [split_response(exchange(emu.port, token_request())) for _ in range(4)]
    assert [a[0] for a in answers] == [401, 200, 503, 200]
    status, headers, body = answers[1]
    assert "Content-Type: application/jwt; charset=us-ascii" in headers
    assert "Connection: close" in headers
    assert body.count(b".") == 2 and not body.endswith(b"\n")
    assert json.loads(answers[2][2]) == {"error": {"code": "503", "message": "Service Unavailable"}}
    records = [emu.wait_record(lambda r, n=n: r["kind"] == "token" and r["script_entry"] == n)
               for n in ("requests[0]", "requests[1]")]
    assert all(r["problems"] == [] for r in records)
    assert records[1]["request"]["header_lines"] == [
        "Host: 127.0.0.1", "Connection: close", "Content-type: application/x-www-form-urlencoded",
        "Ocp-Apim-Subscription-Key: k1", "Content-Length: 0"]
    assert records[1]["token"] == body.decode()


@pytest.mark.parametrize("request_bytes,status,problem", [
    (token_request(key="wrong"), 401, None),
    (token_request(key=""), 401, None),
    (token_request().replace(b"POST", b"GET"), 405, "method GET"),
    (token_request().replace(b"Connection: close\r\n", b"").replace(b"Host: 127.0.0.1\r\n",
                                                                 b"Host: 127.0.0.1\r\nConnection: close\r\nX-Extra: 1\r\n"),
     200, "'X-Extra', 'Content-type'"),
    (token_request().replace(b"Content-Length: 0", b"Content-Length: 2") + b"{}", 200, "a body of 2"),
])
def test_token_requests_are_checked(emu, request_bytes, status, problem):
    # The scripted sequence is used up by the test before; these get the default answer.
    data = exchange(emu.port, request_bytes)
    assert split_response(data)[0] == status
    if problem:
        r = emu.wait_record(lambda r: r["kind"] == "token" and
                            any(problem in p for p in r["problems"]))
        assert r["status"] == status


def test_token_faults(emu):
    base = "/sts/v1.0/issueToken?x-emulator="
    assert exchange(emu.port, token_request(target=base + "reset")) == b""
    status, _, body = split_response(exchange(emu.port, token_request(target=base + "server_error")))
    assert (status, body) == (500, b'{"error":"boom"}')
    status, _, body = split_response(exchange(emu.port, token_request(target=base + "newline")))
    assert status == 200 and body.endswith(b"\n") and body.count(b"\n") == 1
    with socket.create_connection(("127.0.0.1", emu.port), timeout=TIMEOUT) as s:
        s.sendall(token_request(target=base + "stall"))
        r = emu.wait_record(lambda r: r["kind"] == "token" and r.get("outcome") == "stalled")
        assert r["script_entry"] == "named:stall"
        s.setblocking(False)
        with pytest.raises(BlockingIOError):
            s.recv(1)


def test_tokens_are_accepted_until_they_expire(emu):
    _, _, good = split_response(exchange(emu.port, token_request()))
    _, _, expired = split_response(exchange(emu.port, token_request(
        target="/sts/v1.0/issueToken?x-emulator=expired")))
    WsClient(emu.port, token=good.decode(), key=None).close()
    refused = WsClient(emu.port, token=expired.decode(), key=None, expect=401)
    assert b"expired" in refused.buf
    refused.close()
    # A subscription key of the configured ones also opens the service; another does not.
    WsClient(emu.port, key="k2").close()
    WsClient(emu.port, key="k3", expect=401).close()


@pytest.mark.parametrize("request_bytes,reason", [
    (b"BREW /pot\r\n\r\n", b"bad request line 'BREW /pot'"),
    (b"POST /x HTTP/1.1\r\nNo colon\r\n\r\n", b"bad header line 'No colon'"),
    (b"POST /x HTTP/1.1\r\nContent-Length: -1\r\n\r\n", b"Content-Length out of range"),
    (b"POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", b"bad chunk size"),
    (b"POST /x HTTP/1.1\r\nContent-Length: 9\r\n\r\n{}", b"connection ended inside the request body"),
])
def test_unreadable_requests_are_answered_400_and_end_the_connection(emu, request_bytes, reason):
    with socket.create_connection(("127.0.0.1", emu.port), timeout=TIMEOUT) as s:
        s.sendall(request_bytes)
        if b"Content-Length: 9" in request_bytes:
            s.shutdown(socket.SHUT_WR)
        data = b""
        while chunk := s.recv(65536):  # the emulator closes the connection
            data += chunk
    status, headers, body = split_response(data)
    assert status == 400 and "Connection: close" in headers and body == reason


def test_counts(emu):
    with socket.create_connection(("127.0.0.1", emu.port), timeout=TIMEOUT) as s:
        s.sendall(b"GET /emulator/counts HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    counts = json.loads(split_response(data)[2])
    assert counts["token"] >= 4 and counts["speech_connections"] >= 1


# ---- proxy stub ----

@pytest.fixture(scope="module")
def proxy(tmp_path_factory, emu):
    with scripted_emulator("azure_speech", tmp_path_factory.mktemp("proxy"), SCRIPT, ["--proxy"]) as p:
        yield p


def connect_through(proxy, target):
    s = socket.create_connection(("127.0.0.1", proxy.port), timeout=TIMEOUT)
    s.sendall(f"CONNECT {target} HTTP/1.1\r\nHost: {target}\r\n\r\n".encode())
    reply = b""
    while b"\r\n\r\n" not in reply:
        chunk = s.recv(65536)
        if not chunk:
            break
        reply += chunk
    return s, reply


def test_proxy_refuses_splits_and_tunnels_as_scripted(proxy, emu):
    target = f"127.0.0.1:{emu.port}"
    s, reply = connect_through(proxy, target)
    assert reply.startswith(b"HTTP/1.1 407 Proxy Authentication Required\r\n")
    assert b'Proxy-Authenticate: Basic realm="emulator"' in reply
    s.close()
    s, reply = connect_through(proxy, target)
    assert reply == b"HTTP/1.1 200 Connection established\r\n\r\n"
    s.sendall(token_request(host=target))
    data = b""
    while chunk := s.recv(65536):
        data += chunk
    assert split_response(data)[0] == 200
    s.close()
    s, reply = connect_through(proxy, target)
    assert reply.startswith(b"HTTP/1.1 403 Forbidden\r\n")
    s.close()
    r = proxy.wait_record(lambda r: r.get("script_entry") == "connections[1]")
    assert r["raw_head"] == f"CONNECT {target} HTTP/1.1\r\nHost: {target}\r\n\r\n"
    assert r["request"]["request_line"] == f"CONNECT {target} HTTP/1.1"
    assert (r["outcome"], r["status"], r["target"]) == ("tunnelled", 200, target)
    assert r["bytes_up"] == len(token_request(host=target)) and r["bytes_down"] == len(data)


def test_proxy_tunnels_only_to_loopback(proxy):
    # Past the scripted sequence: the default entry.
    for _ in range(3):
        proxy_target = "example.invalid:443"
        s, reply = connect_through(proxy, proxy_target)
        s.close()
        if reply.startswith(b"HTTP/1.1 403"):
            break
    r = proxy.wait_record(lambda r: r.get("outcome") == "target not on loopback")
    assert r["target"] == "example.invalid:443"


def test_proxy_forwards_absolute_form_requests(proxy, emu):
    # Whatever the scripted sequence still holds, skip it.
    for _ in range(3):
        s, reply = connect_through(proxy, f"127.0.0.1:{emu.port}")
        s.close()
    request = token_request(target=f"http://127.0.0.1:{emu.port}/sts/v1.0/issueToken")
    data = exchange(proxy.port, request)
    assert split_response(data)[0] == 200
    r = emu.wait_record(lambda r: r["kind"] == "token" and r["request"]["absolute_target"])
    assert r["request"]["path"] == "/sts/v1.0/issueToken"

"""Starting the emulators: scripts in call order, TLS and tokens, launchers."""
import json
import socket
import subprocess
import time

import grpc
import pytest
from conftest import (LAUNCHER, exchange, pb_grpc, recognizer_body, recognizer_request,
                      split_response, webhook_request)

from emukit.process import EmulatorProcess, load_record
from webhooks import script


@pytest.mark.parametrize("kind,doc,message", [
    ("grpc", {"calls": [{"status": "NOPE"}]}, "gRPC status name"),
    ("grpc", {"calls": [{"status": "INTERNAL", "content": "x"}]}, "content goes with status OK"),
    ("grpc", {"named": {"a": {"delay_ms": -1}}}, "number >= 0"),
    ("grpc", {"default": {"body": "x"}}, "unknown keys ['body']"),
    ("http", {"calls": [{"status": 99}]}, "expected an integer 200..599"),
    ("http", {"calls": [{"body": "a", "body_bytes": 3}]}, "at most one of body"),
    ("http", {"calls": [{"status": 304, "body": "a"}]}, "status 304 has no body"),
    ("http", {"calls": [{"stall": "later"}]}, "true or one of"),
    ("http", {"calls": [{"stall": True, "reset": "mid_body"}]}, "stall or reset, not both"),
    ("http", {"calls": [{"headers": [["X-A", "1\r\nX-B: 2"]]}]}, "no CR or LF"),
    ("http", {"calls": [{"body_hex": "zz"}]}, "not hex"),
    ("http", {"streams": []}, "unknown keys ['streams']"),
])
def test_script_mistakes_are_refused(kind, doc, message):
    with pytest.raises(script.ScriptError) as err:
        script.parse_script(doc, kind)
    assert message in str(err.value)


def test_invalid_script_stops_start_up(tmp_path):
    path = tmp_path / "bad.json"
    path.write_text('{"calls": [{"stall": 1}]}')
    with pytest.raises(RuntimeError):
        EmulatorProcess("webhooks", ["--protocol", "grpc", "--script", path])


def test_calls_take_entries_in_order_and_a_changed_script_starts_again(tmp_path):
    path = tmp_path / "script.json"
    path.write_text(json.dumps({"calls": [{"content": "first"}, {"content": "second"}],
                                "default": {"content": "other"}}))
    with EmulatorProcess("webhooks", ["--protocol", "grpc", "--script", path]) as emu, \
            grpc.insecure_channel(emu.target) as ch:
        stub = pb_grpc.WebhookServiceStub(ch)

        def said():
            return stub.TriggerWebhook(webhook_request("spoken")).content

        assert [said() for _ in range(3)] == ["first", "second", "other"]
        path.write_text(json.dumps({"calls": [{"content": "anew"}]}))
        assert [said() for _ in range(2)] == ["anew", "spoken"]


def test_grpc_over_tls_with_a_required_token(test_ca, tmp_path):
    args = ["--protocol", "grpc", "--tls-cert", test_ca / "server.pem", "--tls-key",
            test_ca / "server.key", "--require-token", "tok-1", "--record-dir", tmp_path]
    with EmulatorProcess("webhooks", args) as emu:
        tls = grpc.ssl_channel_credentials((test_ca / "ca.pem").read_bytes())
        token = grpc.access_token_call_credentials("tok-1")
        with grpc.secure_channel(f"localhost:{emu.port}",
                                 grpc.composite_channel_credentials(tls, token)) as ch:
            assert pb_grpc.WebhookServiceStub(ch).TriggerWebhook(webhook_request("hi")).content == "hi"
        with grpc.secure_channel(f"localhost:{emu.port}", tls) as ch, \
                pytest.raises(grpc.RpcError) as err:
            pb_grpc.WebhookServiceStub(ch).TriggerWebhook(webhook_request())
        assert err.value.code() == grpc.StatusCode.UNAUTHENTICATED
        first, second = emu.wait_records(2)
    assert first["tls"] and first["metadata"]["authorization"] == "Bearer tok-1"
    assert second["status"]["code"] == "UNAUTHENTICATED" and "authorization" not in second["metadata"]


def test_http_over_tls_records_the_server_name_and_checks_the_token(test_ca, tmp_path):
    import ssl

    args = ["--protocol", "http", "--tls-cert", test_ca / "server.pem", "--tls-key",
            test_ca / "server.key", "--require-token", "tok-1", "--record-dir", tmp_path]
    ctx = ssl.create_default_context(cafile=str(test_ca / "ca.pem"))
    with EmulatorProcess("webhooks", args) as emu:
        body = recognizer_body()
        got, _ = exchange(emu.port, recognizer_request(body, "tok-1"), tls=ctx)
        assert split_response(got)[0] == 200
        got, _ = exchange(emu.port, recognizer_request(body, "wrong"), tls=ctx)
        assert split_response(got)[0] == 401
        first, second = emu.wait_records(2)
    assert first["tls"]["sni"] == "localhost" and first["tls"]["version"].startswith("TLS")
    assert first["authorization"] == "Bearer tok-1" and first["problems"] == []
    assert second["response"]["status"] == 401


def test_a_cut_request_is_recorded_as_a_bad_request(tmp_path):
    with EmulatorProcess("webhooks", ["--protocol", "http", "--record-dir", tmp_path]) as emu:
        sock = socket.create_connection(("127.0.0.1", emu.port), timeout=10)
        # Content-Length promises more than comes before the client stops writing.
        sock.sendall(recognizer_request(b"0123456789")[:-7])
        sock.shutdown(socket.SHUT_WR)
        got = sock.recv(65536)
        sock.close()
        record = emu.wait_records(1)[0]
    assert got.startswith(b"HTTP/1.1 400 ")
    assert record["outcome"] == "bad_request"
    assert record["problems"] == ["bad request: connection ended inside the request body"]


def _launch(*args):
    return subprocess.run([LAUNCHER, *map(str, args)], check=True, capture_output=True,
                          text=True).stdout


def _start_stalled_call(protocol, port):
    """A call the emulator never answers; returns what to close afterwards."""
    if protocol == "grpc":
        ch = grpc.insecure_channel(f"127.0.0.1:{port}")
        call = pb_grpc.WebhookServiceStub(ch).TriggerWebhook.future(
            webhook_request(params={"x-emulator": "stall"}))
        return lambda: (call.cancel(), ch.close())
    sock = socket.create_connection(("127.0.0.1", port))
    sock.sendall(recognizer_request(recognizer_body({"x-emulator": "stall"})))
    return sock.close


def _answered_call(protocol, port):
    if protocol == "grpc":
        with grpc.insecure_channel(f"127.0.0.1:{port}") as ch:
            assert pb_grpc.WebhookServiceStub(ch).TriggerWebhook(webhook_request("hi")).content == "hi"
    else:
        got, _ = exchange(port, recognizer_request(recognizer_body()))
        assert split_response(got)[0] == 200


@pytest.mark.parametrize("protocol", ["grpc", "http"])
def test_shell_launcher_start_wait_and_stop(tmp_path, protocol):
    state, records = tmp_path / "state", tmp_path / "rec"
    (tmp_path / "script.json").write_text(json.dumps({"named": {"stall": {"stall": True}}}))
    out = _launch("start", state, "--protocol", protocol, "--record-dir", records,
                  "--script", tmp_path / "script.json")
    port = int((state / "port").read_text())
    assert out.strip() == str(port)
    close = None
    try:
        close = _start_stalled_call(protocol, port)
        assert _launch("arrived", state, 1).split() == ["1"]
        _answered_call(protocol, port)
        assert _launch("wait", state, 1).split() == [str(records / "stream-0002.json")]
        started = time.monotonic()
        with pytest.raises(subprocess.CalledProcessError) as err:
            _launch("wait", state, 2, 1)
        assert "1 of 2 calls recorded within 1s" in err.value.stderr
        # The whole second, wherever in the clock's second the wait began.
        assert time.monotonic() - started >= 0.95
    finally:
        _launch("stop", state)
        if close:
            close()
    # Stopping recorded the call still open.
    paths = _launch("wait", state, 2).split()
    stalled = load_record(paths[1])
    assert (stalled["number"], stalled["outcome"], stalled["ended_by"]) == (1, "stalled", "emulator_stop")
    assert (state / "stdout.log").read_text().splitlines()[0] == f"PORT {port}"


def test_shell_launcher_reports_a_failed_start(tmp_path):
    (tmp_path / "bad.json").write_text("{")
    done = subprocess.run([LAUNCHER, "start", str(tmp_path / "s"), "--protocol", "http",
                           "--script", str(tmp_path / "bad.json")], capture_output=True, text=True)
    assert done.returncode == 1 and "not JSON" in done.stderr

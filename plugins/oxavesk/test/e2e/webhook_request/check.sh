# Both requests exactly as the recognizer sends them: the headers in order, the compact body with
# the confidence read back exactly, the parameters only in the second; a new connection each, the
# same connection id; the token as a bearer token, never in the log, nor the subscription key.
$PY - <<'PY'
import struct
from veskcheck import *
calls = webhook_records()
expect_equal(len(calls), 2, "webhook calls")
expect_no_problems(calls)
token = "Pl41n-T0ken-e2e"
bodies = [
    '{"conversation-id":"c0ffee01","request-id":1,"transcribed-text":"call home","confidence-score":%r}'
    % struct.unpack("f", struct.pack("f", 0.912))[0],
    '{"conversation-id":"c0ffee01","request-id":2,"transcribed-text":"call home","confidence-score":%r,'
    '"params":{"caller":"555-0100","menu":"main menu"}}' % struct.unpack("f", struct.pack("f", 0.87))[0],
]
for call, body in zip(calls, bodies):
    request = call["request"]
    expect_equal((request["method"], request["path"], request["query"]), ("POST", "/hooks/recognized", "tenant=e2e"),
                 "request line")
    expect_equal(call["body_text"], body, "body")
    headers = request["headers"]
    expect_equal([n for n, _ in headers],
                 ["Host", "Connection", "Content-type", "Content-Length", "Authorization", "User-Agent",
                  "X-ConnectionId"], "header names")
    values = dict(headers)
    expect(values["Host"].startswith("127.0.0.1:"), f"Host {values['Host']}")
    expect_equal(values["Content-Length"], str(len(body.encode())), "Content-Length")
    expect_equal(call["authorization"], "Bearer " + token, "authorization")
    expect_equal((call["tls"], call["outcome"]), (None, "answered"), "plain text, answered")
expect_equal(len({dict(c["request"]["headers"])["X-ConnectionId"] for c in calls}), 1, "connection ids")
expect_equal(len({c["connection"] for c in calls}), 2, "HTTP connections")
expect(token not in text("LOG"), "the token reached the log")
expect("e2e-key" not in text("LOG"), "the subscription key reached the log")
expect(log_lines(r"key: Authorization val: <hidden, 22 bytes>"), "libevent's header lines were not logged")
expect(log_lines(r"Load Webhook Attribute: auth-token = <hidden, 15 bytes>"), "the masked attribute")
expect(log_lines(r"Webhook Token Sent Unencrypted"), "no warning about the token in plain text")
expect(log_lines(r"Set Webhook Param \[menu, main menu\]"), "the parameter was not logged")
PY

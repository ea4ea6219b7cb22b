# The token went as a bearer token over TLS; it never reached the log.
$PY - <<'PY'
from veskcheck import *
calls = webhook_records()
expect_equal(len(calls), 1, "webhook calls")
expect_no_problems(calls)
call = calls[0]
expect(call["tls"] is not None and call["outcome"] == "answered", f"TLS {call['tls']}, {call['outcome']}")
expect_equal(call["authorization"], "Bearer T0k3n-0ver-TLS", "authorization")
expect("T0k3n-0ver-TLS" not in text("LOG"), "the token reached the log")
expect(log_lines(r"Load Webhook Attribute: auth-token = <hidden, 14 bytes>"), "the masked attribute")
expect(log_lines(r"Set HTTP request timer \[5 sec\]"), "the deadline was not set")
expect(not log_lines(r"Webhook Token Sent Unencrypted"), "a warning about a token that went over TLS")
PY

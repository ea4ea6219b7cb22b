# The token went as a bearer token over TLS, with the deadline; it never reached the log.
$PY - <<'PY'
from e2echeck import *
calls = webhook_records()
expect_equal(len(calls), 1, "webhook calls")
call = calls[0]
expect_equal(call["problems"], [], "problems")
expect_equal((call["tls"], call["outcome"]), (True, "answered"), "TLS, answered")
expect_equal(call["metadata"].get("authorization"), "Bearer Zx9-s3cret-Tok3n", "authorization")
expect(call["deadline_ms"] is not None and 0 < call["deadline_ms"] <= 5100, f"deadline {call['deadline_ms']}")
expect(log_lines(r"Load Webhook Attribute: auth-token = <hidden, 16 bytes>"), "the masked attribute")
expect("Zx9-s3cret-Tok3n" not in text("LOG"), "the token reached the log")
PY

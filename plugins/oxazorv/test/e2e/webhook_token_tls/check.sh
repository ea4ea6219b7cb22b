# The token went as a bearer token over TLS, with the deadline; it never reached the log.
$PY - <<'PY'
from e2echeck import *
call = expect_bearer_call(True, "Zx9-s3cret-Tok3n")
expect(call["deadline_ms"] is not None and 0 < call["deadline_ms"] <= 5100, f"deadline {call['deadline_ms']}")
expect(log_lines(r"Load Webhook Attribute: auth-token = <hidden, 16 bytes>"), "the masked attribute")
PY

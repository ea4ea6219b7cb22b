$PY - <<'PY'
from e2echeck import *
calls = webhook_records()
expect_equal(len(calls), 1, "webhook calls")
call = calls[0]
expect_equal(call["problems"], [], "problems")
expect_equal((call["tls"], call["outcome"]), (False, "answered"), "plain text, answered")
expect_equal(call["metadata"].get("authorization"), "Bearer loc4l-t0ken", "authorization")
expect("loc4l-t0ken" not in text("LOG"), "the token reached the log")
PY

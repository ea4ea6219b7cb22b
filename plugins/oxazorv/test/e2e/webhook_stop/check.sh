$PY - <<'PY'
from e2echeck import *
calls = webhook_records()
expect_equal(len(calls), 2, "webhook calls")
expect_equal((calls[0]["outcome"], calls[0]["ended_by"]), ("stalled", "client"), "the stopped call")
expect_equal(calls[1]["outcome"], "answered", "the second call")
expect(log_lines(r"Cancel Complete Conversation"), "the call was not cancelled")
PY

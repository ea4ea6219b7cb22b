# Four calls, none a fifth for the no-match; each failure logged with its cause; no token sent.
$PY - <<'PY'
from veskcheck import *
calls = webhook_records()
expect_equal(len(calls), 4, "webhook calls")
expect_no_problems(calls)
expect_equal([c["outcome"] for c in calls[:3]], ["answered", "answered", "reset"], "outcomes")
# The huge body is cut off by the recognizer, or arrives whole first: either way it is not taken.
expect(calls[3]["outcome"] in ("answered", "client_closed"), f"huge body: {calls[3]['outcome']}")
expect_equal([c["authorization"] for c in calls], [None] * 4, "authorization without a token")
expect_equal(len(log_lines(r"Webhook Error \[failed\] auth-error")), 2, "the failed statuses")
expect(log_lines(r"Received HTTP response \[404 Not Found\]"), "the 404 was not logged")
expect_equal(len(log_lines(r"Webhook Error \[failed\] connection-error")), 2, "the reset and the huge body")
expect(log_lines(r"HTTP response body exceeds 65536 bytes"), "the size limit was not logged")
PY

# The failure and the deadline were logged; the stalled call carried the deadline and was ended by
# the plugin.
$PY - <<'PY'
from e2echeck import *
calls = webhook_records()
expect_equal(len(calls), 2, "webhook calls")
expect_equal(calls[0]["status"], {"code": "UNAVAILABLE", "message": "backend down"}, "first status")
expect_equal((calls[1]["outcome"], calls[1]["ended_by"]), ("stalled", "client"), "second call")
expect(calls[1]["deadline_ms"] is not None and 0 < calls[1]["deadline_ms"] <= 1100,
       f"deadline {calls[1]['deadline_ms']}")
expect(log_lines(r"Webhook Error \[failed\] gRPC status 14: backend down"), "the failure was not logged")
expect(log_lines(r"Webhook Error \[timed out\]"), "the deadline was not logged")
# The second call ended by its deadline, not before it, and not long after.
elapsed = log_time(r"Webhook Error \[timed out\]") - log_time(r"gRPC Trigger Webhook")
expect(0.99 <= elapsed < 4.0, f"the deadline of 1 s ended the call after {elapsed:.3f} s")
PY

# The call was ended by the plugin at its deadline, not before it and not long after.
$PY - <<'PY'
from veskcheck import *
calls = webhook_records()
expect_equal(len(calls), 1, "webhook calls")
expect_equal((calls[0]["outcome"], calls[0]["ended_by"]), ("stalled", "client"), "the call")
expect(log_lines(r"Set HTTP request timer \[1 sec\]"), "the deadline was not set")
elapsed = log_time(r"Webhook Error \[timed out\]") - log_time(r"Initiate HTTP request")
expect(0.99 <= elapsed < 4.0, f"the deadline of 1 s ended the call after {elapsed:.3f} s")
PY

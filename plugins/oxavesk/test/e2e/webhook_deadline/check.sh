# The call was ended by the plugin at its deadline, not before it and not long after.
$PY - <<'PY'
from veskcheck import *
calls = webhook_records()
expect_equal(len(calls), 1, "webhook calls")
expect_equal((calls[0]["outcome"], calls[0]["ended_by"]), ("stalled", "client"), "the call")
expect(log_lines(r"Set HTTP request timer \[1 sec\]"), "the deadline was not set")
def when(pattern):
    lines = log_lines(pattern)
    expect(lines, f"no line {pattern}")
    stamp = re.match(r"\S+ (\d+):(\d+):([\d.]+)", lines[-1])
    return int(stamp[1]) * 3600 + int(stamp[2]) * 60 + float(stamp[3])
elapsed = when(r"Webhook Error \[timed out\]") - when(r"Initiate HTTP request")
expect(0.99 <= elapsed < 4.0, f"the deadline of 1 s ended the call after {elapsed:.3f} s")
PY

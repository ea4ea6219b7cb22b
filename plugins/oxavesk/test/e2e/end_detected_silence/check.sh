$PY - <<'PY'
from veskcheck import *
expect(log_lines(r"Wait for Speech Phrase \[1500 ms\]"), "the wait for the phrase was not bounded")
recs = records()
expect_equal(len(recs), 1, "connections")
close = recs[0]["close"]["client"]
expect_equal(close["reason"], "cancel request", "the hanging turn was cancelled")
PY

# Speech went on well past the no-input time: the service got all of it, not the part before.
$PY - <<'PY'
from e2echeck import *
recs = records()
expect_equal(len(recs), 1, "streams")
expect(recs[0]["audio_ms"] >= 2000, f"only {recs[0]['audio_ms']} ms of speech reached the service")
expect(not log_lines(r"Input Complete \[timedout\]"), "input was cut by the no-input timer")
PY

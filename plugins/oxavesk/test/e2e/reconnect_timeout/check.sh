$PY - <<'PY'
from veskcheck import *
from e2echeck import first_line
recs = records()
expect_no_problems(recs)
expect_equal(len(recs), 2, "connections")
expect("maxConnectionDurationSecs=1" in recs[0]["upgrade"]["target"], f"limit asked for: {recs[0]['upgrade']}")
expect_equal(recs[0]["ended_by"], "service-close:connection-limit", "the first connection")
expect_equal(recs[1]["ended_by"], "upgrade-stalled", "the second")
lost = first_line(r"WS connection lost in turn")
timeout = first_line(r"Connect timed out")
expect(lost is not None and timeout is not None and lost < timeout, "the reconnect timed out")
expect(log_time(r"Connect timed out") - log_time(r"Reconnect WS") >= 1.4, "after the connect timeout")
PY

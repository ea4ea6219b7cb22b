$PY - <<'PY'
from veskcheck import *
from e2echeck import first_line
recs = records()
expect_no_problems(recs)
expect_equal(recs[0]["ended_by"], "service-close:script", "the first connection")
expect_equal(recs[0]["close"]["client_reply"]["code"], 1000, "its close answered")
lost = first_line(r"WS connection lost in turn")
cancel = first_line(r"Cancel \[[0-9a-f]{32}\]")
expect(lost is not None and cancel is not None and lost < cancel, "the STOP came after the connection was lost")
# Whether the reconnect had begun when the STOP came, it went no further.
expect(all(r["ended_by"] == "upgrade-stalled" for r in recs[1:-1]), "no connection but the stalled one")
expect_equal(recs[-1]["script_entry"], "named:after", "the next recognition's connection")
PY

$PY - <<'PY'
import re
from veskcheck import *
recs = records()
expect_no_problems(recs)
expect_equal(recs[0]["ended_by"], "service-close:script", "the first connection")
expect_equal(recs[0]["close"]["client_reply"]["code"], 1000, "its close answered")
lines = text("LOG").splitlines()
lost = [i for i, line in enumerate(lines) if "WS connection lost in turn" in line]
cancel = [i for i, line in enumerate(lines) if re.search(r"Cancel \[[0-9a-f]{32}\]", line)]
close = [i for i, line in enumerate(lines) if re.search(r"Close WS connection \[", line)]
expect(len(lost) >= 2 and len(cancel) >= 2 and close, f"lost {lost}, cancel {cancel}, close {close}")
# The channel's CLOSE cancels its recognition's turn first, then closes the connection.
expect(lost[0] < cancel[0] < lost[-1] < cancel[-1] < close[-1],
       "the STOP and the CLOSE came after their connections were lost")
# Before the reconnect had begun, or while it waited for its upgrade: either way it went no further.
expect(re.search(r"Close WS connection \[(idle|lost|waiting-token|connecting|upgrading)\]", lines[close[-1]]),
       lines[close[-1]])
by_entry = {}
for r in recs:
    by_entry.setdefault(r["script_entry"], []).append(r["ended_by"])
expect_equal(by_entry.get("connections[1]", ["upgrade-stalled"]), ["upgrade-stalled"], "the first reconnect")
expect_equal(by_entry["named:after"], ["client-close"], "the second recognition's connection")
expect_equal(by_entry["connections[2]"], ["service-close:script"], "the third recognition's connection")
expect_equal(by_entry.get("connections[3]", ["upgrade-stalled"]), ["upgrade-stalled"], "the second reconnect")
PY

$PY - <<'PY'
from e2echeck import *
from zorvcheck import expect_streams_hold_the_input
recs = records()
expect_equal([r["status"]["code"] for r in recs], ["OK", "OK", "OK"], "streams and how they ended")
expect(log_lines(r"Renew gRPC Stream \[stream limit\]"), "no renewal at the limit")
expect_streams_hold_the_input(recs, "oxazorv-5a5a0001-1.json", exact=True)
PY

$PY - <<'PY'
from e2echeck import *
from zorvcheck import expect_streams_hold_the_input
recs = records()
expect_equal([r["status"]["code"] for r in recs], ["OUT_OF_RANGE", "OUT_OF_RANGE", "OK"], "streams and how they ended")
expect_equal(len(log_lines(r"Renew gRPC Stream \[ended by the service\]")), 2, "renewals")
# Writes on their way when the service ended a stream were carried over too.
expect_streams_hold_the_input(recs, "oxazorv-5a5a0002-1.json", exact=False)
PY

$PY - <<'PY'
from e2echeck import *
renew = first_line(r"Renew gRPC Stream \[stream limit\]")
stop = first_line(r"Stop Input")
expect(renew is not None and stop is not None and renew < stop, "the STOP did not come during the renewal")
expect(not log_lines(r"Carry Over"), "a next stream was opened")
expect(log_lines(r"Cancel Streaming Recognize"), "the ended stream was not cancelled")
recs = records()
expect(len(recs) == 1 and recs[0]["cancelled"], "the stream the recognizer waited for")
PY

$PY - <<'PY'
from lumocheck import *
recs = records()
expect_equal([r["status"] for r in recs], [401, 500, 200], "statuses")
codec, rate, audio = recording("c1.wav")
expect(b"error" not in audio and b"{" not in audio[:1], "error body bytes in the call")
expect_played(audio, recs[2]["audio"], codec, rate, "c1")
expect(log_lines(r"Request failed \[401\]"), "the 401 was not logged")
PY

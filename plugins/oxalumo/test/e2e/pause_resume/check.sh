$PY - <<'PY'
from lumocheck import *
recs = records()
codec, rate, audio = recording("c1.wav")
expect_played(audio, recs[0]["audio"], codec, rate, "c1")
expect(log_lines(r"Pause SPEAK \[1\]") and log_lines(r"Resume SPEAK \[1\]"), "pause and resume")
PY

$PY - <<'PY'
from lumocheck import *
recs = records()
heard = [r for r in recs if r.get("text") == "Heard."]
expect_equal(len(heard), 1, "the second SPEAK's request")
codec, rate, audio = recording("c1.wav")
expect_played(audio, heard[0]["audio"], codec, rate, "c1")
PY

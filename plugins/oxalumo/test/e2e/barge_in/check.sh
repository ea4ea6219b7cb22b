$PY - <<'PY'
from lumocheck import *
recs = records()
second = [r for r in recs if r.get("text") == "Second."]
expect_equal(len(second), 1, "the second SPEAK's request")
audio = second[0]["audio"]
codec, rate, recorded = recording("c1.wav")
# The second text, whole, ends the recording; before it at most what played until the barge-in
# (a fraction of the long first text: 8000 bytes a second).
at = recorded.rfind(audio)
expect(at >= 0 and len(recorded) - at - len(audio) < 80, "the second text is not heard whole at the end")
expect(at < 2 * 8000, f"{at} bytes of the first text were heard")
expect(log_lines(r"Cancel HTTP request"), "the first request was not cancelled")
PY

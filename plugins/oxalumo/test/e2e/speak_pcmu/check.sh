$PY - <<'PY'
from lumocheck import *
recs = records()
expect_equal(len(recs), 1, "synthesis requests")
r = recs[0]
expect_no_problems(recs)
expect_equal(r["output_format"], "raw-8khz-8bit-mono-mulaw", "output format")
expect(">Press one if a &lt; b &amp; c.<" in r["ssml"], f"the text was not escaped: {r['ssml']}")
expect("name='en-US-GuyNeural'" in r["ssml"], f"voice: {r['ssml']}")
expect_equal(r["auth"], "bearer", "credentials")
codec, rate, audio = recording("c1.wav")
expect_equal((codec, rate), ("PCMU", 8000), "recording")
expect_played(audio, r["audio"], codec, rate, "c1")
# Held back behind the emulator's 400 ms delay.
expect(out_time(r"<< response 1 200 IN-PROGRESS") - out_time(r">> SPEAK 1") >= 0.4, "IN-PROGRESS before the audio")
expect(not log_lines(r"INFO.*Press one"), "the caller's text was logged above DEBUG")
PY

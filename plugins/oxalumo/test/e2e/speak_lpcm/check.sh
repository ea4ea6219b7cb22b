$PY - <<'PY'
from lumocheck import *
recs = records()
expect_equal(len(recs), 1, "synthesis requests")
expect_no_problems(recs)
r = recs[0]
expect_equal(r["output_format"], "raw-16khz-16bit-mono-pcm", "output format")
expect('interpret-as="x&quot;y"' in r["ssml"] and "a &lt; b." in r["ssml"], f"escaping lost: {r['ssml']}")
expect("<prosody rate=\"fast\">" in r["ssml"], f"prosody: {r['ssml']}")
codec, rate, audio = recording("c1.wav")
expect_equal((codec, rate), ("LPCM", 16000), "recording")
expect_played(audio, r["audio"], codec, rate, "c1")
PY

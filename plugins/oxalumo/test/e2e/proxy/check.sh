$PY - <<'PY'
from lumocheck import *
recs = records()
expect_equal([r["text"] for r in recs], ["Through the proxy.", "Again."], "texts")
expect_no_problems(recs)
tunnels = records("REC_DIR_PROXY", "proxy")
expect_equal(len(tunnels), 3, "tunnels (the token's and one per synthesis)")
codec, rate, audio = recording("c1.wav")
# Each SPEAK ends with its last frame filled up.
first = -(-len(recs[0]["audio"]) // 80) * 80
expect_played(audio[:first], recs[0]["audio"], codec, rate, "first SPEAK")
expect_played(audio[first:], recs[1]["audio"], codec, rate, "second SPEAK")
PY

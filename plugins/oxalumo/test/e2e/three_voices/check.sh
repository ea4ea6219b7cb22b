$PY - <<'PY'
from lumocheck import *
recs = records()
expect_equal(len(recs), 3, "synthesis requests")
expect_no_problems(recs)
expect_equal([r["voices"] for r in recs],
             [["en-US-AriaNeural"], ["en-US-GuyNeural"], ["en-US-AriaNeural"]], "voices")
expect_equal([r["text"] for r in recs], ["Good morning.", "How can I help?", "Goodbye."], "texts")
for earlier, later in zip(recs, recs[1:]):
    expect(later["started"] >= earlier["started"], "requests overlapped")
codec, rate, audio = recording("c1.wav")
expect_played(audio, b"".join(r["audio"] for r in recs), codec, rate, "c1")
PY

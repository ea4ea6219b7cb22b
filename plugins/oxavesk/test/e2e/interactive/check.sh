# One connection, one turn: speech.config, the audio at 16 kHz with its end of stream, telemetry;
# nothing the service would find wrong.
$PY - <<'PY'
from veskcheck import *
recs = records()
expect_equal(len(recs), 1, "connections")
r = recs[0]
expect_no_problems(recs)
expect_equal(r["mode"], "interactive", "mode")
expect_equal(r["language"], "en-US", "language")
expect_equal(len(r["turns"]), 1, "turns")
t = r["turns"][0]
expect(t["end_of_stream"] and t["audio_bytes"] > 0, "audio and end of stream")
expect_equal(t["wav"]["rate"], 16000, "WAV rate")
expect(t["telemetry"] is not None, "telemetry")
PY

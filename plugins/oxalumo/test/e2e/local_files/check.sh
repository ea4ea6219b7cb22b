$PY - <<'PY'
import os
from lumocheck import *
expect_equal(records(), [], "synthesis requests")
wav = open(os.path.join(os.environ["ROOT"], "var/prompts/beep.wav"), "rb").read()
at = wav.index(b"data")
beep = wav[at + 8:at + 8 + int.from_bytes(wav[at + 4:at + 8], "little")]
codec, rate, audio = recording("c1.wav")
expect_played(audio, beep + beep, codec, rate, "c1")
expect(log_lines(r"File Outside the Playback Folders \[\.\./data/outside\.wav\]"), "refusal not logged")
PY

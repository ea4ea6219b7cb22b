$PY - <<'PY'
import glob
import os
from lumocheck import *
recs = records()
expect_no_problems(recs)
expect_equal(len(recs), 2, "synthesis requests (c1 and the max-age=0 of c3)")
expect_equal(counts().get("tts"), 2, "the emulator's count of synthesis requests")
for name, r in (("c1.wav", recs[0]), ("c2.wav", recs[0]), ("c3.wav", recs[1]), ("c4.wav", recs[1])):
    codec, rate, audio = recording(name)
    expect_played(audio, r["audio"], codec, rate, name)
expect_equal(len(log_lines(r"Found Matching Cache Record")), 2, "cache hits")

# The fresh waveform replaced the first and took over its use count; c4 used it once more.
wav = os.path.join(os.environ["ROOT"], "var/wav")
expect_equal(len(glob.glob(os.path.join(wav, "*.wav"))), 1, "cached waveforms")
records_found = glob.glob(os.path.join(wav, "*.cache"))
expect_equal(len(records_found), 1, "cache records")
cached = cache_record(records_found[0])
expect_equal(cached.get("use-count"), "2", "use count")
expect_equal(cached.get("content"), "Your call is important to us.", "cached text")

sdr = detail_records("var/sdr")
expect_equal(len(sdr), 4, "detail records")
for name, record in sdr.items():
    expect_equal(record["data-length"], f"{len(recs[0]['audio'])} bytes", f"{name} data length")
    expect_equal(record["completion-cause"], "normal", f"{name} cause")
    expect_equal(record["codec"], "PCMU", f"{name} codec")
PY

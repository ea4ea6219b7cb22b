$PY - <<'PY'
import glob, json, math, os, re, struct, wave
from veskcheck import *

def amplitude(samples, rate, freq):
    # Goertzel: the amplitude of one frequency over the samples.
    k = 2 * math.cos(2 * math.pi * freq / rate)
    s1 = s2 = 0.0
    for x in samples:
        s1, s2 = x + k * s1 - s2, s1
    power = s1 * s1 + s2 * s2 - k * s1 * s2
    return 2 * math.sqrt(max(power, 0)) / len(samples)

recs = records()
expect_no_problems(recs)
t = recs[0]["turns"][0]
expect_equal(t["wav"]["rate"], 16000, "rate in the turn's WAV header")
sent8k = int(re.findall(r"Input Complete \[\w+\] size=(\d+) bytes", text("LOG"))[-1])
ratio = t["audio_bytes"] / sent8k
expect(abs(ratio - 2.0) < 0.01, f"16 kHz bytes {t['audio_bytes']} for {sent8k} at 8 kHz (ratio {ratio:.4f})")
data = audio(recs[0], 0)
samples = struct.unpack("<%dh" % (len(data) // 2), data)
var = os.path.join(os.environ["ROOT"], "var")
# The detector's output (normalized) is the reference: the recording at 8 kHz.
w8 = wave.open(os.path.join(var, "oxavesk-ch8k-1-8-kHz.wav"))
sent = struct.unpack("<%dh" % w8.getnframes(), w8.readframes(w8.getnframes()))
reference = amplitude(sent, 8000, 700)
tone = amplitude(samples, 16000, 700)
expect(abs(tone / reference - 1) < 0.05, f"700 Hz tone amplitude {tone:.0f}, sent {reference:.0f}")
for other in (350, 1400, 7300):
    expect(amplitude(samples, 16000, other) < tone / 20, f"energy at {other} Hz")

names = sorted(os.path.basename(p) for p in glob.glob(os.path.join(var, "oxavesk-ch8k-1*")))
expect_equal(names, ["oxavesk-ch8k-1-16-kHz.wav", "oxavesk-ch8k-1-8-kHz.wav", "oxavesk-ch8k-1.json"], "files")
w16 = wave.open(os.path.join(var, "oxavesk-ch8k-1-16-kHz.wav"))
expect_equal((w8.getframerate(), w16.getframerate()), (8000, 16000), "recorded rates")
expect_equal(w16.getnframes(), 2 * w8.getnframes(), "resampled recording length")
with open(os.path.join(var, "oxavesk-ch8k-1.json")) as f:
    record = json.load(f)["recog-details-record"]
ws = record["websocket"]
expect_equal(ws["request-id"], t["request_id"], "request id in the record")
expect_equal((ws["turns"], record["sampling-rate"]), ("1", "8000 Hz"), "turns and rate in the record")
expect_equal(ws["sent"], "%d bytes" % t["audio_bytes"], "bytes sent")
alt = record["recog-results"][0]["alternatives"][0]
expect_equal((alt["transcript"], alt["instance"]), ("call home", "call home"), "the alternative")
PY

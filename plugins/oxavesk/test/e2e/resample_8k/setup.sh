# tone.wav: 8 kHz, the demo's spoken "one" with a steady 700 Hz tone of amplitude 6000 under it
# (the speech makes the detector send it; the tone is what the check measures).
/usr/bin/python3 - "$OXA_BUILD_DIR/demo/data/one.wav" "$ROOT/data/tone.wav" <<'PY'
import math, struct, sys, wave
src = wave.open(sys.argv[1])
assert src.getframerate() == 8000 and src.getsampwidth() == 2
speech = struct.unpack("<%dh" % src.getnframes(), src.readframes(src.getnframes()))
out = []
for i, s in enumerate(speech):
    v = s // 2 + round(6000 * math.sin(2 * math.pi * 700 * i / 8000))
    out.append(max(-32768, min(32767, v)))
w = wave.open(sys.argv[2], "wb")
w.setnchannels(1); w.setsampwidth(2); w.setframerate(8000)
w.writeframes(struct.pack("<%dh" % len(out), *out))
PY

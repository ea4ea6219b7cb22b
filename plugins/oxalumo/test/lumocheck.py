"""What an oxalumo end-to-end case's check.sh reads: the emulator's synthesis records with the
audio it sent, the WAV files oxahost recorded, the oxahost output and the log, with assertions
that name what went wrong."""
import glob
import json
import os
import re
import struct

# The output, log and assertion helpers of the recognizer's cases.
from e2echeck import expect, expect_equal, log_lines, text  # noqa: F401

FRAME = {("PCMU", 8000): 80, ("LPCM", 16000): 320}
SILENCE = {"PCMU": b"\xff", "LPCM": b"\x00"}


def records(env="REC_DIR", kind="tts"):
    """The emulator's records of a kind, in order, each with its audio under "audio"."""
    out = []
    for path in sorted(glob.glob(os.path.join(os.environ[env], "stream-*.json"))):
        with open(path) as f:
            record = json.load(f)
        if record.get("kind") != kind:
            continue
        raw = path[:-5] + ".raw"
        record["audio"] = open(raw, "rb").read() if os.path.exists(raw) else b""
        out.append(record)
    return out


def recording(name):
    """(codec, rate, bytes) of a WAV file oxahost wrote under OUT_DIR."""
    with open(os.path.join(os.environ["OUT_DIR"], name), "rb") as f:
        data = f.read()
    expect(data[:4] == b"RIFF" and data[8:12] == b"WAVE", f"{name} is no WAV file")
    fmt, _, rate = struct.unpack("<HHI", data[20:28])
    size = struct.unpack("<I", data[40:44])[0]
    codec = {7: "PCMU", 6: "PCMA", 1: "LPCM"}[fmt]
    return codec, rate, data[44:44 + size]


def expect_played(recorded, audio, codec, rate, what):
    """recorded is audio followed by less than a frame of the codec's silence."""
    frame = FRAME[(codec, rate)] * 2 if codec == "LPCM" else FRAME[(codec, rate)]
    expect(len(audio) > 0, f"{what}: the service sent no audio")
    expect(recorded[:len(audio)] == audio,
           f"{what}: the recording ({len(recorded)} bytes) does not begin with the service's audio "
           f"({len(audio)} bytes)")
    rest = recorded[len(audio):]
    expect(len(rest) < frame and rest == SILENCE[codec] * len(rest),
           f"{what}: {len(rest)} bytes after the service's audio")


def out_time(pattern):
    """Seconds since the start of the first oxahost output line matching pattern."""
    for line in text("OUT").splitlines():
        m = re.match(r"\[\s*([0-9.]+)\]", line)
        if m and re.search(pattern, line):
            return float(m.group(1))
    expect(False, f"no output line matches {pattern!r}")


def expect_no_problems(recs):
    for r in recs:
        expect(not r["problems"], f"the emulator objected to request {r['number']}: {r['problems']}")

"""What an oxalumo end-to-end case's check.sh reads: the emulator's synthesis records with the
audio it sent, the WAV files oxahost recorded, the oxahost output and the log, with assertions
that name what went wrong."""
import glob
import json
import os
import re
import struct

# The output, log, record and assertion helpers of every plugin's cases.
from e2echeck import emulator_records, expect, expect_equal, expect_no_problems, log_lines, text  # noqa: F401

FRAME = {("PCMU", 8000): 80, ("LPCM", 16000): 320}
SILENCE = {"PCMU": b"\xff", "LPCM": b"\x00"}


def records(env="REC_DIR", kind="tts"):
    """The emulator's records of a kind, in order, each with its audio under "audio"."""
    out = emulator_records(env, kind)
    for record in out:
        raw = os.path.join(os.environ[env], record.get("audio_file") or "")
        record["audio"] = open(raw, "rb").read() if os.path.isfile(raw) else b""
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


def counts():
    """The first emulator's request counts, read just before it stopped."""
    with open(os.environ["COUNTS"]) as f:
        return json.load(f)


def detail_records(folder):
    """{file name: parsed JSON} of the synthesis detail records under ROOT/folder; a record that
    is not valid JSON fails the case."""
    out = {}
    for path in sorted(glob.glob(os.path.join(os.environ["ROOT"], folder, "*"))):
        with open(path, "rb") as f:
            data = f.read()
        try:
            out[os.path.basename(path)] = json.loads(data.decode("utf-8"))["synth-details-record"]
        except (ValueError, KeyError) as e:
            expect(False, f"{path} is no detail record ({e}): {data!r}")
    return out


def cache_record(path):
    """{token: value} of a waveform's cache record: pairs of 32-bit little-endian lengths and bytes."""
    with open(path, "rb") as f:
        data = f.read()
    parts, pos = [], 0
    while pos + 4 <= len(data):
        size = struct.unpack("<I", data[pos:pos + 4])[0]
        parts.append(data[pos + 4:pos + 4 + size].decode("utf-8", "replace"))
        pos += 4 + size
    expect(pos == len(data) and len(parts) % 2 == 0, f"{path}: not a cache record")
    return dict(zip(parts[0::2], parts[1::2]))


def files_under(root):
    """Every file below root, as paths relative to it."""
    out = []
    for folder, _, names in os.walk(root):
        out += [os.path.relpath(os.path.join(folder, n), root) for n in names]
    return sorted(out)

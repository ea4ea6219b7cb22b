"""What every end-to-end case's check.sh reads: the emulators' records (service streams and
requests, webhook calls), the oxahost output and the log, with assertions that name what went
wrong. The plugins' own helpers (veskcheck.py, lumocheck.py) build on these."""
import glob
import json
import os
import re
import sys


def emulator_records(env="REC_DIR", kind=None):
    """The records of the emulator recording into the folder named by env, in order; with kind,
    only the records of that kind."""
    out = []
    for path in sorted(glob.glob(os.path.join(os.environ[env], "stream-*.json"))):
        with open(path) as f:
            record = json.load(f)
        if kind is None or record.get("kind") == kind:
            out.append(record)
    return out


def records():
    """The Google emulator's stream records, in stream order."""
    return emulator_records()


def config(record):
    """The RecognitionConfig the stream received (protobuf JSON names)."""
    return ((record.get("config") or {}).get("config")) or {}


def text(name):
    with open(os.environ[name], errors="replace") as f:
        return f.read()


def log_lines(pattern):
    return [line for line in text("LOG").splitlines() if re.search(pattern, line)]


def first_line(pattern):
    """The number of the first log line that matches, or None."""
    for i, line in enumerate(text("LOG").splitlines()):
        if re.search(pattern, line):
            return i
    return None


def log_time(pattern):
    """The time of day, in seconds, of the last log line that matches."""
    lines = log_lines(pattern)
    expect(lines, f"no line {pattern}")
    stamp = re.match(r"\S+ (\d+):(\d+):([\d.]+)", lines[-1])
    return int(stamp[1]) * 3600 + int(stamp[2]) * 60 + float(stamp[3])


def expect(condition, message):
    if not condition:
        print("check failed:", message)
        sys.exit(1)


def expect_equal(actual, expected, what):
    expect(actual == expected, f"{what}: {actual!r}, expected {expected!r}")


def expect_no_problems(recs):
    """Nothing the emulator found wrong in what the plugin sent."""
    for r in recs:
        expect(not r["problems"], f"record {r['number']}: problems {r['problems']}")


def webhook_records():
    """The webhook emulator's call records, in arrival order."""
    return emulator_records("WEBHOOK_REC_DIR")


def expect_bearer_call(tls, token):
    """One webhook call, as the recognizer sends it, over TLS or not, with the token as a bearer
    token; the token never reached the log."""
    calls = webhook_records()
    expect_equal(len(calls), 1, "webhook calls")
    call = calls[0]
    expect_equal(call["problems"], [], "problems")
    expect_equal((call["tls"], call["outcome"]), (tls, "answered"), "TLS, answered")
    expect_equal(call["metadata"].get("authorization"), "Bearer " + token, "authorization")
    expect(token not in text("LOG"), "the token reached the log")
    return call

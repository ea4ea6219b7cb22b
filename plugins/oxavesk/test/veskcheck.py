"""What an oxavesk end-to-end case's check.sh reads: the Azure emulator's speech records with the
audio they received, and the bodies of the plugin's messages."""
import glob
import json
import os
import re

# The output, log and assertion helpers of the recognizers' cases.
from e2echeck import expect, expect_equal, log_lines, text  # noqa: F401


def records(kind="speech", env="REC_DIR"):
    """The emulator's records of that kind, in order."""
    out = []
    for path in sorted(glob.glob(os.path.join(os.environ[env], "stream-*.json"))):
        with open(path) as f:
            record = json.load(f)
        if kind is None or record.get("kind") == kind:
            out.append(record)
    return out


def audio(record, turn, env="REC_DIR"):
    """The audio bytes of one turn of a speech record, as the service received them."""
    path = os.path.join(os.environ[env], "stream-%04d.raw" % record["number"])
    with open(path, "rb") as f:
        data = f.read()
    t = record["turns"][turn]
    return data[t["audio_offset"]:t["audio_offset"] + t["audio_bytes"]]


def no_problems(recs):
    """Nothing the emulator found wrong in what the plugin sent."""
    for r in recs:
        expect(not r["problems"], f"record {r['number']}: problems {r['problems']}")


def bodies(event="RECOGNITION-COMPLETE"):
    """The bodies of the plugin's messages of that kind, in the order oxahost printed them."""
    out = text("OUT")
    found = []
    for match in re.finditer(r"<< " + re.escape(event) + r" .*\nMRCP/2\.0 [^\n]*\n((?:[^\n]+\n)*)\n", out):
        length = re.search(r"^Content-Length: *(\d+)$", match.group(1), re.M)
        size = int(length.group(1)) if length else 0
        found.append(out[match.end():match.end() + size])
    return found

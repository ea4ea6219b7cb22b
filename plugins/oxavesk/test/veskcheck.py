"""What an oxavesk end-to-end case's check.sh reads: the Azure emulator's speech records with the
audio they received, and the bodies of the plugin's messages."""
import glob
import json
import os
import re

# The output, log, record and assertion helpers of every plugin's cases.
from e2echeck import (emulator_records, expect, expect_equal, expect_no_problems, log_lines,  # noqa: F401
                      log_time, text, webhook_records)


def records(kind="speech", env="REC_DIR"):
    """The emulator's records of that kind, in order."""
    return emulator_records(env, kind)


def audio(record, turn, env="REC_DIR"):
    """The audio bytes of one turn of a speech record, as the service received them."""
    path = os.path.join(os.environ[env], "stream-%04d.raw" % record["number"])
    with open(path, "rb") as f:
        data = f.read()
    t = record["turns"][turn]
    return data[t["audio_offset"]:t["audio_offset"] + t["audio_bytes"]]


def bodies(event="RECOGNITION-COMPLETE"):
    """The bodies of the plugin's messages of that kind, in the order oxahost printed them."""
    out = text("OUT")
    found = []
    for match in re.finditer(r"<< " + re.escape(event) + r" .*\nMRCP/2\.0 [^\n]*\n((?:[^\n]+\n)*)\n", out):
        length = re.search(r"^Content-Length: *(\d+)$", match.group(1), re.M)
        size = int(length.group(1)) if length else 0
        found.append(out[match.end():match.end() + size])
    return found

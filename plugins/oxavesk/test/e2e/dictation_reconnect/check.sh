$PY - <<'PY'
import json, os, wave
from veskcheck import *
recs = records()
expect_no_problems(recs)
expect_equal(len(recs), 4, "connections")
expect_equal([r["ended_by"] for r in recs[:3]], ["service-close:connection-limit"] * 3, "the first three ended")
streams = []
for r in recs:
    expect_equal(len(r["turns"]), 1, "turns of each connection")
    expect_equal(r["turns"][0]["request_id"], recs[0]["turns"][0]["request_id"], "one turn over all")
    streams.append(audio(r, 0))
# Each connection's audio begins with what the phrases of the one before had not covered, and
# nothing they had: stitched together, the connections got the recording once, without a gap.
whole = b""
for i, (r, data, following) in enumerate(zip(recs, streams, streams[1:] + [None]), 1):
    phrases = [json.loads(m["text"].split("\r\n\r\n", 1)[1]) for m in r["messages"]
               if m.get("dir") == "out" and m.get("path") == "speech.phrase"]
    expect(phrases, f"a phrase on connection {i}")
    if following is None:
        whole += data
        break
    covered = max(p["Offset"] + p["Duration"] for p in phrases) * 32000 // 10**7
    expect(0 < covered < len(data), f"connection {i}: {covered} of {len(data)} bytes covered")
    expect(following.startswith(data[covered:]),
           f"connection {i + 1} begins with the {len(data) - covered} bytes connection {i} had not covered")
    whole += data[:covered]
var = os.path.join(os.environ["ROOT"], "var")
w = wave.open(os.path.join(var, "oxavesk-dict-1-16-kHz.wav"))
sent = w.readframes(w.getnframes())
expect_equal(len(whole), len(sent), "bytes received once each")
expect(whole == sent, "the received audio is the recording")
with open(os.path.join(var, "oxavesk-dict-1.json")) as f:
    record = json.load(f)["recog-details-record"]
ws = record["websocket"]
expect_equal((ws["turns"], ws["connections"], ws["sent"]), ("1", "4", "%d bytes" % len(sent)), "the record")
expect_equal([r["alternatives"][0]["transcript"] for r in record["recog-results"]],
             ["speak to", "a representative", "speak to", "a representative please"], "the phrases")
expect_equal(len(log_lines(r"Reconnected to Service")), 3, "reconnects in the log")
PY

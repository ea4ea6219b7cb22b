$PY - <<'PY'
from veskcheck import *
recs = records()
expect_no_problems(recs)
expect_equal(len(recs), 1, "connections")
turns = recs[0]["turns"]
expect_equal(len(turns), 2, "turns")
expect(turns[0]["request_id"] != turns[1]["request_id"], "a new request id for the second turn")
expect_equal(turns[0]["phrase_statuses"], ["InitialSilenceTimeout"], "first turn")
expect(turns[1]["audio_bytes"] > 0 and turns[1]["end_of_stream"], "the speech went on in the second turn")
expect(log_lines(r"Generate Request-Id \[[0-9a-f]{32}\] Turn \[2\]"), "the second turn's request id")
PY

$PY - <<'PY'
from veskcheck import *
recs = records()
expect_no_problems(recs)
expect_equal(len(recs), 2, "connections")
close = recs[0]["close"]["client"]
expect_equal((close["code"], close["reason"]), (1000, "cancel request"), "the stopped turn's close")
expect(not recs[0]["turns"][0]["end_of_stream"], "no end of stream for the stopped turn")
expect(recs[1]["turns"][0]["end_of_stream"], "the second recognition's turn")
PY

$PY - <<'PY'
from veskcheck import *
recs = records()
expect_no_problems(recs)
expect(all(len(r["turns"]) == 0 for r in recs), "no turn for DTMF or silence")
PY

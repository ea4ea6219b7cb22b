$PY - <<'PY'
from lumocheck import *
first = records("REC_DIR")
second = records("REC_DIR2")
expect_equal([r.get("outcome") for r in first], ["reset before_response", "answered", "answered"],
             "first endpoint")
expect_equal([r["status"] for r in first[1:]], [503, 401], "first endpoint's statuses")
expect_equal([r["text"] for r in second], ["Reset first.", "Busy first."], "second endpoint")
expect_no_problems(second)
PY

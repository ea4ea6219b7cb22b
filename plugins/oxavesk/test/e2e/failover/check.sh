$PY - <<'PY'
from veskcheck import *
first = records()
second = records(env="REC_DIR2")
expect_equal([r["ended_by"] for r in first], ["upgrade-403"], "the first endpoint was tried once")
expect_equal(len(second), 1, "one connection to the second endpoint served both recognitions")
expect_equal(len(second[0]["turns"]), 2, "turns")
expect_no_problems(second)
expect(log_lines(r"Fail Over to \[http://127\.0\.0\.1:\d+/speech/recognition/interactive/"), "the fail-over")
PY

$PY - <<'PY'
from veskcheck import *
recs = records()
expect_no_problems(recs)
expect_equal([r["language"] for r in recs], ["en-US", "de-DE"], "languages the service saw")
PY

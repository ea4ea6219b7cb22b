$PY - <<'PY'
from lumocheck import *
recs = records()
expect_equal([r["text"] for r in recs][:2], ["One.", "Two."], "texts in order")
expect(not [r for r in recs if r.get("text") in ("Four.", "Five.")], "a stopped SPEAK reached the service")
expect_equal([r["request_on_connection"] for r in recs][:2], [1, 2], "one kept connection")
PY

# The recognition with speech took the session's language and alternatives.
$PY - <<'PY'
from e2echeck import *
recs = records()
expect_equal(len(recs), 2, "streams")
c = config(recs[1])
expect_equal((c.get("languageCode"), c.get("maxAlternatives")), ("fr", 2), "language and alternatives")
PY

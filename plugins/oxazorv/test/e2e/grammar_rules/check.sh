# The service got the phrases of the referenced and nested rules.
$PY - <<'PY'
from e2echeck import *
recs = records()
expect_equal(len(recs), 1, "streams")
phrases = sorted(p for c in config(recs[0]).get("speechContexts", []) for p in c.get("phrases", []))
expect_equal(phrases, ["no", "no thanks", "yes"], "phrases")
PY

# The token went as a bearer token in plain text; it never reached the log.
$PY - <<'PY'
from e2echeck import *
expect_bearer_call(False, "loc4l-t0ken")
PY

$PY - <<'PY'
from e2echeck import *
expect(log_lines(r"Webhook auth-token Refused on an Insecure Connection"), "no reason given")
expect("n0t-all0wed" not in text("LOG"), "the token reached the log")
PY

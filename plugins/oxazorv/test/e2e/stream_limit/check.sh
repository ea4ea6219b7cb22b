$PY - <<'PY'
from e2echeck import *
expect_equal(len(records()), 4, "streams at the emulator")
expect_equal(len(log_lines(r"New gRPC Channel \[")), 2, "connections made (c4 takes c1's place)")
PY

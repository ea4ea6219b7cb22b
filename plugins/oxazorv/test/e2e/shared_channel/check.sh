$PY - <<'PY'
from e2echeck import *
expect_equal(len(records()), 2, "streams at the emulator")
expect_equal(len(log_lines(r"Create gRPC Channel \[")), 3, "MRCP channels that set up their gRPC channel")
expect_equal(len(log_lines(r"New gRPC Channel \[")), 2, "gRPC channels made (the first two MRCP channels share one)")
PY

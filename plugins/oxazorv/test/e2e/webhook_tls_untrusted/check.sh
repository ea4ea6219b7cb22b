$PY - <<'PY'
from e2echeck import *
expect_equal(webhook_records(), [], "calls that reached the webhook")
expect(log_lines(r"Webhook Error \[(failed|timed out)\]"), "the failure was not logged")
PY

# Said at open, and why the request did not start.
$PY - <<'PY'
from veskcheck import *
expect(log_lines(r"Webhook Service URI \[ftp://127\.0\.0\.1/hook\] Not http:// or https://"), "no warning at open")
expect(log_lines(r"Unknown URI scheme \[ftp\]"), "the scheme was not named")
expect(log_lines(r"Webhook Error \[failed\] internal-error"), "the failure was not logged")
PY

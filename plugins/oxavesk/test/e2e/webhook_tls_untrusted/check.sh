# The handshake failed verification, so neither the request nor the token went out.
$PY - <<'PY'
from veskcheck import *
expect(log_lines(r"TLS peer verification failed"), "no verification failure logged")
expect(log_lines(r"Webhook Error \[failed\] connection-error"), "the failure was not logged")
expect(all(c.get("request") is None for c in webhook_records()), "a request reached the webhook")
PY

# The close came during the call, which was cancelled before the close was answered.
$PY - <<'PY'
from e2echeck import *
order = [first_line(p) for p in (r"gRPC Trigger Webhook", r"\[ZORV-PLUGIN\] Close <",
                                 r"Cancel Complete Conversation", r"Send Close Response")]
expect(None not in order and order == sorted(order), f"trigger, close, cancel, answer at {order}")
expect("RECOGNITION-COMPLETE" not in text("OUT"), "a RECOGNITION-COMPLETE was sent after CLOSE")
calls = webhook_records()
expect_equal(len(calls), 1, "webhook calls")
expect_equal((calls[0]["outcome"], calls[0]["ended_by"]), ("stalled", "client"), "the call")
PY

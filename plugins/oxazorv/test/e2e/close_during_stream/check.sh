$PY - <<'PY'
from e2echeck import *
close = first_line(r"\[ZORV-PLUGIN\] Close <")
finished = first_line(r"Process gRPC Event: name \[finishing\]")
answered = first_line(r"Send Close Response")
expect(None not in (close, finished, answered), f"close {close}, finish {finished}, answer {answered}")
expect(close < finished < answered, "the close was answered before the stream finished")
expect("RECOGNITION-COMPLETE" not in text("OUT"), "a RECOGNITION-COMPLETE was sent after CLOSE")
PY

# Each call was open when the STOP or the CLOSE came and was cancelled by it; the close was answered
# after its call had ended.
$PY - <<'PY'
from veskcheck import *
calls = webhook_records()
expect_equal(len(calls), 2, "webhook calls")
expect_equal([(c["outcome"], c["ended_by"]) for c in calls], [("stalled", "client")] * 2, "the calls")
expect("RECOGNITION-COMPLETE" not in text("OUT"), "a RECOGNITION-COMPLETE was sent")
log = text("LOG").splitlines()
def lines(pattern):
    return [i for i, line in enumerate(log) if re.search(pattern, line)]
triggers, cancels = lines(r"Initiate HTTP request"), lines(r"Cancel HTTP request")
expect_equal((len(triggers), len(cancels)), (2, 2), "triggers and cancels")
close, answer = lines(r"\[VESK-PLUGIN\] Close <"), lines(r"Send Close Response")
expect(close and answer, "no close or no close answer")
expect(triggers[0] < cancels[0] < triggers[1] < close[0] < cancels[1] < answer[0],
       f"trigger, cancel by STOP, trigger, close, cancel, answer at {triggers[0], cancels[0], triggers[1], close[0], cancels[1], answer[0]}")
PY

$PY - <<'PY'
import json, os
from e2echeck import *
expect_equal(len(records()), 2, "streams")
with open(os.path.join(os.environ["ROOT"], "var", "rdr", "oxazorv-5e5e0001-1.json")) as f:
    record = json.load(f)["recog-details-record"]
def ms(value):
    expect(value.endswith(" ms"), f"not a time: {value}")
    return int(value[:-3])
expect("input" in record, "the input was lost with the first stream")
times = {k: ms(v) for block in (record, record.get("input", {}), record.get("gRPC", {}))
         for k, v in block.items() if k.endswith("-ts")}
expect(all(0 <= t < 60000 for t in times.values()), f"times out of the recognition: {times}")
expect_equal(record["input"]["type"], "speech", "input type")
expect("start-of-input-ts" in times, "the start of input was lost with the first stream")
expect(times["start-of-input-ts"] <= times["start-of-streaming-ts"], f"start of input after the restart: {times}")
for key in ("creation-ts", "end-of-streaming-ts", "completion-ts"):
    expect(key in times, f"{key} missing: {times}")
PY

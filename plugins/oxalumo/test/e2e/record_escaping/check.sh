$PY - <<'PY'
import os
from lumocheck import *
recs = records()
expect_equal(len(recs), 1, "synthesis requests")
files = files_under(os.environ["ROOT"])
made = [f for f in files if not f.startswith(("conf/", "data/"))]
expect_equal(len(made), 3, f"files the plugin made: {made}")
expect(all(f.startswith(("var/wav/", "var/sdr/")) and "/" not in f[len("var/wav/"):] for f in made),
       f"a file outside its folder: {made}")
sdr = detail_records("var/sdr")
expect_equal(len(sdr), 1, "detail records")
name, record = next(iter(sdr.items()))
expect(name.endswith("-1-.._..__x_y_.._z.json"), f"record name {name}")
expect_equal(record["voice-name"], 'a"b\\c}}, "evil": {"', "voice name")
expect_equal(record["data-length"], f"{len(recs[0]['audio'])} bytes", "data length")
expect("evil" not in record, "the voice name broke out of its string")
PY

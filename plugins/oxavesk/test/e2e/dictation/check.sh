$PY - <<'PY'
import json, re
from veskcheck import *
recs = records()
expect_no_problems(recs)
expect_equal(len(recs), 1, "connections: the second recognition used the first one's")
expect_equal(recs[0]["mode"], "dictation", "mode from Recognition-Mode: continuous")
body = bodies()[-1]
phrases = json.loads(body)
expect(isinstance(phrases, list) and len(phrases) == 2, f"two phrases in a JSON array: {body!r}")
expect_equal([p["NBest"][0]["Lexical"] for p in phrases], ["call", "home"], "the phrases")
PY

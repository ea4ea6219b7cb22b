"""The Azure speech emulator with a clock on the first audio of every synthesis, for the oxalumo
benchmark.

When the first chunk of a 200 response is about to be written, the wall-clock time
(CLOCK_REALTIME, as time.time() reads it) is appended to the file named by $OXA_BENCH_FIRSTS as
"first <X-ConnectionId> <time>". The benchmark gives every SPEAK its own id (the vendor-specific
parameter guid) and notes when its IN-PROGRESS arrives. Options are the emulator's own."""
import contextvars
import os
import sys
import time

sys.path.insert(0, os.environ["OXA_EMULATORS_DIR"])

from azure_speech import server, tts  # noqa: E402

_firsts = open(os.environ["OXA_BENCH_FIRSTS"], "a", buffering=1)
_request = contextvars.ContextVar("request", default=None)
_serve = tts.serve_tts
_chunk = tts.http1.chunk


async def _timed_serve(rt, req, *args):
    _request.set([req.header("X-ConnectionId"), False])
    return await _serve(rt, req, *args)


def _timed_chunk(data):
    request = _request.get()
    if request and not request[1]:
        request[1] = True
        _firsts.write(f"first {request[0]} {time.time():.6f}\n")
    return _chunk(data)


tts.serve_tts = _timed_serve
tts.http1.chunk = _timed_chunk
server.main()

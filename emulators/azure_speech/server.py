"""Command line of the Azure speech services emulator (see docs/emulators.md).

  /usr/bin/python3 -m azure_speech --port 0 [--script FILE] [--record-dir DIR] ...
  /usr/bin/python3 -m azure_speech --proxy --port 0 ...     (the CONNECT proxy stub)

The first stdout line is "PORT <n>"; then one "RECORD <path>" line per record."""
import argparse
import asyncio
import collections
import json
import os
import sys

if __package__ in (None, ""):  # run as a file: make the emulators folder importable
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from azure_speech import proxy, speech, tokens, tts  # noqa: E402
from azure_speech.script import ScriptError, ScriptSource, proxy_entry  # noqa: E402
from emukit import http1, serve  # noqa: E402
from emukit.records import Numbering, RecordWriter  # noqa: E402

COUNTS_PATH = "/emulator/counts"


def parse_args(argv=None):
    p = argparse.ArgumentParser(prog="azure_speech", description=__doc__.splitlines()[0])
    serve.add_listen_options(p)
    p.add_argument("--script", help="JSON script of per-request and per-connection behaviour")
    p.add_argument("--record-dir", help="write one record per request or connection here")
    p.add_argument("--subscription-key", action="append", default=[],
                   help="a key the services accept (repeatable); default: any non-empty key")
    p.add_argument("--token-ttl-ms", type=float, default=600000,
                   help="lifetime of issued tokens (service: 10 minutes)")
    p.add_argument("--max-connection-ms", type=float, default=600000,
                   help="speech connections are closed at this age (service: 10 minutes)")
    p.add_argument("--idle-timeout-ms", type=float, default=300000,
                   help="speech connections are closed after this long without a message")
    p.add_argument("--local-recognition", action="store_true",
                   help="speech turns without a script entry are recognized with pocketsphinx")
    p.add_argument("--proxy", action="store_true",
                   help="be the HTTP CONNECT proxy stub instead of the services")
    p.add_argument("--proxy-status", type=int, default=200,
                   help="proxy: status of the reply to CONNECT (e.g. 407, 403)")
    p.add_argument("--proxy-split-ms", type=float,
                   help="proxy: write the 200 reply in pieces with this pause between them")
    return p.parse_args(argv)


class Runtime(Numbering):
    """What all connections of one emulator share."""

    def __init__(self, args, scripts, records):
        super().__init__()
        self.scripts = scripts
        self.records = records
        self.keys = set(args.subscription_key)
        self.token_ttl_ms = args.token_ttl_ms
        self.max_connection_ms = args.max_connection_ms
        self.idle_timeout_ms = args.idle_timeout_ms
        self.local_by_default = args.local_recognition
        self.recognizer = None
        self.synthesizer = None
        self.proxy_default = proxy_entry({"status": args.proxy_status}, "--proxy-status")
        if args.proxy_split_ms is not None:
            self.proxy_default["split_ms"] = args.proxy_split_ms
        self.counts = collections.Counter()
        self.live = set()  # connections whose record is written when they end

    def count(self, what, n=1):
        self.counts[what] += n

    def select(self, section, req):
        return self.scripts.select(section, req.selected_entry() if req is not None else None)

    def write_record(self, number, record, problems, payload=b""):
        self.count("problems", len(problems))
        for p in problems:
            serve.log(f"{record['kind']} {number}: {p}")
        self.records.write(number, record, payload)

    def flush(self):
        """Records of connections still open (the emulator is stopping)."""
        for conn in list(self.live):
            conn.write_record()


async def handle_connection(rt, reader, writer):
    """HTTP/1.1 requests on one connection, until one of them ends it."""
    connection = rt.next_connection()

    async def on_request(req, on_connection):
        outcome = await route(rt, req, reader, writer, connection, on_connection)
        if outcome == "stall":
            while await reader.read(65536):
                pass
        return outcome == "keep"

    await http1.serve_connection(reader, writer, on_request,
                                 lambda e: serve.log(f"connection {connection}: {e}"))


async def route(rt, req, reader, writer, connection, on_connection):
    if (req.header("Upgrade") or "").lower() == "websocket" or req.path.startswith("/speech/recognition/"):
        await speech.SpeechConnection(rt, req, reader, writer, connection).run()
        return "close"
    if req.path.endswith(tokens.TOKEN_PATH_SUFFIX):
        return await tokens.serve_token(rt, req, writer, connection)
    if req.path in tts.PATHS:
        return await tts.serve_tts(rt, req, reader, writer, connection, on_connection)
    if req.path == COUNTS_PATH and req.method == "GET":
        body = json.dumps(dict(sorted(rt.counts.items())))
        writer.write(http1.response(200, [("Content-Type", "application/json")], body))
        await writer.drain()
        return "keep" if req.keep_alive() else "close"
    rt.count("not_found")
    serve.log(f"connection {connection}: no service at {req.method} {req.path}")
    writer.write(http1.response(404, [("Content-Type", "application/json; charset=utf-8")],
                                tokens.error_body(404, "Resource not found.")))
    await writer.drain()
    return "keep" if req.keep_alive() else "close"


async def serve_all(args):
    try:
        scripts = ScriptSource(args.script)
    except (OSError, ScriptError) as e:
        raise SystemExit(f"azure_speech: {e}")
    rt = Runtime(args, scripts, RecordWriter(args.record_dir))
    if not args.proxy:
        from google_speech import local_recognition

        recognizer = local_recognition.PocketSphinx()
        problem = recognizer.check()
        if problem and args.local_recognition:
            raise SystemExit(f"azure_speech: local recognition unavailable: {problem}")
        rt.recognizer = None if problem else recognizer
        rt.synthesizer = tts.Synthesizer()
        problem = rt.synthesizer.check()
        if problem:
            serve.log(f"azure_speech: text-to-speech unavailable: {problem}")

    if args.proxy:
        async def handler(reader, writer):
            try:
                await proxy.ProxyConnection(rt, reader, writer, rt.next_connection()).run()
            finally:
                writer.close()
    else:
        async def handler(reader, writer):
            await handle_connection(rt, reader, writer)

    ctx = None if args.proxy else serve.tls_context(args.tls_cert, args.tls_key)
    server, port = await serve.listen(handler, args.host, args.port, args.port_file, ctx)
    what = "proxy stub" if args.proxy else "services"
    serve.log(f"azure_speech: {what} on {args.host}:{port} ({'TLS' if ctx else 'plain'})")
    async with server:
        await serve.wait_for_termination()
        rt.flush()


def main(argv=None):
    args = parse_args(argv)
    if args.proxy and (args.tls_cert or args.tls_key):
        raise SystemExit("azure_speech: the proxy stub speaks plain HTTP")
    serve.run_main(lambda: asyncio.run(serve_all(args)), args.port_file)


if __name__ == "__main__":
    main()

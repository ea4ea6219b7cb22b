"""Command line of the webhook emulators (see docs/emulators.md).

  /usr/bin/python3 -m webhooks --protocol grpc --port 0 [--script FILE] [--record-dir DIR] ...
  /usr/bin/python3 -m webhooks --protocol http --port 0 [--script FILE] [--record-dir DIR] ...

The first stdout line is "PORT <n>"; then "CALL <n>" as each call arrives and
"RECORD <path>" once it has been recorded."""
import argparse
import asyncio
import os
import sys

if __package__ in (None, ""):  # run as a file: make the emulators folder importable
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from emukit import protopath, serve  # noqa: E402
from emukit.records import Numbering, RecordWriter  # noqa: E402
from webhooks.script import KINDS, ScriptError, ScriptSource  # noqa: E402

GENERATED_MODULE = "oxa_sr_webhook_pb2.py"


def parse_args(argv=None):
    p = argparse.ArgumentParser(prog="webhooks", description=__doc__.splitlines()[0])
    p.add_argument("--protocol", choices=KINDS, required=True,
                   help="grpc: oxa_sr_webhook.WebhookService; http: POST webhook")
    serve.add_listen_options(p)
    p.add_argument("--script", help="JSON script of per-call behaviour")
    p.add_argument("--record-dir", help="write one record per call here")
    p.add_argument("--require-token", metavar="TOKEN",
                   help="refuse calls without 'Bearer TOKEN' (gRPC UNAUTHENTICATED, HTTP 401)")
    p.add_argument("--proto-python", help="folder of the generated Python protocol code (grpc)")
    return p.parse_args(argv)


class Runtime(Numbering):
    """What all calls of one emulator share."""

    def __init__(self, args, scripts):
        super().__init__()
        self.scripts = scripts
        self.records = RecordWriter(args.record_dir)
        self.require_token = args.require_token
        self.tls = bool(args.tls_cert)
        self.stopping = False

    def token_ok(self, authorization):
        return self.require_token is None or authorization == f"Bearer {self.require_token}"

    @staticmethod
    def announce_call(number):
        """"CALL <n>" on stdout as a call arrives, before it is answered: a test can wait
        for it to act while the call is open (e.g. close the client mid-call)."""
        sys.stdout.write(f"CALL {number}\n")
        sys.stdout.flush()

    def write_record(self, number, record, payload=b""):
        for p in record.get("problems", ()):
            serve.log(f"call {number}: {p}")
        self.records.write(number, record, payload)


def add_webhook_protos(explicit):
    """Puts the generated oxa_sr_webhook modules on sys.path (same folder rules as the
    speech emulators)."""
    protopath.add_generated_path(explicit, GENERATED_MODULE, f"webhooks: {GENERATED_MODULE}")


async def serve_grpc(args, rt):
    import grpc
    import oxa_sr_webhook_pb2

    from webhooks import grpc_hook

    server = grpc.aio.server()
    grpc_hook.add_to_server(server, rt, oxa_sr_webhook_pb2)
    port, tls = await serve.start_grpc(server, args, "webhooks")
    serve.log(f"webhooks: gRPC webhook on {args.host}:{port} ({'TLS' if tls else 'plain'})")
    await serve.wait_for_termination()
    rt.stopping = True
    await server.stop(None)  # calls still open are cancelled and recorded


async def serve_http(args, rt):
    from webhooks import http_hook

    ctx = serve.tls_context(args.tls_cert, args.tls_key)
    if ctx:
        http_hook.note_server_name(ctx)
    handlers = set()

    async def handler(reader, writer):
        task = asyncio.current_task()
        handlers.add(task)
        try:
            await http_hook.handle_connection(rt, reader, writer)
        finally:
            handlers.discard(task)

    server, port = await serve.listen(handler, args.host, args.port, args.port_file, ctx)
    serve.log(f"webhooks: HTTP webhook on {args.host}:{port} ({'TLS' if ctx else 'plain'})")
    async with server:
        await serve.wait_for_termination()
        rt.stopping = True
        # Exchanges still open (stalls) are recorded as they are cancelled.
        for task in list(handlers):
            task.cancel()
        await asyncio.gather(*handlers, return_exceptions=True)


def main(argv=None):
    args = parse_args(argv)

    def run():
        try:
            scripts = ScriptSource(args.script, args.protocol)
        except (OSError, ScriptError) as e:
            raise SystemExit(f"webhooks: {e}")
        rt = Runtime(args, scripts)
        if args.protocol == "grpc":
            add_webhook_protos(args.proto_python)
            asyncio.run(serve_grpc(args, rt))
        else:
            asyncio.run(serve_http(args, rt))

    serve.run_main(run, args.port_file)


if __name__ == "__main__":
    main()

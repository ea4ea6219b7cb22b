"""Start-up helpers: loopback binding, port announcement, TLS, signal handling."""
import asyncio
import os
import signal
import ssl
import stat
import sys


_announced = False


def _write_port_file(port_file, text):
    if os.path.exists(port_file) and stat.S_ISFIFO(os.stat(port_file).st_mode):
        with open(port_file, "w") as f:
            f.write(f"{text}\n")
        return
    tmp = f"{port_file}.tmp{os.getpid()}"
    with open(tmp, "w") as f:
        f.write(f"{text}\n")
    os.replace(tmp, port_file)


def announce_port(port, port_file=None):
    """First stdout line is "PORT <n>", so a parent can start us with port 0 and read it.
    A port file (regular file, written atomically, or a FIFO) gets the bare number."""
    global _announced
    _announced = True
    sys.stdout.write(f"PORT {port}\n")
    sys.stdout.flush()
    if port_file:
        _write_port_file(port_file, port)


def run_main(main, port_file):
    """Runs main(); if it fails before announcing a port, the port file says FAIL so
    a launcher waiting on it stops waiting."""
    try:
        main()
    except BaseException:
        if port_file and not _announced:
            try:
                _write_port_file(port_file, "FAIL")
            except OSError:
                pass
        raise


def add_listen_options(parser):
    """The options every emulator takes for where it listens and whether with TLS."""
    parser.add_argument("--host", default="127.0.0.1", help="address to bind (loopback)")
    parser.add_argument("--port", type=int, default=0, help="port to bind; 0 picks a free one")
    parser.add_argument("--port-file", help="also write the bound port to this file (or FIFO)")
    parser.add_argument("--tls-cert", help="PEM server certificate chain: serve TLS")
    parser.add_argument("--tls-key", help="PEM key of --tls-cert")


def read_tls_pair(cert_path, key_path):
    """Reads a PEM certificate chain and key; both or neither must be given."""
    if bool(cert_path) != bool(key_path):
        raise SystemExit("--tls-cert and --tls-key go together")
    if not cert_path:
        return None
    with open(key_path, "rb") as f:
        key = f.read()
    with open(cert_path, "rb") as f:
        cert = f.read()
    return key, cert


def tls_context(cert_path, key_path):
    """A TLS server context for asyncio servers, or None without a certificate."""
    if not read_tls_pair(cert_path, key_path):
        return None
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert_path, key_path)
    return ctx


async def start_grpc(server, args, prog):
    """Starts a gRPC server on the listening port of args (host, port, TLS) and
    announces the port; returns (port, whether TLS)."""
    import grpc

    address = f"[{args.host}]:{args.port}" if ":" in args.host else f"{args.host}:{args.port}"
    tls = read_tls_pair(args.tls_cert, args.tls_key)
    if tls:
        port = server.add_secure_port(address, grpc.ssl_server_credentials([tls]))
    else:
        port = server.add_insecure_port(address)
    if not port:
        raise SystemExit(f"{prog}: cannot bind {address}")
    await server.start()
    announce_port(port, args.port_file)
    return port, bool(tls)


async def listen(handler, host, port, port_file=None, ssl_context=None):
    """Starts an asyncio server and announces its port; returns (server, port)."""
    server = await asyncio.start_server(handler, host, port, ssl=ssl_context)
    port = server.sockets[0].getsockname()[1]
    announce_port(port, port_file)
    return server, port


def log(*parts):
    print(*parts, file=sys.stderr, flush=True)


async def wait_for_termination():
    """Returns on SIGTERM or SIGINT."""
    loop = asyncio.get_running_loop()
    stop = asyncio.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    await stop.wait()


async def serve_blackhole(host, port, port_file=None):
    """Accepts TCP connections and never answers: a peer that connects but never
    completes a handshake (for client-side creation timeouts)."""
    held = []

    async def hold(reader, writer):
        held.append(writer)
        try:
            while await reader.read(65536):
                pass
        finally:
            writer.close()

    server, _ = await listen(hold, host, port, port_file)
    async with server:
        await wait_for_termination()
